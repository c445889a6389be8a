#include "src/base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "src/base/fd.h"
#include "src/base/wipe.h"

namespace stelvar::base {
namespace {

// "<op> <path>: <reason>" with the reason in the lower-case form the service's other file
// errors use.
Error fileError(const char* op, const std::string& path, int err) {
  char buf[256];
  std::string reason = strerror_r(err, buf, sizeof buf);  // GNU variant
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Platform("errno", err, std::string(op) + " " + path + ": " + reason);
}

}  // namespace

FileContent ReadWholeFile(const std::string& path, bool secret) {
  FileContent out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    out.err = fileError("open", path, errno);
    out.failedAt = FileStep::kOpen;
    return out;
  }
  struct stat st;
  size_t capacity = 4096;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) capacity = static_cast<size_t>(st.st_size) + 1;

  std::string buf(capacity, '\0');
  size_t used = 0;
  while (true) {
    if (used == buf.size()) {
      // Grow by hand so that a secret never stays behind in a released buffer.
      std::string bigger(buf.size() * 2, '\0');
      std::memcpy(bigger.data(), buf.data(), used);
      if (secret) Wipe(buf);
      buf.swap(bigger);
    }
    const ssize_t n = ::read(fd.get(), buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (secret) Wipe(buf);
      out.err = fileError("read", path, err);
      out.failedAt = FileStep::kRead;
      return out;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  buf.resize(used);  // shrinking keeps the buffer; the caller's wipe covers the capacity
  out.data.swap(buf);
  return out;
}

}  // namespace stelvar::base

/*
 * Closes owned descriptors and writes whole buffers.
 */
#include "src/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace stelvar::base {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error WriteAll(int fd, std::string_view data, std::string_view context) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno, context);
    }
    // Drops the n bytes already taken, so the next pass resumes after a short write.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace stelvar::base

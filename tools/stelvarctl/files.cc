/*
 * Reads size-limited input into secret strings and writes files so that the target name appears
 * only with its complete content. StagedFile does the writing in two steps: Write fills a
 * temporary file in the target's folder, then Commit renames it into place. Both work relative to
 * the folder descriptor that Write gets from OpenFolder, so Write must succeed before Commit or
 * Remove is called. A temporary file that was not committed is removed by the destructor.
 */
#include "tools/stelvarctl/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "src/base/strings.h"
#include "src/base/wipe.h"
#include "tools/stelvarctl/output.h"

namespace stelvar::ctl {
namespace {

// Six random characters for a temporary file's name.
std::string RandomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  // Without random bytes the clock supplies the suffix; a name already taken is caught by O_EXCL
  // in StagedFile::Write, which draws again.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(now >> (8 * i));
    }
  }
  std::string out;
  // The -1 leaves out the terminating NUL, so the index runs from 0 to 61; byte 255 gives 7, an
  // 'H'.
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

}  // namespace

Read ReadBounded(const std::string& path, std::size_t limit, const char* what) {
  const std::string name = path == "-" ? "standard input" : PathText(path);
  // Holds only a descriptor opened here; standard input stays outside the wrapper, which does not
  // own it.
  base::Fd opened(path == "-" ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (path != "-" && !opened.valid()) return {{}, base::FromErrno(errno, "open " + name)};
  const int fd = path == "-" ? STDIN_FILENO : opened.get();
  const auto tooLarge = [&] {
    return base::Text(name + " is larger than " + std::to_string(limit) + " bytes, more than " +
                      what + " holds");
  };
  struct stat st {};
  // Refuses a large regular file before reading it. Pipes have no such size and a file may still
  // grow, so the loop below enforces the limit as well.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    return {{}, tooLarge(), true};
  }
  // One byte more than allowed tells a full input from one that is too large: with a limit of 16,
  // 16 bytes end with used at 16 and pass, while a 17th is refused. Allocating it all at once also
  // avoids regrowth, which would leave copies of a secret in freed memory.
  std::string data(limit + 1, '\0');
  std::size_t used = 0;
  Error err;
  while (used < data.size()) {
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::FromErrno(errno, "read " + name);
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (err || used > limit) {
    base::Wipe(data);
    // The last field is true only for input over the limit, so a caller can tell that from a read
    // error.
    return {{}, err ? err : tooLarge(), !err};
  }
  data.resize(used);  // keeps the buffer, which the SecretString wipes whole
  return {crypt::SecretString(std::move(data)), {}};
}

Read ReadSecret(const std::string& path) {
  return ReadBounded(path, kMaxKeyFile, "a key or password file");
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing. Any failure, even a denied
  // lookup, gives false.
  return ::lstat(path.c_str(), &st) == 0;
}

Error ExistsError(const std::string& path) {
  return base::Text(PathText(path) + " exists; pass --force to replace it");
}

// Walks the path one name at a time, holding a descriptor of the folder reached, so that the owner
// of each symbolic link can be checked before it is followed. A plain open would follow them all
// unseen.
OpenedFolder OpenFolder(const std::string& folder) {
  constexpr int kMaxLinks = 40;   // as many as the kernel's own walk follows
  std::vector<std::string> todo;  // the names still to walk, the next one last
  const auto push = [&todo](std::string_view path) {
    // Pushed in reverse because the walk pops from the back: "a/./b" leaves b below a. A ".." is
    // kept and resolved from the folder actually reached.
    std::vector<std::string> names = base::SplitList(path, '/');
    for (auto n = names.rbegin(); n != names.rend(); ++n) {
      if (!n->empty() && *n != ".") todo.push_back(std::move(*n));
    }
  };
  const auto openAt = [](int at, const char* name, int flags) {
    return base::Fd(::openat(at, name, flags | O_CLOEXEC));
  };
  bool absolute = folder.starts_with('/');
  base::Fd dir = openAt(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY);
  if (!dir.valid()) return {{}, base::FromErrno(errno, absolute ? "open /" : "open .")};
  push(folder);
  // The path walked so far, for messages: the given one with each followed link's target in
  // place of the link's name.
  std::string walked;
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    const std::size_t parentEnd = walked.size();
    walked += (walked.empty() && !absolute ? "" : "/") + name;
    const std::string shown = PathText(walked);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return {{}, base::FromErrno(errno, shown)};
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return {
            {},
            base::Text(shown + " is a symbolic link owned by user " + std::to_string(st.st_uid) +
                       "; only links owned by root or by the user running stelvarctl are "
                       "followed to a file it writes")};
      }
      if (++links > kMaxLinks) return {{}, base::FromErrno(ELOOP, shown)};
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return {{}, base::FromErrno(errno, "read the link " + shown)};
      target.resize(static_cast<std::size_t>(n));
      // Drops the link's name so that its target takes its place: at "/etc/a" with a link to "b",
      // the path goes back to "/etc" and then becomes "/etc/b".
      walked.resize(parentEnd);
      if (target.starts_with('/')) {
        absolute = true;
        walked.clear();
        dir = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
        if (!dir.valid()) return {{}, base::FromErrno(errno, "open /")};
      }
      // The target's names go on top of those still waiting: with b left and a link to "x/y", the
      // walk takes x, y, then b.
      push(target);
      continue;
    }
    // O_NOFOLLOW: a link put in place since the check above is refused, not followed.
    base::Fd next = openAt(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!next.valid()) return {{}, base::FromErrno(errno, shown)};
    dir = std::move(next);
  }
  // The walk's O_PATH descriptors cannot be passed to fsync, which Commit needs, so the folder is
  // reopened for reading.
  base::Fd readable = openAt(dir.get(), ".", O_RDONLY | O_DIRECTORY);
  if (!readable.valid()) return {{}, base::FromErrno(errno, "open " + PathText(folder))};
  return {std::move(readable), {}};
}

// Checks only that the folder opens and, without replace, that the name is free. Nothing is
// reserved, so Write and Commit test again.
Error MayWrite(const std::string& path, bool replace) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (OpenedFolder f = OpenFolder(folder.empty() ? "." : folder); f.err) {
    return base::Text("cannot write " + PathText(path) + ": " + f.err.text());
  }
  if (!replace && Exists(path)) return ExistsError(path);
  return {};
}

// "key.pem" splits into "." and "key.pem"; "keys/" has an empty file name, which Write refuses.
StagedFile::StagedFile(std::string target) : target_(std::move(target)) {
  const std::filesystem::path path(target_);
  folder_ = path.parent_path().string();
  if (folder_.empty()) folder_ = ".";
  name_ = path.filename().string();
}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
}

Error StagedFile::Write(std::string_view data) {
  const std::string shown = PathText(target_);
  if (name_.empty() || name_ == "." || name_ == "..") {
    return base::Text(shown + " names a folder, not a file");
  }
  OpenedFolder folder = OpenFolder(folder_);
  if (folder.err) return base::Text("cannot write " + shown + ": " + folder.err.text());
  dir_ = std::move(folder.fd);
  base::Fd fd;
  std::string temp;
  // Only a name clash is retried, with a new suffix each time; the 101st failure is returned.
  for (int attempt = 0; !fd.valid(); ++attempt) {
    temp = "." + name_ + "." + RandomSuffix();
    // Created with mode 0600; O_EXCL and O_NOFOLLOW: never a file or link already there.
    fd = base::Fd(::openat(dir_.get(), temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && (errno != EEXIST || attempt == 100)) {
      return base::FromErrno(errno, "create a temporary file for " + shown);
    }
  }
  // Recorded as soon as the file exists, so that each error return below leaves it to the
  // destructor to remove.
  temp_ = std::move(temp);
  const std::string tempShown = PathText(folder_ + "/" + temp_);
  // Exactly 0600 whatever the umask took away; never wider at any moment.
  if (::fchmod(fd.get(), 0600) != 0) return base::FromErrno(errno, "chmod " + tempShown);
  if (Error err = base::WriteAll(fd.get(), data, "write " + tempShown)) return err;
  // The data must reach the disk before Commit renames the file, or a crash could leave the target
  // name with incomplete content.
  if (::fsync(fd.get()) != 0) return base::FromErrno(errno, "fsync " + tempShown);
  // Some file systems report a failed write only at close, so the result counts. release() gives
  // up ownership first, which prevents a second close.
  if (::close(fd.release()) != 0) return base::FromErrno(errno, "close " + tempShown);
  return {};
}

Error StagedFile::Commit(bool replace) {
  const int dir = dir_.get();
  int rc = ::renameat2(dir, temp_.c_str(), dir, name_.c_str(), replace ? 0 : RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL && !replace) {
    // File systems that cannot rename without replacing (NFS among them) can link.
    rc = ::linkat(dir, temp_.c_str(), dir, name_.c_str(), 0);
    // After the link both names refer to the same file, so the temporary one can go.
    if (rc == 0) ::unlinkat(dir, temp_.c_str(), 0);
  }
  if (rc != 0) {
    if (errno == EEXIST) return ExistsError(target_);
    return base::FromErrno(
        errno, "rename " + PathText(folder_ + "/" + temp_) + " to " + PathText(target_));
  }
  // The temporary name is gone now and the destructor must not unlink it. Syncing the folder makes
  // the new name itself durable; if that fails, the error is returned with the file already in
  // place.
  temp_.clear();
  if (::fsync(dir) != 0) return base::FromErrno(errno, "fsync " + PathText(folder_));
  return {};
}

// Deletes the target name, not the temporary one, and ignores a failure.
void StagedFile::Remove() { ::unlinkat(dir_.get(), name_.c_str(), 0); }

Error WriteFile0600(const std::string& path, std::string_view data, bool replace) {
  StagedFile file(path);
  if (Error err = file.Write(data)) return err;
  return file.Commit(replace);
}

}  // namespace stelvar::ctl

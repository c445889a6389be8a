#pragma once

// The files stelvarctl reads and writes. Input files are read up to a bound and no further.
// Output files get mode 0600 and are written under a temporary name beside the target that is
// then renamed over it, so a target holds its old content or all of the new; their folders are
// walked without following anyone else's symbolic links (OpenFolder).

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/fd.h"
#include "src/crypt/secret.h"

namespace stelvar::ctl {

// The largest key, public key or password file (a 16384-bit RSA key in PEM is about 13 KB).
inline constexpr std::size_t kMaxKeyFile = 64 * 1024;
// The largest parameter file for init: all the values, each below the node bound and in
// practice far below it, fit with room to spare.
inline constexpr std::size_t kMaxParamFile = 2 * 1024 * 1024;

struct [[nodiscard]] Read {
  crypt::SecretString data;
  Error err;
  bool tooLarge = false;  // the error is the size bound's
};

// The whole file, or standard input for "-", when it holds at most `limit` bytes; a larger one
// is refused with `what` (what the file is meant to hold) after reading no more than `limit` + 1
// bytes, a regular file by its size before any read. The buffer is allocated once and wiped
// when refused, so no copy of a secret content is left behind in released memory.
Read ReadBounded(const std::string& path, std::size_t limit, const char* what);

// A key, public key or password file (kMaxKeyFile), or standard input for "-".
Read ReadSecret(const std::string& path);

// Whether anything (a file, a folder, a link even when dangling) is at `path`.
bool Exists(const std::string& path);

// The refusal of an existing output file without --force.
Error ExistsError(const std::string& path);

struct [[nodiscard]] OpenedFolder {
  base::Fd fd;  // open for reading, so that it can be flushed
  Error err;
};

// The folder `folder` (a relative one from the working folder), walked one name at a time
// without letting the kernel follow a symbolic link on the way: a link is followed only when it
// belongs to root or to this user, as anyone else's may have been planted to send a key file
// where its owner can read or replace it. Once open, the folder stays the one checked whatever
// happens to its path.
OpenedFolder OpenFolder(const std::string& folder);

// Whether `path` may be written: its folder can be opened (OpenFolder) and, unless `replace`,
// nothing is there yet. For a command to refuse before it generates or reads anything;
// StagedFile checks again when it writes.
Error MayWrite(const std::string& path, bool replace);

// One output file, written in two steps: Write opens the target's folder (OpenFolder), puts the
// data in a new temporary file there and flushes it to the disk; Commit renames it to the target
// and flushes the folder. Both act on the folder opened by Write, not on its path again. The
// temporary file has mode 0600 from its creation and is removed if the object goes before a
// successful Commit, so a failure leaves the target as it was.
class StagedFile {
 public:
  explicit StagedFile(std::string target);
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  Error Write(std::string_view data);

  // Without `replace` an existing target is kept and the call fails with ExistsError, also when
  // the target appeared after the command's first check.
  Error Commit(bool replace);

  // Removes the target that Commit put in place.
  void Remove();

 private:
  // Constant after construction
  std::string target_;
  std::string folder_;
  std::string name_;  // the target's name in its folder

  base::Fd dir_;      // the folder, once Write opened it
  std::string temp_;  // the written temporary file not yet renamed, if any
};

// Writes the file with mode 0600; an existing one is replaced only when `replace` is set.
Error WriteFile0600(const std::string& path, std::string_view data, bool replace);

}  // namespace stelvar::ctl

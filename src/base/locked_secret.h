#pragma once

// Memory for a secret the process must keep for a while (the database password, the service key,
// the configuration tree's digest password): a private mapping of its own pages, locked in RAM
// where the process is allowed to (mlock), left out of core dumps (MADV_DONTDUMP) and wiped
// before it is unmapped. Move-only: there is one copy of the bytes, and moving hands the mapping
// over.
//
// Locking is best effort. Under a low RLIMIT_MEMLOCK (or without the capability) mlock fails
// with EPERM or ENOMEM; the buffer is then still private, non-dumpable and wiped, only not
// locked. LockedSecret itself does not log: the caller that made it logs kUnlockedWarning once
// per process, when ClaimUnlockedWarning says it is the first to see such a failure.

#include <cstddef>
#include <string_view>

#include "src/base/error.h"

namespace stelvar::base {

// Turns off core dumps and ptrace attach by other processes of the same user
// (prctl PR_SET_DUMPABLE 0). Call first thing in main, before any secret is read.
[[nodiscard]] Error MakeUndumpable();

class LockedSecret {
 public:
  // Empty: no mapping.
  LockedSecret() = default;
  LockedSecret(LockedSecret&& o) noexcept;
  LockedSecret& operator=(LockedSecret&& o) noexcept;
  LockedSecret(const LockedSecret&) = delete;
  LockedSecret& operator=(const LockedSecret&) = delete;
  ~LockedSecret();  // wipes, unlocks and unmaps

  struct [[nodiscard]] Made;
  // A zero-filled buffer of `size` bytes, for a writer to fill in place (data()). Fails only
  // when no mapping can be had (the mmap error).
  static Made Allocate(std::size_t size);
  // A buffer holding a copy of `bytes`. The caller wipes its own copy.
  static Made CopyOf(std::string_view bytes);

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  // Whether mlock succeeded on the mapping.
  bool locked() const { return locked_; }
  // Shortens the secret to its first `size` bytes and wipes the rest (a writer that filled less
  // than it was given). A larger `size` is ignored.
  void Truncate(std::size_t size);

  // True for exactly one caller in the process, the first to ask after an mlock failed.
  static bool ClaimUnlockedWarning();

 private:
  void Release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // the mapping's length, whole pages
  bool locked_ = false;
};

struct [[nodiscard]] LockedSecret::Made {
  LockedSecret secret;
  Error err;
};

// Moves the secret in environment variable `name` into a LockedSecret: copies the value, then
// overwrites it where it lies (for a variable the process started with, that is the block
// /proc/PID/environ shows) and removes the variable. An unset or empty variable is left as it is
// and gives an empty secret. Fails only when no mapping can be had; the variable is then kept.
// Not safe while another thread reads or changes the environment: call it at start-up.
LockedSecret::Made TakeSecretFromEnv(const char* name);

// The warning text for a secret that could not be locked in memory.
inline constexpr std::string_view kUnlockedWarning =
    "A secret could not be locked in memory (mlock refused, see RLIMIT_MEMLOCK); it is kept out "
    "of core dumps and wiped after use, but may be swapped out";

}  // namespace stelvar::base

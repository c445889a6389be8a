#include "src/base/locked_secret.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "src/base/wipe.h"

namespace stelvar::base {

namespace {

std::atomic<bool> g_unlocked{false};       // some mlock failed
std::atomic<bool> g_warning_taken{false};  // ClaimUnlockedWarning answered true once

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

Error MakeUndumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return FromErrno(errno, "prctl(PR_SET_DUMPABLE, 0)");
  }
  return {};
}

LockedSecret::LockedSecret(LockedSecret&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, 0)),
      locked_(std::exchange(o.locked_, false)) {}

LockedSecret& LockedSecret::operator=(LockedSecret&& o) noexcept {
  if (this != &o) {
    Release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
    locked_ = std::exchange(o.locked_, false);
  }
  return *this;
}

LockedSecret::~LockedSecret() { Release(); }

void LockedSecret::Release() {
  if (data_ == nullptr) return;
  WipeBytes(data_, mapped_);
  if (locked_) ::munlock(data_, mapped_);
  ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = mapped_ = 0;
  locked_ = false;
}

LockedSecret::Made LockedSecret::Allocate(std::size_t size) {
  if (size == 0) return {};
  const std::size_t page = PageSize();
  const std::size_t mapped = (size + page - 1) / page * page;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return {{}, FromErrno(errno, "mmap of a secret's buffer")};
  // Left out of core dumps before any byte is written. MADV_DONTFORK too: a child started by a
  // library (a shell-out, a helper) gets no copy.
  ::madvise(p, mapped, MADV_DONTDUMP);
  ::madvise(p, mapped, MADV_DONTFORK);
  LockedSecret s;
  s.data_ = static_cast<char*>(p);
  s.size_ = size;
  s.mapped_ = mapped;
  s.locked_ = ::mlock(p, mapped) == 0;
  if (!s.locked_) g_unlocked.store(true, std::memory_order_relaxed);
  return {std::move(s), {}};
}

LockedSecret::Made LockedSecret::CopyOf(std::string_view bytes) {
  Made m = Allocate(bytes.size());
  if (!m.err && !bytes.empty()) std::memcpy(m.secret.data(), bytes.data(), bytes.size());
  return m;
}

void LockedSecret::Truncate(std::size_t size) {
  if (size >= size_) return;
  WipeBytes(data_ + size, size_ - size);
  size_ = size;
}

LockedSecret::Made TakeSecretFromEnv(const char* name) {
  char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {};
  LockedSecret::Made m = LockedSecret::CopyOf(value);
  if (m.err) return m;
  // unsetenv only drops the pointer from environ; the bytes would stay behind it. The C library
  // never frees an environment string, so the value can be overwritten before it goes.
  WipeBytes(value, std::strlen(value));
  ::unsetenv(name);
  return m;
}

bool LockedSecret::ClaimUnlockedWarning() {
  if (!g_unlocked.load(std::memory_order_relaxed)) return false;
  return !g_warning_taken.exchange(true);
}

}  // namespace stelvar::base

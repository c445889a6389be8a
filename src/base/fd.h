#pragma once

#include <string_view>
#include <utility>

#include "src/base/error.h"

namespace stelvar::base {

// An owned file descriptor (or socket), closed when the object goes; -1 holds none. Move-only.
// Close errors are not reported: call ::close(fd.release()) where one matters.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who then closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data` to the blocking descriptor `fd`, again after a short write or EINTR. A
// failed write gives the errno error "<context>: <reason>" (base::FromErrno).
Error WriteAll(int fd, std::string_view data, std::string_view context);

}  // namespace stelvar::base

#pragma once

// Guards for tests that change process-wide state: each puts back what it found when it goes,
// so that a failed assertion cannot leave its change behind for the tests after it. Not for
// concurrent use: the environment and the working directory belong to the whole process.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace stelvar::base::testing {

// Sets (or, with nullopt, removes) one environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) previous_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the value again; the destructor still restores the one found at construction.
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  const std::string name_;
  std::optional<std::string> previous_;
};

// Changes the working directory for the guard's lifetime. ok() tells whether the change took.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      errno_ = errno;
      return;
    }
    if (::chdir(dir.c_str()) != 0) {
      errno_ = errno;
      return;
    }
    previous_ = buf;
  }
  // A folder that can't be entered again stays left: a destructor has no one to tell.
  ~ScopedWorkingDir() {
    if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) errno_ = errno;
  }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

  bool ok() const { return errno_ == 0; }
  int error() const { return errno_; }

 private:
  std::string previous_;
  int errno_ = 0;
};

}  // namespace stelvar::base::testing

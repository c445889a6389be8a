#pragma once

// Test seams of the configuration tree's session (czk.h). The session is one per process by
// design, so these reach that one session rather than an object a test could make itself.
// Defined beside the session, in czk.cc. Not for the service.

#include <chrono>

namespace stelvar::config::testing {

// Closes and forgets the session, so that the next operation opens a new one.
void ResetSession();
// Forgets the password taken from ZK_DIGEST_PASSWORD, as if the process had never seen it.
void ForgetDigestPassword();
// Sets the pause between connect attempts (3 s in service); returns the previous one.
std::chrono::milliseconds SetRetryPause(std::chrono::milliseconds pause);

// Holds a pause between connect attempts for its lifetime and then puts back the previous one.
class ScopedRetryPause {
 public:
  explicit ScopedRetryPause(std::chrono::milliseconds pause) : previous_(SetRetryPause(pause)) {}
  ~ScopedRetryPause() { SetRetryPause(previous_); }
  ScopedRetryPause(const ScopedRetryPause&) = delete;
  ScopedRetryPause& operator=(const ScopedRetryPause&) = delete;

 private:
  const std::chrono::milliseconds previous_;
};

}  // namespace stelvar::config::testing

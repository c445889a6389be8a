#pragma once

#include <optional>
#include <string>

#include "src/base/mutex.h"

namespace stelvar::log {

// A hand-over channel without capacity: Send blocks until a receiver has taken the value (or the
// channel is closed). Used to pass each new text of the log-level node from the watch thread to
// the logger's applier thread. Safe from any number of threads.
class LevelChannel {
 public:
  // Blocks until a receiver takes `text`. Returns false when the channel was closed first.
  bool Send(std::string text) {
    base::MutexLock lock(mu_);
    while (!closed_ && slot_.has_value()) sendable_.Wait();
    if (closed_) return false;
    slot_ = std::move(text);
    const unsigned long long mine = ++offered_;
    received_.Signal();
    while (!closed_ && taken_count_ < mine) taken_.Wait();
    return taken_count_ >= mine;
  }

  // Blocks until a value is sent. Returns false when the channel was closed.
  bool Receive(std::string* out) {
    base::MutexLock lock(mu_);
    while (!closed_ && !slot_.has_value()) received_.Wait();
    if (!slot_.has_value()) return false;
    *out = std::move(*slot_);
    slot_.reset();
    ++taken_count_;
    taken_.SignalAll();
    sendable_.Signal();
    return true;
  }

  void Close() {
    base::MutexLock lock(mu_);
    closed_ = true;
    received_.SignalAll();
    taken_.SignalAll();
    sendable_.SignalAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar received_{mu_}, taken_{mu_}, sendable_{mu_};
  std::optional<std::string> slot_ GUARDED_BY(mu_);
  unsigned long long offered_ GUARDED_BY(mu_) = 0;
  unsigned long long taken_count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace stelvar::log

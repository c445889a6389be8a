#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace stelvar::log {

// A hand-over channel without capacity: Send blocks until a receiver has taken the value (or the
// channel is closed). Used to pass each new text of the log-level node from the watch thread to
// the logger's applier thread. Safe from any number of threads.
class LevelChannel {
 public:
  // Blocks until a receiver takes `text`. Returns false when the channel was closed first.
  bool Send(std::string text) {
    std::unique_lock lock(mu_);
    sendable_.wait(lock, [&] { return closed_ || !slot_.has_value(); });
    if (closed_) return false;
    slot_ = std::move(text);
    ++offered_;
    const unsigned long long mine = offered_;
    received_.notify_one();
    taken_.wait(lock, [&] { return closed_ || taken_count_ >= mine; });
    return taken_count_ >= mine;
  }

  // Blocks until a value is sent. Returns false when the channel was closed.
  bool Receive(std::string* out) {
    std::unique_lock lock(mu_);
    received_.wait(lock, [&] { return closed_ || slot_.has_value(); });
    if (!slot_.has_value()) return false;
    *out = std::move(*slot_);
    slot_.reset();
    ++taken_count_;
    taken_.notify_all();
    sendable_.notify_one();
    return true;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    received_.notify_all();
    taken_.notify_all();
    sendable_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable received_, taken_, sendable_;
  std::optional<std::string> slot_;
  unsigned long long offered_ = 0, taken_count_ = 0;
  bool closed_ = false;
};

}  // namespace stelvar::log

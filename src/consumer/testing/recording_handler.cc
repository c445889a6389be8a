/*
 * The handler appends each message's offset to one mutex-guarded list, which also tells it whether
 * that offset came before, and signals so that WaitFor searches the list again.
 */
#include "src/consumer/testing/recording_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace stelvar::consumer::testing {

RecordingHandler::RecordingHandler(std::string topic, std::vector<int64_t> failOn)
    : topic_(std::move(topic)), failOn_(std::move(failOn)) {}

MessageHandler RecordingHandler::handler() {
  return [this](const events::Message& m) -> Error {
    EXPECT_EQ(m.Topic, topic_);
    EXPECT_EQ(m.Key, "k");
    EXPECT_EQ(m.Value, "v" + std::to_string(m.Offset));
    bool refuse = false;
    {
      base::MutexLock lock(mu_);
      // Searched before the push below, or the offset would be found every time and nothing
      // refused. With failOn_ {5}, the first 5 is refused yet recorded, the second passes; after
      // Clear, 5 is refused once more.
      refuse = std::find(failOn_.begin(), failOn_.end(), m.Offset) != failOn_.end() &&
               std::find(offsets_.begin(), offsets_.end(), m.Offset) == offsets_.end();
      offsets_.push_back(m.Offset);
    }
    handed_.SignalAll();
    if (refuse) return base::Text("handler refused");
    return {};
  };
}

std::vector<int64_t> RecordingHandler::Offsets() {
  base::MutexLock lock(mu_);
  return offsets_;
}

bool RecordingHandler::WaitFor(int64_t offset, std::chrono::milliseconds limit) {
  base::MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::find(offsets_.begin(), offsets_.end(), offset) == offsets_.end()) {
    if (!handed_.WaitUntil(deadline)) {
      // The offset may have been recorded just as the wait ran out, so the list decides.
      return std::find(offsets_.begin(), offsets_.end(), offset) != offsets_.end();
    }
  }
  return true;
}

void RecordingHandler::Clear() {
  base::MutexLock lock(mu_);
  offsets_.clear();
}

}  // namespace stelvar::consumer::testing

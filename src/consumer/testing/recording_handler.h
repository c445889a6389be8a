#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "src/base/mutex.h"
#include "src/consumer/consumer.h"

// A message handler for the consumer's tests, with or without a broker.
namespace stelvar::consumer::testing {

// Records the offsets handed over and fails those in `failOn` ("handler refused") the first
// time each is handed over (the consumer reads a refused record again). Every message
// must be of `topic`, with key "k" and value "v<offset>" (checked with gtest's EXPECT).
//
// Thread rules: the handler runs on the consumption thread; the rest from any thread. The
// object must outlive every consumer given its handler.
class RecordingHandler {
 public:
  explicit RecordingHandler(std::string topic, std::vector<int64_t> failOn = {});

  MessageHandler handler();

  std::vector<int64_t> Offsets();
  // Waits up to `limit` until `offset` was handed over; returns whether it was.
  bool WaitFor(int64_t offset, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Clear();

 private:
  const std::string topic_;
  const std::vector<int64_t> failOn_;

  base::Mutex mu_;
  base::CondVar handed_{mu_};  // signalled for every message
  std::vector<int64_t> offsets_ GUARDED_BY(mu_);
};

}  // namespace stelvar::consumer::testing

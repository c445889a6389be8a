#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/kafka/client.h"
#include "src/kafka/kafka.h"

struct rd_kafka_topic_s;
struct rd_kafka_queue_s;

namespace stelvar::kafka {

struct TopicDeleter {
  void operator()(rd_kafka_topic_s* t) const;
};
struct QueueDeleter {
  void operator()(rd_kafka_queue_s* q) const;
};

// One partition consumed through librdkafka's partition-level API (rd_kafka_consume_start_queue
// on the client's handle; no group needed): records and consumption errors arrive in order on
// one queue, read by Poll.
//
// Thread rules: one thread polls (Poll, ResetOffset); Close may come from any other thread at
// any time. Close wakes a waiting Poll, waits for it to leave librdkafka, and stops consumption;
// after that Poll answers kClosed without touching librdkafka, so the client may be closed
// while the polling thread is still between two calls.
class RdKafkaPartitionConsumer final : public PartitionConsumer {
 public:
  struct Tag {
   private:
    Tag() = default;
    friend class RdKafkaConsumer;
  };
  RdKafkaPartitionConsumer(Tag, rd_kafka_s* rk, std::string topic, int32_t partition,
                           rd_kafka_topic_s* rkt, rd_kafka_queue_s* queue);
  ~RdKafkaPartitionConsumer() override;
  RdKafkaPartitionConsumer(const RdKafkaPartitionConsumer&) = delete;
  RdKafkaPartitionConsumer& operator=(const RdKafkaPartitionConsumer&) = delete;

  PollResult Poll(std::chrono::milliseconds timeout) override;
  // Stops consumption and starts it again, on the same queue, at the chosen offset.
  ResetResult ResetOffset(const ChooseOffset& choose, std::chrono::milliseconds timeout) override;
  // Stops consumption and starts it again, on the same queue, at `offset`.
  Error Restart(int64_t offset) override;
  int64_t HighWatermark() override;
  Error Close() override;

 private:
  Error restartLocked(int64_t offset) REQUIRES(mu_);

  rd_kafka_s* const rk_ GUARDED_BY(mu_);  // the client's handle, used only before Close
  const std::string topic_;
  const int32_t partition_;
  std::atomic<bool> closing_{false};
  // queue_'s queue, which Close wakes without mu_ (a waiting Poll holds it). Only Close releases
  // queue_, after the wake-up, so this stays valid for as long as Close uses it.
  rd_kafka_queue_s* const wakeQueue_;

  // Poll holds mu_ while it waits in librdkafka.
  base::Mutex mu_;
  std::unique_ptr<rd_kafka_queue_s, QueueDeleter> queue_ GUARDED_BY(mu_);
  std::unique_ptr<rd_kafka_topic_s, TopicDeleter> rkt_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = true;
};

// The consumer side of an RdKafkaClient, which it must not outlive.
class RdKafkaConsumer final : public Consumer {
 public:
  explicit RdKafkaConsumer(RdKafkaClient& client) : client_(&client) {}

  PartitionConsumerResult ConsumePartition(const std::string& topic, int32_t partition,
                                           int64_t offset) override;
  void Close() override { closed_ = true; }

 private:
  RdKafkaClient* client_;
  bool closed_ = false;
};

}  // namespace stelvar::kafka

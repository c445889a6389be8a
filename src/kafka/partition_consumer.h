#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/kafka/client.h"
#include "src/base/error.h"

struct rd_kafka_topic_s;
struct rd_kafka_queue_s;

namespace stelvar::kafka {

// One record of a partition, copied out of librdkafka's buffers.
struct Record {
  std::string key;
  std::string value;
  std::string topic;
  int64_t offset = 0;
};

struct PollResult {
  enum class Kind {
    kNone,    // nothing arrived within the timeout
    kRecord,  // `record` holds the next record
    kError,   // `err` holds an error met while consuming (librdkafka's code as its number);
              // `errOffset` the offset it concerns, where librdkafka names one (else -1001)
    kClosed,  // Close was called: the stream has ended and stays ended
  };
  Kind kind = Kind::kNone;
  Record record;
  Error err;
  int64_t errOffset = -1001;
};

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
// Thread rules: one thread polls (Poll, Restart); Close may come from any other thread at any
// time. Close wakes a waiting Poll, waits for it to leave librdkafka, and stops consumption;
// after that Poll answers kClosed without touching librdkafka, so the client may be closed
// while the polling thread is still between two calls.
class PartitionConsumer {
 public:
  struct Tag {
   private:
    Tag() = default;
    friend class Consumer;
  };
  PartitionConsumer(Tag, rd_kafka_s* rk, std::string topic, int32_t partition,
                    rd_kafka_topic_s* rkt, rd_kafka_queue_s* queue);
  ~PartitionConsumer();
  PartitionConsumer(const PartitionConsumer&) = delete;
  PartitionConsumer& operator=(const PartitionConsumer&) = delete;

  // Waits up to `timeout` for the next record or error.
  PollResult Poll(std::chrono::milliseconds timeout);

  // Stops consumption and starts it again at `offset` (librdkafka stops fetching a partition
  // after reporting kErrAutoOffsetReset). Does nothing once closed.
  Error Restart(int64_t offset);

  // For an offset found out of range: reads the partition's watermarks, asks `choose` for the
  // offset to go on from (given low and high), and restarts there. Does nothing once closed;
  // Close waits for it, so the client is never used after Close returned.
  struct ResetResult {
    int64_t offset = 0;
    bool restarted = false;
    Error err;
  };
  ResetResult ResetOffset(const std::function<int64_t(int64_t low, int64_t high)>& choose,
                          std::chrono::milliseconds timeout);

  // Ends the stream. Later calls are no-ops.
  Error Close();

  const std::string& topic() const { return topic_; }
  int32_t partition() const { return partition_; }

 private:
  Error restartLocked(int64_t offset);  // with mu_ held

  rd_kafka_s* const rk_;  // the client's handle, used only under mu_ before Close
  const std::string topic_;
  const int32_t partition_;
  std::atomic<bool> closing_{false};

  // State below is guarded by mu_, which Poll holds while it waits in librdkafka.
  std::mutex mu_;
  std::unique_ptr<rd_kafka_queue_s, QueueDeleter> queue_;
  std::unique_ptr<rd_kafka_topic_s, TopicDeleter> rkt_;
  bool started_ = true;
};

struct PartitionConsumerResult {
  std::unique_ptr<PartitionConsumer> consumer;  // null on failure
  Error err;
};

// The consumer side of a client. Closing it leaves the client open; partition consumers opened
// through it must be closed before the client.
class Consumer {
 public:
  explicit Consumer(Client& client) : client_(&client) {}

  // Starts consuming `partition` of `topic` at `offset` (kOffsetNewest, kOffsetOldest or an
  // absolute offset). librdkafka checks the offset only when it fetches: an offset outside the
  // partition then arrives as a kErrAutoOffsetReset error item.
  PartitionConsumerResult ConsumePartition(const std::string& topic, int32_t partition,
                                           int64_t offset);

  Error Close();
  bool closed() const { return closed_; }

 private:
  Client* client_;
  bool closed_ = false;
};

}  // namespace stelvar::kafka

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/kafka/client.h"
#include "src/kafka/kafka.h"

struct rd_kafka_topic_partition_list_s;

namespace stelvar::kafka {

// A consumer group member on a librdkafka handle of its own (the client's configuration with
// the group's id), with the cooperative-sticky assignor, automatic commits and offset stores
// off, and auto.offset.reset=earliest: a partition the group never committed starts at its
// oldest record. Rebalances are served inside Poll and Close, where librdkafka calls the
// rebalance callback; it asks the listener and then changes the assignment incrementally.
//
// Pause: librdkafka (2.0 and 2.8 alike) discards what it had fetched of a partition when it is
// paused and, on resume, fetches again from the record after the last one Poll returned (the group
// test pauses with records queued and sees none of them until the resume, then all in order).
// Should a record of a paused partition still come out of librdkafka, Poll drops it and remembers
// the first one dropped; Resume seeks the partition back to it, so no record overtakes what the
// caller holds and none is skipped.
//
// Thread rules: as GroupConsumer (kafka.h): everything but Wake on the polling thread, which is
// also the thread the listener and the rebalance callback run on; Wake from any thread.
class RdKafkaGroupConsumer final : public GroupConsumer {
 public:
  struct Tag {
   private:
    Tag() = default;
    friend class RdKafkaGroupConsumer;
  };
  // Makes the member's handle from the client's configuration; joins nothing before Subscribe.
  static GroupConsumerResult New(const RdKafkaClient& client, const GroupConfig& config);

  RdKafkaGroupConsumer(Tag, std::string group, std::chrono::milliseconds requestWait);
  ~RdKafkaGroupConsumer() override;
  RdKafkaGroupConsumer(const RdKafkaGroupConsumer&) = delete;
  RdKafkaGroupConsumer& operator=(const RdKafkaGroupConsumer&) = delete;

  Error Subscribe(const std::string& topic, GroupListener& listener) override;
  Error Assign(const TopicPartition& tp, int64_t offset) override;
  PollResult Poll(std::chrono::milliseconds timeout) override;
  Error Pause(std::span<const TopicPartition> partitions) override;
  Error Resume(std::span<const TopicPartition> partitions) override;
  Error Seek(const TopicPartition& tp, int64_t offset) override;
  Error Commit(const TopicPartition& tp, int64_t next, const std::string& metadata) override;
  CommittedOffset Committed(const TopicPartition& tp) override;
  int64_t HighWatermark(const TopicPartition& tp) override;
  void Wake() override;
  Error Close() override;

  // Records of paused partitions that librdkafka delivered and Poll dropped, since the start.
  uint64_t droppedWhilePaused() const { return droppedWhilePaused_; }

  // librdkafka's rebalance callback (the handle's opaque is this member).
  void onRebalance(int err, rd_kafka_topic_partition_list_s* partitions);

 private:
  void forget(const TopicPartition& tp);
  Error seekLocked(const TopicPartition& tp, int64_t offset);

  const std::string group_;
  const std::chrono::milliseconds requestWait_;

  HandlePtr handle_;  // released by Close
  GroupListener* listener_ = nullptr;
  // The first error met while serving a rebalance; the next Poll answers it.
  Error pendingErr_;
  std::set<TopicPartition> paused_;
  // For each paused partition whose records Poll dropped: the first dropped offset.
  std::map<TopicPartition, int64_t> resumeAt_;
  uint64_t droppedWhilePaused_ = 0;
  bool closed_ = false;

  // The consumer queue, which Wake yields from any thread; Close releases it under wakeMu_.
  base::Mutex wakeMu_;
  std::unique_ptr<rd_kafka_queue_s, QueueDeleter> queue_ GUARDED_BY(wakeMu_);
};

}  // namespace stelvar::kafka

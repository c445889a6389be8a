#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/kafka/client.h"
#include "src/kafka/kafka.h"

namespace stelvar::kafka {

// The marked and committed position of one (topic, partition) in a group. Shared between a
// RdKafkaPartitionOffsetManager and its RdKafkaOffsetManager's committer.
struct PartitionOffsetState {
  PartitionOffsetState(std::string t, int32_t p) : topic(std::move(t)), partition(p) {}
  const std::string topic;
  const int32_t partition;
  base::Mutex mu;
  int64_t offset GUARDED_BY(mu) = kOffsetNewest;
  std::string metadata GUARDED_BY(mu);
  uint64_t version GUARDED_BY(mu) = 0;  // bumped by every mark
  bool dirty GUARDED_BY(mu) = false;    // marked and not yet committed
  bool closed GUARDED_BY(mu) = false;   // marks are ignored
};

// A consumer group's offsets, kept on a librdkafka handle of its own that carries the group's
// id (librdkafka refuses committed/commit on a handle without one, and the client is made
// before the group is known). The handle never joins the group: it only fetches and commits
// offsets (a commit outside a generation, which the broker accepts for a group without members).
//
// A committer thread commits the marked offsets, with their metadata, every second, and once
// more when the manager is closed.
//
// Thread rules: New, ManagePartition and Close on one thread; a PartitionOffsetManager's
// MarkOffset from any thread, at any time (a mark after Close has no effect).
class RdKafkaOffsetManager final : public OffsetManager {
 public:
  struct Tag {
   private:
    Tag() = default;
    friend class RdKafkaOffsetManager;
  };
  // Makes the group's handle from the client's configuration and starts the committer.
  static OffsetManagerResult New(
      const RdKafkaClient& client, const std::string& group,
      std::chrono::milliseconds commitInterval = std::chrono::seconds(1));

  RdKafkaOffsetManager(Tag, HandlePtr handle, std::string group, std::chrono::milliseconds interval,
                       std::chrono::milliseconds requestWait);
  ~RdKafkaOffsetManager() override;
  RdKafkaOffsetManager(const RdKafkaOffsetManager&) = delete;
  RdKafkaOffsetManager& operator=(const RdKafkaOffsetManager&) = delete;

  // A partition the group never committed gives kOffsetNewest with empty metadata.
  PartitionOffsetManagerResult ManagePartition(const std::string& topic,
                                               int32_t partition) override;

  // Stops the committer, commits what was marked and not yet committed, ends every partition
  // manager's marking and releases the handle. Returns the last commit's error, if it failed.
  // Later calls are no-ops.
  Error Close() override;

 private:
  // Commits every dirty mark (librdkafka blocks; called without any of our locks but
  // the partitions' own, which are taken only to copy and clear their marks).
  Error commitMarked() EXCLUDES(mu_);
  void committerLoop(std::stop_token stop) EXCLUDES(mu_);

  // Constant after construction.
  const std::string group_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds requestWait_;

  HandlePtr handle_;  // used by the committer until it is joined; released by Close

  base::Mutex mu_;
  base::CondVar cv_{mu_};  // the committer's pause between rounds; woken by the stop request
  std::vector<std::shared_ptr<PartitionOffsetState>> partitions_ GUARDED_BY(mu_);
  bool closed_ = false;  // Close's thread only

  std::jthread committer_;  // last: stopped and joined before the members above go
};

// One partition's offsets in the group.
class RdKafkaPartitionOffsetManager final : public PartitionOffsetManager {
 public:
  RdKafkaPartitionOffsetManager(std::shared_ptr<PartitionOffsetState> state, int64_t next,
                                std::string metadata)
      : state_(std::move(state)), next_(next), nextMetadata_(std::move(metadata)) {}

  int64_t NextOffset() const override { return next_; }
  const std::string& NextMetadata() const override { return nextMetadata_; }

  // Records the mark for the committer; calls nothing in librdkafka.
  void MarkOffset(int64_t offset, const std::string& metadata) override;

  void Close() override;

 private:
  std::shared_ptr<PartitionOffsetState> state_;
  const int64_t next_;
  const std::string nextMetadata_;
};

}  // namespace stelvar::kafka

/*
 * Keeps a consumer group's offsets: it fetches the committed position of a partition, collects
 * marks in memory and commits them from a background thread. A mark only changes the
 * PartitionOffsetState shared by the partition's manager and the group's manager; the committer
 * copies the dirty states each round, sends them in one request and clears those that were not
 * marked again meanwhile. Close joins that thread before the last commit and releases the handle
 * after it. Where both locks are held, mu_ is taken before a state's own mutex.
 */
#include "src/kafka/offset_manager.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include "src/base/trace.h"
#include "src/log/log.h"
#include "src/metrics/metrics.h"

namespace stelvar::kafka {

namespace {

struct EventDeleter {
  void operator()(rd_kafka_event_t* e) const { rd_kafka_event_destroy(e); }
};

}  // namespace

OffsetManagerResult RdKafkaOffsetManager::New(const RdKafkaClient& client, const std::string& group,
                                              std::chrono::milliseconds commitInterval) {
  if (group.empty()) {
    return {nullptr,
            internal::kafkaError(RD_KAFKA_RESP_ERR__INVALID_ARG, "offset manager: no group")};
  }
  auto made = internal::newHandle(client.config(), group, nullptr);
  if (made.err) return {nullptr, made.err};
  // The client's metadata wait also serves as the time limit of each fetch and commit request.
  return {std::make_unique<RdKafkaOffsetManager>(Tag{}, std::move(made.rk), group, commitInterval,
                                                 client.config().metadataWait),
          {}};
}

// The thread starts inside the initializer of committer_ and may use the other members at once, so
// they must all be initialized before it.
RdKafkaOffsetManager::RdKafkaOffsetManager(Tag, HandlePtr handle, std::string group,
                                           std::chrono::milliseconds interval,
                                           std::chrono::milliseconds requestWait)
    : group_(std::move(group)),
      interval_(interval),
      requestWait_(requestWait),
      handle_(std::move(handle)),
      committer_([this](std::stop_token stop) { committerLoop(stop); }) {}

// A destructor has nobody to report a failed last commit to.
RdKafkaOffsetManager::~RdKafkaOffsetManager() { (void)Close(); }

void RdKafkaOffsetManager::committerLoop(std::stop_token stop) {
  bool failing = false;  // the last round failed, and that run of failures was logged
  while (!stop.stop_requested()) {
    {
      // The pause ends early when the committer is asked to stop.
      std::stop_callback wakeOnStop(stop, [this] {
        // Taking mu_ keeps the signal from falling between the loop's check of `stop` and its
        // wait, where it would be lost.
        base::MutexLock lock(mu_);
        cv_.SignalAll();
      });
      // Locked after the callback is registered: with a stop already requested, the callback runs
      // at once on this thread and takes mu_ itself. Being declared later, the lock is also
      // released first, so the callback's destructor never waits for a callback blocked on mu_.
      base::MutexLock lock(mu_);
      // A fixed deadline, so that an early wakeup does not lengthen the pause.
      const auto deadline = std::chrono::steady_clock::now() + interval_;
      while (!stop.stop_requested() && cv_.WaitUntil(deadline)) {
      }
    }
    // No commit on the way out: Close does the last one after joining this thread.
    if (stop.stop_requested()) return;
    // A failed commit keeps the marks dirty: the next round tries again, and Close reports it.
    // The first failure of a run is logged; the next line waits until a commit succeeded.
    const Error err = commitMarked();
    if (err && !failing) log::Errorf("Error while committing the consumed offsets: %v", err);
    failing = static_cast<bool>(err);
  }
}

PartitionOffsetManagerResult RdKafkaOffsetManager::ManagePartition(const std::string& topic,
                                                                   int32_t partition) {
  // Close has released the handle by then, so nothing could be asked of it.
  if (closed_) {
    return {nullptr, internal::kafkaError(RD_KAFKA_RESP_ERR__DESTROY, "manage partition")};
  }
  ListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), partition);
  rd_kafka_resp_err_t rc =
      rd_kafka_committed(handle_.get(), list.get(), static_cast<int>(requestWait_.count()));
  const rd_kafka_topic_partition_t& p = list->elems[0];
  // The request can succeed as a whole while the partition carries its own error.
  if (rc == RD_KAFKA_RESP_ERR_NO_ERROR) rc = p.err;
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return {nullptr,
            internal::kafkaError(rc, fmt::format("fetch the committed offset of {}/{} in group {}",
                                                 topic, partition, group_))};
  }
  int64_t next = p.offset;
  std::string metadata;
  if (next == RD_KAFKA_OFFSET_INVALID) {
    next = kOffsetNewest;  // nothing committed: the newest, with no metadata
  } else if (p.metadata != nullptr) {
    metadata.assign(static_cast<const char*>(p.metadata), p.metadata_size);
  }
  // The state starts clean: the fetched position is not committed back unless someone marks it.
  auto state = std::make_shared<PartitionOffsetState>(topic, partition);
  {
    base::MutexLock lock(mu_);
    // The list shares ownership, so a last mark is still committed after the partition's manager
    // is gone.
    partitions_.push_back(state);
  }
  return {std::make_unique<RdKafkaPartitionOffsetManager>(state, next, std::move(metadata)), {}};
}

// Works in three steps: copy the dirty marks under the locks, commit them with no lock held, then
// clear them. Marking therefore never waits for the broker.
Error RdKafkaOffsetManager::commitMarked() {
  struct Pending {
    std::shared_ptr<PartitionOffsetState> state;
    int64_t offset;
    std::string metadata;
    uint64_t version;
  };
  std::vector<Pending> pending;
  {
    base::MutexLock lock(mu_);
    for (auto& st : partitions_) {
      base::MutexLock sl(st->mu);
      if (st->dirty) pending.push_back({st, st->offset, st->metadata, st->version});
    }
  }
  // An idle round sends no request and counts in neither metric.
  if (pending.empty()) return {};
  base::Span span("offset commit");
  const Error err = [&]() -> Error {
    ListPtr list(rd_kafka_topic_partition_list_new(static_cast<int>(pending.size())));
    for (auto& p : pending) {
      rd_kafka_topic_partition_t* e =
          rd_kafka_topic_partition_list_add(list.get(), p.state->topic.c_str(), p.state->partition);
      e->offset = p.offset;
      // Borrowed for the call (librdkafka copies the list); unset before the list is destroyed.
      e->metadata = p.metadata.data();
      e->metadata_size = p.metadata.size();
    }
    // The answer arrives as an event on this temporary queue, which lets the wait below have a
    // time limit.
    std::unique_ptr<rd_kafka_queue_t, decltype(&rd_kafka_queue_destroy)> queue(
        rd_kafka_queue_new(handle_.get()), &rd_kafka_queue_destroy);
    rd_kafka_resp_err_t rc =
        rd_kafka_commit_queue(handle_.get(), list.get(), queue.get(), nullptr, nullptr);
    // Destroying the list would free these pointers, which belong to the strings in `pending`;
    // hence this comes before the first return.
    for (int i = 0; i < list->cnt; ++i) {
      list->elems[i].metadata = nullptr;
      list->elems[i].metadata_size = 0;
    }
    const std::string context = fmt::format("commit offsets of group {}", group_);
    if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) return internal::kafkaError(rc, context);

    std::unique_ptr<rd_kafka_event_t, EventDeleter> ev(
        rd_kafka_queue_poll(queue.get(), static_cast<int>(requestWait_.count())));
    // No answer in time leaves the outcome unknown. The marks stay dirty, and committing the same
    // offset twice does no harm.
    if (!ev) return internal::kafkaError(RD_KAFKA_RESP_ERR__TIMED_OUT, context);
    rc = rd_kafka_event_error(ev.get());
    if (rc == RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (const auto* res = rd_kafka_event_topic_partition_list(ev.get())) {
        // One partition's error fails the whole round, so every mark in it stays dirty and is sent
        // again.
        for (int i = 0; i < res->cnt && rc == RD_KAFKA_RESP_ERR_NO_ERROR; ++i)
          rc = res->elems[i].err;
      }
    }
    if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) return internal::kafkaError(rc, context);

    for (auto& p : pending) {
      base::MutexLock sl(p.state->mu);
      // Example: offset 41 is copied at version 1 and 42 is marked (version 2) while the request
      // runs. The versions differ, so the state stays dirty and 42 goes out in the next round.
      if (p.state->version == p.version) p.state->dirty = false;
    }
    return {};
  }();
  const metrics::Metrics& m = metrics::Get();
  (err ? m.offsetCommitFailures : m.offsetCommits).Add();
  return err;
}

Error RdKafkaOffsetManager::Close() {
  if (closed_) return {};
  closed_ = true;
  committer_.request_stop();
  // After the join no other thread uses the handle or commits, so an older round cannot land after
  // the final one.
  if (committer_.joinable()) committer_.join();
  // Marks made from here on have no effect; what was marked before is committed now.
  {
    base::MutexLock lock(mu_);
    for (auto& st : partitions_) {
      base::MutexLock sl(st->mu);
      st->closed = true;
    }
  }
  Error err = commitMarked();
  // Released even when the last commit failed; those marks are not tried again.
  handle_.reset();
  return err;
}

void RdKafkaPartitionOffsetManager::MarkOffset(int64_t offset, const std::string& metadata) {
  base::MutexLock lock(state_->mu);
  if (state_->closed) return;
  // The offset is committed exactly as given, with nothing added, and a lower one replaces a
  // higher one.
  state_->offset = offset;
  state_->metadata = metadata;
  ++state_->version;
  state_->dirty = true;
}

void RdKafkaPartitionOffsetManager::Close() {
  base::MutexLock lock(state_->mu);
  // Only later marks are refused; one already made stays dirty and is still committed.
  state_->closed = true;
}

}  // namespace stelvar::kafka

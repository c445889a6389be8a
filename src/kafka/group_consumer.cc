/*
 * Runs one consumer group member on librdkafka: New builds the handle, and the member then reads
 * either through Subscribe, where the group hands out partitions, or through Assign, where the
 * caller names one. Poll drives everything: it hands out records and, while waiting, lets
 * librdkafka call back into onRebalance, which asks the listener and changes the assignment.
 * Errors met in that callback travel through pendingErr_ to the next Poll or to Close. Poll,
 * Pause, Resume and Seek share paused_ and resumeAt_, which onRebalance and Assign clean up. After
 * Close the other calls answer that the member is closed.
 */
#include "src/kafka/group_consumer.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "src/log/log.h"

namespace stelvar::kafka {

namespace {

struct ErrorDeleter {
  void operator()(rd_kafka_error_t* e) const { rd_kafka_error_destroy(e); }
};
using ErrorPtr = std::unique_ptr<rd_kafka_error_t, ErrorDeleter>;

// Besides naming partitions, the list carries results back: librdkafka writes an error into each
// entry, which listError reads after a pause or resume.
ListPtr listOf(std::span<const TopicPartition> partitions) {
  ListPtr list(rd_kafka_topic_partition_list_new(static_cast<int>(partitions.size())));
  for (const auto& tp : partitions) {
    rd_kafka_topic_partition_list_add(list.get(), tp.topic.c_str(), tp.partition);
  }
  return list;
}

// Copies the names out, so the result does not depend on the list's lifetime. A null list gives an
// empty vector, as the loop tests the pointer before it reads cnt.
std::vector<TopicPartition> partitionsOf(const rd_kafka_topic_partition_list_t* list) {
  std::vector<TopicPartition> out;
  for (int i = 0; list != nullptr && i < list->cnt; ++i) {
    out.push_back({list->elems[i].topic, list->elems[i].partition});
  }
  return out;
}

// Asks for one topic's metadata on a handle, so that it knows the topic's partitions and their
// leaders now. A handle that has not met a topic learns them only at its next scan of unknown
// topics, up to a second later, and does not fetch from a partition assigned by hand until
// then. Waiting longer than that second would gain nothing; a failure costs only that second.
void learnTopic(rd_kafka_t* rk, const std::string& topic) {
  constexpr int kWaitMs = 1000;
  std::unique_ptr<rd_kafka_topic_t, decltype(&rd_kafka_topic_destroy)> rkt(
      rd_kafka_topic_new(rk, topic.c_str(), nullptr), &rd_kafka_topic_destroy);
  if (!rkt) return;
  const struct rd_kafka_metadata* md = nullptr;
  // The 0 asks for this topic only, not for all of them. The answer itself is not read: the handle
  // updates its own view of the topic when it arrives, so the copy is freed at once, and it exists
  // only on success.
  if (rd_kafka_metadata(rk, 0, rkt.get(), &md, kWaitMs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_metadata_destroy(md);
  }
}

// The first per-partition error of a list librdkafka filled in.
Error listError(const rd_kafka_topic_partition_list_t* list, std::string_view what) {
  for (int i = 0; i < list->cnt; ++i) {
    const rd_kafka_topic_partition_t& e = list->elems[i];
    if (e.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return internal::kafkaError(e.err, fmt::format("{} {}/{}", what, e.topic, e.partition));
    }
  }
  return {};
}

// An rd_kafka_error_t as our error; takes ownership.
Error fromError(rd_kafka_error_t* e, std::string_view what) {
  // librdkafka returns null for success here. Otherwise the error is owned before it is read, and
  // the code and text are copied into ours before it is freed.
  if (e == nullptr) return {};
  ErrorPtr owned(e);
  return base::Platform(std::string(kLibrary), rd_kafka_error_code(e),
                        fmt::format("{}: {}", what, rd_kafka_error_string(e)));
}

Error closedError(std::string_view what) {
  return internal::kafkaError(RD_KAFKA_RESP_ERR__DESTROY, what);
}

// librdkafka knows only C functions, so this leads back to the member through the opaque pointer
// that New set. The member must therefore stay at one address for as long as its handle lives.
void rebalanceCallback(rd_kafka_t*, rd_kafka_resp_err_t err,
                       rd_kafka_topic_partition_list_t* partitions, void* opaque) {
  static_cast<RdKafkaGroupConsumer*>(opaque)->onRebalance(err, partitions);
}

}  // namespace

// The member is created before its handle because the handle's configuration needs the member's
// address. If making the handle fails, the member is destroyed without one, which Close accepts.
GroupConsumerResult RdKafkaGroupConsumer::New(const RdKafkaClient& client,
                                              const GroupConfig& config) {
  if (config.group.empty()) {
    return {nullptr,
            internal::kafkaError(RD_KAFKA_RESP_ERR__INVALID_ARG, "group consumer: no group")};
  }
  auto member =
      std::make_unique<RdKafkaGroupConsumer>(Tag{}, config.group, client.config().metadataWait);
  // librdkafka takes its settings as strings, here counts of milliseconds. A session of 10 s gives
  // "10000" and a heartbeat of 10000 / 3 = "3333"; the lower bound of 1 keeps a session under 3 ms
  // from giving "0".
  auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()); };
  internal::HandleOptions options;
  options.settings = {
      {"partition.assignment.strategy", "cooperative-sticky"},
      // A partition the group never committed starts at its oldest record: nothing is skipped.
      // Reported instead, the caller decides where the partition goes on.
      {"auto.offset.reset", config.reportOutOfRange ? "error" : "earliest"},
      {"session.timeout.ms", ms(config.sessionTimeout)},
      // librdkafka wants heartbeats well inside the session (its default, 3 s, is too slow for
      // a session of 6 s or less).
      {"heartbeat.interval.ms",
       ms(std::max(config.sessionTimeout / 3, std::chrono::milliseconds(1)))},
      {"max.poll.interval.ms", ms(config.maxPollInterval)},
      {"topic.metadata.refresh.interval.ms", ms(config.metadataRefresh)},
  };
  // Moving the unique_ptr out at the end moves only the pointer, not the object, so this address
  // stays valid for the callback.
  RdKafkaGroupConsumer* self = member.get();
  options.configure = [self](rd_kafka_conf_t* conf) {
    rd_kafka_conf_set_opaque(conf, self);
    rd_kafka_conf_set_rebalance_cb(conf, &rebalanceCallback);
  };
  auto made = internal::newHandle(client.config(), config.group, nullptr, options);
  if (made.err) return {nullptr, made.err};
  // Everything (rebalances included) is served from the consumer queue.
  rd_kafka_poll_set_consumer(made.rk.get());
  member->handle_ = std::move(made.rk);
  {
    // No other thread can have the member yet; the lock is taken because queue_ is declared as
    // guarded by wakeMu_.
    base::MutexLock lock(member->wakeMu_);
    member->queue_.reset(rd_kafka_queue_get_consumer(member->handle_.get()));
  }
  return {std::move(member), {}};
}

RdKafkaGroupConsumer::RdKafkaGroupConsumer(Tag, std::string group,
                                           std::chrono::milliseconds requestWait)
    : group_(std::move(group)), requestWait_(requestWait) {}

// A destructor has nobody to report a failed leave to.
RdKafkaGroupConsumer::~RdKafkaGroupConsumer() { (void)Close(); }

// Only a pointer to the listener is kept, so it must outlive Close, which may still call
// OnRevoked. It is set before subscribing so that the first rebalance finds it, and from then on
// Assign refuses.
Error RdKafkaGroupConsumer::Subscribe(const std::string& topic, GroupListener& listener) {
  if (closed_ || !handle_) return closedError("subscribe");
  listener_ = &listener;
  ListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t rc = rd_kafka_subscribe(handle_.get(), list.get());
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return internal::kafkaError(rc, fmt::format("subscribe {} to {}", group_, topic));
  }
  return {};
}

// rd_kafka_assign replaces the whole assignment, so the member reads just this partition
// afterwards. With offsets 0 to 4 in the partition, Assign at 2 yields 2, 3 and 4.
Error RdKafkaGroupConsumer::Assign(const TopicPartition& tp, int64_t offset) {
  if (closed_ || !handle_) return closedError("assign");
  if (listener_ != nullptr) {
    return internal::kafkaError(RD_KAFKA_RESP_ERR__STATE, "assign after subscribe");
  }
  const std::string what = fmt::format("assign {}/{} at {}", tp.topic, tp.partition, offset);
  // Clearing first makes a second Assign of the same partition start fetching over, also after
  // an offset out of range stopped it.
  if (rd_kafka_resp_err_t rc = rd_kafka_assign(handle_.get(), nullptr);
      rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return internal::kafkaError(rc, what);
  }
  // A leftover resumeAt_ entry would make a later Resume seek away from the offset given here.
  forget(tp);
  learnTopic(handle_.get(), tp.topic);
  ListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), tp.topic.c_str(), tp.partition)->offset = offset;
  if (rd_kafka_resp_err_t rc = rd_kafka_assign(handle_.get(), list.get());
      rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return internal::kafkaError(rc, what);
  }
  return {};
}

// With a rebalance callback registered, librdkafka leaves changing the assignment to the
// application, so each path must end in an assign or unassign call, even after an error.
void RdKafkaGroupConsumer::onRebalance(int code, rd_kafka_topic_partition_list_t* partitions) {
  rd_kafka_t* rk = handle_.get();
  // The incremental calls are valid only under the cooperative protocol and name just the
  // partitions that change. Under the other one, the whole assignment is set or cleared.
  const bool cooperative = std::strcmp(rd_kafka_rebalance_protocol(rk), "COOPERATIVE") == 0;
  const auto err = static_cast<rd_kafka_resp_err_t>(code);
  const std::vector<TopicPartition> tps = partitionsOf(partitions);
  Error failed;
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    std::vector<int64_t> offsets;
    if (listener_ != nullptr) offsets = listener_->OnAssigned(tps);
    // Offsets match partitions by index, and a short answer is filled up with the stored offset.
    // For two partitions and an answer of {7}, the first starts at 7 and the second where the
    // group last committed.
    for (int i = 0; i < partitions->cnt; ++i) {
      const int64_t o = static_cast<size_t>(i) < offsets.size() ? offsets[i] : kOffsetStored;
      partitions->elems[i].offset = o == kOffsetStored ? RD_KAFKA_OFFSET_STORED : o;
    }
    if (cooperative) {
      failed = fromError(rd_kafka_incremental_assign(rk, partitions), "assign partitions");
    } else {
      rd_kafka_resp_err_t rc = rd_kafka_assign(rk, partitions);
      if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) failed = internal::kafkaError(rc, "assign partitions");
    }
  } else {
    if (err == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS) {
      if (listener_ != nullptr && !tps.empty()) {
        // The listener is told before the partitions are unassigned, while it can still commit its
        // position. If the assignment is already lost, another member may own them, and the flag
        // tells the listener so.
        listener_->OnRevoked(tps, rd_kafka_assignment_lost(rk) != 0);
      }
    } else {
      // Any other code means the assignment can't be trusted: give it all up.
      failed = internal::kafkaError(err, "rebalance");
      if (listener_ != nullptr) listener_->OnRevoked(tps, true);
    }
    // If a partition comes back later, it must not be treated as still paused, nor be sought back
    // to an old offset.
    for (const auto& tp : tps) forget(tp);
    if (cooperative) {
      if (Error e = fromError(rd_kafka_incremental_unassign(rk, partitions), "unassign partitions");
          e && !failed) {
        failed = e;
      }
    } else {
      rd_kafka_resp_err_t rc = rd_kafka_assign(rk, nullptr);
      if (rc != RD_KAFKA_RESP_ERR_NO_ERROR && !failed) {
        failed = internal::kafkaError(rc, "unassign partitions");
      }
    }
  }
  if (failed) {
    log::Warnf("Rebalance of consumer group %v failed: %v", group_, failed);
    // The callback has no way to return an error, so it is parked here. The first one is kept, as
    // later ones are often only its consequences.
    if (!pendingErr_) pendingErr_ = failed;
  }
}

void RdKafkaGroupConsumer::forget(const TopicPartition& tp) {
  paused_.erase(tp);
  resumeAt_.erase(tp);
}

PollResult RdKafkaGroupConsumer::Poll(std::chrono::milliseconds timeout) {
  PollResult out;
  if (closed_ || !handle_) {
    out.kind = PollResult::Kind::kClosed;
    return out;
  }
  // One deadline covers the whole call, so end-of-partition events and dropped records do not
  // restart the wait.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pendingErr_) {
      out.kind = PollResult::Kind::kError;
      out.err = std::move(pendingErr_);
      pendingErr_ = {};
      return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // A deadline already passed is clamped to 0, which still serves what is queued without
    // waiting; a negative value would mean waiting without limit.
    rd_kafka_message_t* m =
        rd_kafka_consumer_poll(handle_.get(), static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (m == nullptr) {
      // A rebalance served inside the call above may have failed; going round again reports it now
      // instead of at the next Poll.
      if (pendingErr_) continue;
      return out;
    }
    std::unique_ptr<rd_kafka_message_t, decltype(&rd_kafka_message_destroy)> msg(
        m, &rd_kafka_message_destroy);
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      if (std::chrono::steady_clock::now() >= end) return out;
      continue;
    }
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      out.kind = PollResult::Kind::kError;
      out.errOffset = m->offset;
      out.errPartition = m->partition;
      out.err = base::Platform(
          std::string(kLibrary), m->err,
          fmt::format("{}: {}", rd_kafka_err2str(m->err), rd_kafka_message_errstr(m)));
      return out;
    }
    TopicPartition tp{m->rkt != nullptr ? rd_kafka_topic_name(m->rkt) : "", m->partition};
    if (paused_.contains(tp)) {
      // Fetched before the pause: handing it out now could let it overtake what the caller
      // still holds of the partition. Resume seeks back to the first one dropped.
      resumeAt_.try_emplace(tp, m->offset);
      ++droppedWhilePaused_;
      if (std::chrono::steady_clock::now() >= end) return out;
      continue;
    }
    out.kind = PollResult::Kind::kRecord;
    // Keys and values are bytes with a length and may contain zeros. A null one leaves the field
    // empty.
    if (m->key != nullptr) out.record.key.assign(static_cast<const char*>(m->key), m->key_len);
    if (m->payload != nullptr) {
      out.record.value.assign(static_cast<const char*>(m->payload), m->len);
    }
    out.record.topic = std::move(tp.topic);
    out.record.partition = m->partition;
    out.record.offset = m->offset;
    return out;
  }
}

Error RdKafkaGroupConsumer::Pause(std::span<const TopicPartition> partitions) {
  if (closed_ || !handle_) return closedError("pause");
  ListPtr list = listOf(partitions);
  rd_kafka_resp_err_t rc = rd_kafka_pause_partitions(handle_.get(), list.get());
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) return internal::kafkaError(rc, "pause");
  if (Error e = listError(list.get(), "pause")) return e;
  // Marked only once librdkafka has accepted the pause, as Poll drops the records of partitions in
  // this set.
  paused_.insert(partitions.begin(), partitions.end());
  return {};
}

Error RdKafkaGroupConsumer::Resume(std::span<const TopicPartition> partitions) {
  if (closed_ || !handle_) return closedError("resume");
  // Back to the first record dropped while paused, before fetching starts again.
  for (const auto& tp : partitions) {
    auto it = resumeAt_.find(tp);
    if (it == resumeAt_.end()) continue;
    if (Error e = seekLocked(tp, it->second)) return e;
    // Erased only after its seek succeeded, so a Resume repeated after an error still seeks the
    // partitions that are left.
    resumeAt_.erase(it);
  }
  ListPtr list = listOf(partitions);
  rd_kafka_resp_err_t rc = rd_kafka_resume_partitions(handle_.get(), list.get());
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) return internal::kafkaError(rc, "resume");
  if (Error e = listError(list.get(), "resume")) return e;
  // Comes last: if resuming fails, the partitions still count as paused and Poll keeps holding
  // their records back.
  for (const auto& tp : partitions) paused_.erase(tp);
  return {};
}

// Waits up to requestWait_ for the seek. The call can fail as a whole or for the one partition, so
// both results are checked. The callers look after resumeAt_.
Error RdKafkaGroupConsumer::seekLocked(const TopicPartition& tp, int64_t offset) {
  ListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), tp.topic.c_str(), tp.partition)->offset = offset;
  const std::string what = fmt::format("seek {}/{} to {}", tp.topic, tp.partition, offset);
  if (Error e = fromError(rd_kafka_seek_partitions(handle_.get(), list.get(),
                                                   static_cast<int>(requestWait_.count())),
                          what)) {
    return e;
  }
  const rd_kafka_resp_err_t rc = list->elems[0].err;
  return rc == RD_KAFKA_RESP_ERR_NO_ERROR ? Error() : internal::kafkaError(rc, what);
}

Error RdKafkaGroupConsumer::Seek(const TopicPartition& tp, int64_t offset) {
  if (closed_ || !handle_) return closedError("seek");
  if (Error e = seekLocked(tp, offset)) return e;
  // What was dropped while paused lies before or after `offset`; either way the seek decides.
  resumeAt_.erase(tp);
  return {};
}

// `next` is the offset to read next, not the last one read: after consuming 0 to 2, commit 3.
Error RdKafkaGroupConsumer::Commit(const TopicPartition& tp, int64_t next,
                                   const std::string& metadata) {
  if (closed_ || !handle_) return closedError("commit");
  ListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_t* e =
      rd_kafka_topic_partition_list_add(list.get(), tp.topic.c_str(), tp.partition);
  e->offset = next;
  // librdkafka frees the list's metadata with the list: give it a copy of its own.
  if (!metadata.empty()) {
    e->metadata = rd_kafka_mem_malloc(handle_.get(), metadata.size());
    std::memcpy(e->metadata, metadata.data(), metadata.size());
    e->metadata_size = metadata.size();
  }
  const std::string what = fmt::format("commit {}/{} at {}", tp.topic, tp.partition, next);
  // The 0 makes the commit synchronous, so the broker's answer is in the list's entry when the
  // call returns.
  rd_kafka_resp_err_t rc = rd_kafka_commit(handle_.get(), list.get(), 0);
  if (rc == RD_KAFKA_RESP_ERR_NO_ERROR) rc = list->elems[0].err;
  return rc == RD_KAFKA_RESP_ERR_NO_ERROR ? Error() : internal::kafkaError(rc, what);
}

CommittedOffset RdKafkaGroupConsumer::Committed(const TopicPartition& tp) {
  CommittedOffset out;
  if (closed_ || !handle_) {
    out.err = closedError("fetch the committed offset");
    return out;
  }
  ListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), tp.topic.c_str(), tp.partition);
  rd_kafka_resp_err_t rc =
      rd_kafka_committed(handle_.get(), list.get(), static_cast<int>(requestWait_.count()));
  const rd_kafka_topic_partition_t& p = list->elems[0];
  if (rc == RD_KAFKA_RESP_ERR_NO_ERROR) rc = p.err;
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
    out.err =
        internal::kafkaError(rc, fmt::format("fetch the committed offset of {}/{} in group {}",
                                             tp.topic, tp.partition, group_));
    return out;
  }
  // out.next keeps its default here, so a group without a commit is no error.
  if (p.offset == RD_KAFKA_OFFSET_INVALID) return out;  // nothing committed
  out.next = p.offset;
  if (p.metadata != nullptr) {
    out.metadata.assign(static_cast<const char*>(p.metadata), p.metadata_size);
  }
  return out;
}

// Answers from what the handle has cached from its fetches, without asking the broker. Until
// something was fetched the cached value is negative, which becomes -1, as does an error.
int64_t RdKafkaGroupConsumer::HighWatermark(const TopicPartition& tp) {
  if (closed_ || !handle_) return -1;
  int64_t low = 0, high = 0;
  if (rd_kafka_get_watermark_offsets(handle_.get(), tp.topic.c_str(), tp.partition, &low, &high) !=
          RD_KAFKA_RESP_ERR_NO_ERROR ||
      high < 0) {
    return -1;
  }
  return high;
}

// The yield makes a waiting rd_kafka_consumer_poll return null, so Poll returns without a record.
// The lock keeps Close from releasing the queue during the call; after Close this does nothing.
void RdKafkaGroupConsumer::Wake() {
  base::MutexLock lock(wakeMu_);
  if (queue_) rd_kafka_queue_yield(queue_.get());
}

Error RdKafkaGroupConsumer::Close() {
  if (closed_) return {};
  if (!handle_) {
    closed_ = true;
    return {};
  }
  // Leaves the group; what is still assigned is revoked first, through the rebalance callback
  // (the listener may still commit from OnRevoked).
  Error err;
  rd_kafka_resp_err_t rc = rd_kafka_consumer_close(handle_.get());
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
    err = internal::kafkaError(rc, fmt::format("leave group {}", group_));
  }
  // Set only after the leave, because Commit refuses once closed_ is true and the listener may
  // commit during it.
  closed_ = true;
  {
    // The queue reference has to go before the handle it belongs to is destroyed.
    base::MutexLock lock(wakeMu_);
    queue_.reset();
  }
  handle_.reset();
  paused_.clear();
  resumeAt_.clear();
  // Poll answers only kClosed from now on, so an unreported rebalance error has its last chance
  // here; a failed leave takes precedence.
  if (!err && pendingErr_) err = pendingErr_;
  return err;
}

}  // namespace stelvar::kafka

#include "src/consumer/group.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <utility>

#include "src/base/trace.h"
#include "src/config/kafka_setup.h"
#include "src/consumer/undeliverable.h"
#include "src/kafka/client.h"
#include "src/log/log.h"
#include "src/metrics/metrics.h"
#include "src/metrics/readiness.h"

namespace stelvar::consumer {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollWait = 200ms;
// How long a batch may take before the member pauses its partitions and polls beside it.
constexpr auto kHandOverWait = 100ms;
// The most of the next batch (keys and values) gathered and decoded while a batch is written:
// more than a batch of ordinary records holds, little beside the records up to the client's
// size limit, which wait their turn undecoded.
constexpr size_t kAheadBytes = 2 << 20;
// The group's offsets are committed at most this often while records flow (and always when a
// partition goes and at the end).
constexpr auto kCommitEvery = 1s;

}  // namespace

namespace internal {

kafka::GroupConfig ServiceGroupConfig(const std::string& group) {
  kafka::GroupConfig c;
  c.group = group;
  // A standby takes over within this of the active member's death; short enough for that, long
  // enough that a busy host's scheduling or a broker's leader move does not cost a rebalance.
  c.sessionTimeout = 15s;
  // A database wait longer than this makes the member leave the group; it keeps polling while it
  // waits, so this only bounds a stuck consumption thread.
  c.maxPollInterval = 300s;
  // An added partition is read within this.
  c.metadataRefresh = 30s;
  // Tests and small sites may shorten (or lengthen) the session.
  if (const char* ms = std::getenv("STELVAR_GROUP_SESSION_TIMEOUT_MS"); ms != nullptr) {
    const long long v = std::atoll(ms);
    if (v >= 1000 && v <= 3600000) c.sessionTimeout = std::chrono::milliseconds(v);
  }
  return c;
}

}  // namespace internal

GroupConsumerResult NewGroupConsumer(const std::string& topic, kafka::GroupConfig config,
                                     GroupStore store, const config::KafkaSetup& setup) {
  static kafka::RdKafkaConnector connector;
  return NewGroupConsumer(topic, std::move(config), std::move(store), connector, setup);
}

GroupConsumerResult NewGroupConsumer(const std::string& topic, kafka::GroupConfig config,
                                     GroupStore store, kafka::Connector& connector,
                                     const config::KafkaSetup& setup) {
  auto c = std::make_unique<GroupConsumer>(topic, std::move(config), std::move(store));
  c->metadataWait_ = setup.metadataWait;
  kafka::ClientResult client = config::ConnectKafka(topic, connector, setup);
  if (client.err) return {std::move(c), client.err};
  c->client_ = std::move(client.client);
  kafka::GroupConsumerResult member = c->client_->NewGroupConsumer(c->config_);
  if (member.err) {
    log::Errorf("Error while joining the consumer group %v, %v\n", c->config_.group, member.err);
    return {std::move(c), member.err};
  }
  c->member_ = std::move(member.consumer);
  return {std::move(c), {}};
}

GroupConsumerResult NewPartitionConsumer(const std::string& topic, const std::string& group,
                                         GroupStore store, const config::KafkaSetup& setup) {
  static kafka::RdKafkaConnector connector;
  return NewPartitionConsumer(topic, group, std::move(store), connector, setup);
}

GroupConsumerResult NewPartitionConsumer(const std::string& topic, const std::string& group,
                                         GroupStore store, kafka::Connector& connector,
                                         const config::KafkaSetup& setup) {
  // An offset out of range is reported, so that the start rule decides where to go on.
  kafka::GroupConfig config{.group = group, .reportOutOfRange = true};
  auto c = std::make_unique<GroupConsumer>(topic, config, std::move(store), /*byHand=*/true);
  c->metadataWait_ = setup.metadataWait;
  kafka::ClientResult client = config::ConnectKafka(topic, connector, setup);
  if (client.err) return {std::move(c), client.err};
  c->client_ = std::move(client.client);
  auto fail = [&c](Error err) -> GroupConsumerResult {
    log::Errorf("Error while initializing new Kafka consumer with custom options, %v\n", err);
    return {std::move(c), std::move(err)};
  };
  kafka::GroupConsumerResult member = c->client_->NewGroupConsumer(config);
  if (member.err) {
    log::Errorf("Error while initializing offset manager , %v\n", member.err);
    return fail(member.err);
  }
  c->member_ = std::move(member.consumer);
  const kafka::CommittedOffset committed = c->member_->Committed({topic, 0});
  if (committed.err) {
    log::Errorf("Error while initializing partition offset manager for topic %v, %v\n", topic,
                committed.err);
    return fail(committed.err);
  }
  c->start_ = committed.next;
  log::Debugf("Next offset to consume %v: %v\n", committed.metadata, committed.next);
  if (c->store_.read) {
    const KeptPosition kept = c->store_.read(0);
    if (kept.err) {
      log::Errorf("Error while reading the stored position of topic %v, %v\n", topic, kept.err);
      return fail(kept.err);
    }
    if (kept.found) {
      log::Infof(
          "Starting topic %v at the position stored with the rows, %v (the group's offset is "
          "%v)\n",
          topic, kept.next, committed.next);
      c->start_ = kept.next;
    }
  }
  return {std::move(c), {}};
}

GroupConsumer::GroupConsumer(std::string topic, kafka::GroupConfig config, GroupStore store,
                             bool byHand)
    : topic_(std::move(topic)),
      config_(std::move(config)),
      store_(std::move(store)),
      byHand_(byHand),
      watch_(topic_,
             PartitionWatch::Cluster{
                 [this](int32_t partition, std::chrono::milliseconds timeout) {
                   return client_->QueryWatermarks(topic_, partition, timeout);
                 },
                 [this](std::chrono::milliseconds timeout) { return client_->Reach(timeout); }},
             metrics::Ready()) {}

GroupConsumer::~GroupConsumer() {
  watch_.Stop();
  stop_.request_stop();
  if (member_) member_->Wake();
  if (thread_.joinable()) thread_.join();
}

std::vector<int32_t> GroupConsumer::Assigned() const {
  base::MutexLock lock(mu_);
  return assigned_;
}

kafka::GroupMembersResult GroupConsumer::GroupMembers() const {
  return client_->GroupMembers(config_.group, 10s);
}

Error GroupConsumer::Handle(MessageHandler handler) {
  if (!handler) return base::Const(std::string(kEmptyMessageHandler));
  return HandleBatches(
      [h = std::move(handler)](std::span<const events::Message> batch) { return h(batch[0]); },
      BatchLimits{.records = 1});
}

int64_t GroupConsumer::startOffset(int64_t o, int64_t low, int64_t high) const {
  const int64_t start = internal::clampOffset(o, low, high);
  if (o >= 0 && o < low) {
    log::Errorf(
        "%v offsets of topic %v were deleted before they were read (%v to %v); going on "
        "from the oldest record kept, %v\n",
        low - o, topic_, o, low - 1, low);
  }
  return start;
}

Error GroupConsumer::assignByHand() {
  // The start offset is brought into the partition here, and the newest (and oldest) position
  // fixed, so that records written after HandleBatches returned are never skipped while
  // librdkafka looks the end up.
  const kafka::Watermarks w = client_->QueryWatermarks(topic_, 0, metadataWait_);
  if (w.err) return w.err;
  const int64_t first = internal::absoluteOffset(startOffset(start_, w.low, w.high), w.low, w.high);
  if (Error err = member_->Assign({topic_, 0}, first)) return err;
  // Nothing is committed before a record is handled.
  partitions_[0] = PartitionState{.next = first, .committed = first, .announced = true};
  watch_.Add(0, first);
  watch_.Progress(0, first, w.high);
  log::Infof("Consuming topic %v partition %v from offset %v\n", topic_, 0, first);
  return {};
}

void GroupConsumer::restartOutOfRange(int64_t refused) {
  const kafka::Watermarks w = client_->QueryWatermarks(topic_, 0, 10s);
  if (w.err) {
    log::Errorf("Partition consumer error in topic %v, %v\n", topic_, w.err);
    return;
  }
  const int64_t at = internal::absoluteOffset(startOffset(refused, w.low, w.high), w.low, w.high);
  std::erase_if(taken_, [](const kafka::Record& rec) { return rec.partition == 0; });
  if (Error err = member_->Assign({topic_, 0}, at)) {
    log::Errorf("Partition consumer error in topic %v, %v\n", topic_, err);
    return;
  }
  if (auto it = partitions_.find(0); it != partitions_.end()) it->second.next = at;
}

Error GroupConsumer::HandleBatches(BatchHandler handler, BatchLimits limits,
                                   BatchPreparer prepare) {
  if (!handler) return base::Const(std::string(kEmptyMessageHandler));
  if (!member_) return base::Text("the consumer was not built");
  limits.records = std::max<size_t>(limits.records, 1);
  prepare_ = std::move(prepare);
  if (byHand_) {
    if (Error err = assignByHand()) return err;
  } else {
    if (Error err = member_->Subscribe(topic_, *this)) {
      log::Errorf("Error while joining the consumer group %v, %v\n", config_.group, err);
      return err;
    }
    log::Infof("Joined the consumer group %v for topic %v\n", config_.group, topic_);
  }
  publishAssignment();
  watch_.Start();
  thread_ = std::jthread(
      [this, h = std::move(handler), limits, token = stop_.get_token()] { run(h, limits, token); });
  return {};
}

void GroupConsumer::run(BatchHandler handler, BatchLimits limits, std::stop_token stop) {
  const bool ended = consume(handler, limits, stop);
  // The batch in hand was settled by consume; what is handled is committed, then the group is
  // left (the listener gets the last revocation inside Close).
  commit(/*force=*/true);
  if (Error err = member_->Close()) {
    log::Errorf("Error while leaving the consumer group %v, %v\n", config_.group, err);
  }
  if (ended && !closing_.load()) {
    log::Errorf("Consumption of topic %v ended while the service was not stopping\n", topic_);
    if (ended_) ended_();
  }
}

kafka::PollResult GroupConsumer::next(std::chrono::milliseconds timeout) {
  if (!taken_.empty()) {
    kafka::PollResult r;
    r.kind = kafka::PollResult::Kind::kRecord;
    r.record = std::move(taken_.front());
    taken_.pop_front();
    return r;
  }
  return member_->Poll(timeout);
}

kafka::PollResult GroupConsumer::gather(Gathered& g, size_t cap, size_t maxBytes,
                                        std::chrono::milliseconds wait, bool fit) {
  kafka::PollResult r = next(wait);
  while (r.kind == kafka::PollResult::Kind::kRecord) {
    if (!partitions_.contains(r.record.partition)) {
      // Fetched before its partition went to another member.
      r = next(0ms);
      continue;
    }
    if (g.partition >= 0 && r.record.partition != g.partition) {
      // Another partition's record starts the next batch.
      taken_.push_front(std::move(r.record));
      r.kind = kafka::PollResult::Kind::kNone;
      break;
    }
    const size_t bytes = r.record.key.size() + r.record.value.size();
    if (fit && g.bytes + bytes > maxBytes) {
      taken_.push_front(std::move(r.record));
      r.kind = kafka::PollResult::Kind::kNone;
      g.full = true;
      break;
    }
    g.partition = r.record.partition;
    g.bytes += bytes;
    g.records.push_back(internal::toMessage(std::move(r.record)));
    if (g.records.size() >= cap || g.bytes >= maxBytes) {
      r.kind = kafka::PollResult::Kind::kNone;
      g.full = true;
      break;
    }
    r = next(0ms);
  }
  return r;
}

bool GroupConsumer::consume(const BatchHandler& handler, const BatchLimits& limits,
                            const std::stop_token& stop) {
  Gathered batch;
  const size_t first = std::clamp<size_t>(limits.first, 1, limits.records);
  size_t cap = first;
  const metrics::Metrics& m = metrics::Get();
  while (!stop.stop_requested()) {
    kafka::PollResult r;
    if (!ahead_.records.empty() || aheadEnd_.kind != kafka::PollResult::Kind::kNone) {
      // Gathered while the worker handled the last batch.
      std::swap(batch, ahead_);
      ahead_.clear();
      r = std::exchange(aheadEnd_, kafka::PollResult{});
    } else {
      r = gather(batch, cap, limits.bytes, kPollWait);
    }
    // A rebalance while the batch was gathered may have taken its partition.
    if (!batch.records.empty() && !partitions_.contains(batch.partition)) {
      if (prepare_) prepare_({});
      batch.clear();
    }
    if (!batch.records.empty()) {
      const int32_t partition = batch.partition;
      if (PartitionState& state = partitions_[partition]; !state.announced) {
        state.announced = true;
        log::Infof("Consuming topic %v partition %v from offset %v\n", topic_, partition,
                   batch.records.front().Offset);
      }
      cap = std::clamp(batch.records.size() * 2, first, limits.records);
      m.recordsConsumed.Add(static_cast<double>(batch.records.size()));
      m.batchRecords.Observe(static_cast<double>(batch.records.size()));
      // An error or the end of the stream is acted on before anything further is read.
      const bool ahead = r.kind == kafka::PollResult::Kind::kNone;
      (void)handOver(handler, batch.records, ahead ? cap : 0, limits.bytes);
      report(partition);
      batch.clear();
    }
    commit(/*force=*/false);
    if (r.kind == kafka::PollResult::Kind::kNone) {
      for (const auto& [p, state] : partitions_) report(p);
    }
    switch (r.kind) {
      case kafka::PollResult::Kind::kNone:
      case kafka::PollResult::Kind::kRecord:
        break;
      case kafka::PollResult::Kind::kClosed:
        log::Errorf("Partition consumer message channel closed.\n");
        return true;
      case kafka::PollResult::Kind::kError:
        if (kafka::IsUndeliverable(base::PlatformNumber(r.err, kafka::kLibrary)) &&
            r.errOffset >= 0 && r.errPartition >= 0) {
          skipUndeliverable(handler, r, stop);
          break;
        }
        log::Errorf("Partition consumer error in topic %v, %v\n", topic_, r.err);
        if (byHand_ && base::PlatformNumber(r.err, kafka::kLibrary) == kafka::kErrAutoOffsetReset) {
          // librdkafka stops fetching the partition after this error: apply the start rule to
          // the refused offset and go on from there, so consumption never stalls silently.
          restartOutOfRange(r.errOffset);
        }
        break;
    }
  }
  // Close ended the stream.
  log::Errorf("Partition consumer message channel closed.\n");
  return false;
}

void GroupConsumer::skipUndeliverable(const BatchHandler& handler, const kafka::PollResult& r,
                                      const std::stop_token& stop) {
  const int32_t p = r.errPartition;
  const int64_t first = r.errOffset;
  auto it = partitions_.find(p);
  // Not this member's any more, or met again after the position moved past it.
  if (it == partitions_.end() || (it->second.next >= 0 && first < it->second.next)) return;
  log::Warnf(
      "The Kafka client cannot deliver offset %v of topic %v partition %v (%v); finding where "
      "its batch ends\n",
      first, topic_, p, r.err);
  const kafka::Watermarks w = client_->QueryWatermarks(topic_, p, 10s);
  if (w.err) {
    log::Errorf("Partition consumer error in topic %v, %v\n", topic_, w.err);
    return;  // the member reports the offset again
  }
  // The search fetches on a member of its own that takes the partition by hand and never joins
  // the group, so the member's fetching of its partitions goes on untouched.
  internal::BatchEnd end;
  {
    kafka::GroupConfig probeConfig = config_;
    probeConfig.reportOutOfRange = true;
    kafka::GroupConsumerResult probe = client_->NewGroupConsumer(probeConfig);
    if (probe.err) {
      log::Errorf("Error while fetching partition %v of topic %v at offset %v, %v\n", p, topic_,
                  first, probe.err);
      return;
    }
    internal::MemberFetch fetch(*probe.consumer, {topic_, p});
    end = internal::FindBatchEnd(fetch, first, w.high, stop);
    if (Error err = probe.consumer->Close()) {
      log::Warnf("Error while stopping the fetch of partition %v of topic %v, %v\n", p, topic_,
                 err);
    }
  }
  if (end.outcome != internal::BatchEnd::Outcome::kFound) {
    if (end.outcome == internal::BatchEnd::Outcome::kUnknown && !stop.stop_requested()) {
      log::Errorf(
          "Could not tell where the batch at offset %v of topic %v partition %v ends (%v "
          "fetches); trying again when the client reports it again\n",
          first, topic_, p, end.probes);
    }
    return;
  }
  const std::vector<events::Message> one{
      internal::UndeliverableMessage(topic_, p, first, end.last, r.err)};
  // On failure handOver reads the partition again from `first`.
  if (handOver(handler, one)) return;
  if (!partitions_.contains(p)) return;
  std::erase_if(taken_, [&](const kafka::Record& rec) {
    return rec.partition == p && rec.offset <= end.last;
  });
  if (Error err = member_->Seek({topic_, p}, end.last + 1)) {
    log::Errorf("Error while reading partition %v of topic %v from offset %v, %v\n", p, topic_,
                end.last + 1, err);
  }
  report(p);
}

Error GroupConsumer::handOver(const BatchHandler& handler, std::span<const events::Message> batch,
                              size_t aheadCap, size_t aheadBytes) {
  const int32_t partition = batch.front().Partition;
  const int64_t firstOffset = batch.front().Offset;
  const int64_t lastOffset = events::LastOffsetOf(batch.back());
  if (store_.forget) {
    for (int32_t p : toForget_) store_.forget(p);
  }
  toForget_.clear();
  std::packaged_task<Error()> task([&handler, batch] { return handler(batch); });
  std::shared_future<Error> result = task.get_future().share();
  inHand_ = partition;
  inHandLast_ = lastOffset;
  inHandResult_ = result;
  worker_.emplace(std::move(task));

  const auto patience = std::chrono::steady_clock::now() + kHandOverWait;
  if (aheadCap > 0) gatherAhead(result, patience, aheadCap, aheadBytes);
  // While the handler waits for the database, the member keeps polling so that the group keeps
  // it; its partitions are paused, and records already fetched wait in taken_.
  if (result.wait_until(patience) != std::future_status::ready) {
    std::vector<kafka::TopicPartition> paused;
    for (const auto& [p, state] : partitions_) paused.push_back({topic_, p});
    if (Error err = member_->Pause(paused)) {
      log::Warnf("Could not pause the partitions of topic %v while the database is busy, %v\n",
                 topic_, err);
    }
    while (result.wait_for(0s) != std::future_status::ready) {
      kafka::PollResult r = member_->Poll(kHandOverWait);
      if (r.kind == kafka::PollResult::Kind::kRecord) {
        taken_.push_back(std::move(r.record));
      } else if (r.kind == kafka::PollResult::Kind::kError) {
        log::Errorf("Partition consumer error in topic %v, %v\n", topic_, r.err);
      } else if (r.kind == kafka::PollResult::Kind::kClosed) {
        result.wait();
      }
    }
    // Those still assigned go on; a revoked one is no longer the member's to resume.
    std::erase_if(paused, [&](const kafka::TopicPartition& tp) {
      return !partitions_.contains(tp.partition);
    });
    if (Error err = member_->Resume(paused)) {
      log::Warnf("Could not resume the partitions of topic %v, %v\n", topic_, err);
    }
  }
  worker_.reset();  // joins: the handler has returned
  inHand_ = -1;
  Error err = result.get();

  auto it = partitions_.find(partition);
  if (it == partitions_.end()) return err;  // revoked meanwhile: OnRevoked settled it
  if (!err) {
    it->second.next = lastOffset + 1;
    return {};
  }
  if (base::Is(err, events::kHandlerStopped)) return err;
  if (store_.fenced && store_.fenced(err)) {
    log::Warnf(
        "Partition %v of topic %v: another member stored past this one's position; the records "
        "at offsets %v to %v are read again\n",
        partition, topic_, firstOffset, lastOffset);
  } else {
    log::Errorf("error in topic %v handler\n", topic_);
  }
  // Nothing of the batch is marked: read it again, so that no record is skipped. What came
  // after it is read again too, so an error the client met there is met again.
  if (ahead_.partition == partition) dropAhead();
  if (aheadEnd_.kind == kafka::PollResult::Kind::kError && aheadEnd_.errPartition == partition) {
    aheadEnd_ = {};
  }
  std::erase_if(taken_, [&](const kafka::Record& rec) { return rec.partition == partition; });
  if (Error seekErr = member_->Seek({topic_, partition}, firstOffset)) {
    log::Errorf("Error while reading partition %v of topic %v again from offset %v, %v\n",
                partition, topic_, firstOffset, seekErr);
  }
  it->second.next = firstOffset;
  return err;
}

void GroupConsumer::gatherAhead(const std::shared_future<Error>& result,
                                std::chrono::steady_clock::time_point until, size_t cap,
                                size_t maxBytes) {
  // The client usually holds the next records already; when it does not, they are waited for in
  // short polls, so that the worker's end is seen soon.
  constexpr auto kAheadPoll = 1ms;
  if (ahead_.records.empty()) ahead_.full = false;
  while (ahead_.records.empty() && !ahead_.full &&
         aheadEnd_.kind == kafka::PollResult::Kind::kNone &&
         result.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    aheadEnd_ = gather(ahead_, cap, std::min(maxBytes, kAheadBytes), kAheadPoll, /*fit=*/true);
  }
  if (!ahead_.records.empty() && prepare_) prepare_(ahead_.records);
}

void GroupConsumer::dropAhead() {
  if (!ahead_.records.empty() && prepare_) prepare_({});
  ahead_.clear();
}

void GroupConsumer::commit(bool force, std::optional<int32_t> only) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastCommit_ < kCommitEvery) return;
  lastCommit_ = now;
  const metrics::Metrics& m = metrics::Get();
  for (auto& [p, state] : partitions_) {
    if (only && *only != p) continue;
    if (state.next < 0 || state.next == state.committed) continue;
    base::Span span("offset commit");
    if (Error err = member_->Commit({topic_, p}, state.next, std::string(kMarkMetadata))) {
      m.offsetCommitFailures.Add();
      if (!byHand_) {
        log::Warnf(
            "Error while committing offset %v of partition %v of topic %v for the group, %v\n",
            state.next, p, topic_, err);
      } else if (!commitFailing_) {
        // The default mode's line: the first failure of a run, until a commit succeeds.
        log::Errorf("Error while committing the consumed offsets: %v", err);
      }
      commitFailing_ = true;
      continue;
    }
    m.offsetCommits.Add();
    commitFailing_ = false;
    state.committed = state.next;
  }
}

void GroupConsumer::report(int32_t partition) {
  auto it = partitions_.find(partition);
  if (it == partitions_.end()) return;
  watch_.Progress(partition, it->second.next, member_->HighWatermark({topic_, partition}));
}

void GroupConsumer::publishAssignment() {
  std::vector<int32_t> parts;
  for (const auto& [p, state] : partitions_) parts.push_back(p);
  // The ready line names the partitions the group gave; partition 0 by hand is the default mode.
  if (!byHand_) metrics::Ready().SetPartitions(parts);
  base::MutexLock lock(mu_);
  assigned_ = std::move(parts);
}

std::vector<int64_t> GroupConsumer::OnAssigned(std::span<const kafka::TopicPartition> added) {
  std::vector<int64_t> starts;
  std::vector<int32_t> names;
  for (const kafka::TopicPartition& tp : added) {
    // The writer may be storing a batch of another partition on the worker right now: it
    // forgets before the next batch is handed over.
    toForget_.push_back(tp.partition);
    KeptPosition kept;
    if (store_.read) kept = store_.read(tp.partition);
    PartitionState state;
    if (kept.err) {
      // The writer skips what is already stored whatever the start: the group's offset (never
      // past the stored position) is a safe start.
      log::Warnf(
          "Error while reading the stored position of partition %v of topic %v, %v; starting at "
          "the group's committed offset\n",
          tp.partition, topic_, kept.err);
      starts.push_back(kafka::kOffsetStored);
    } else if (kept.found) {
      starts.push_back(kept.next);
      state.next = kept.next;
    } else {
      starts.push_back(kafka::kOffsetStored);
    }
    partitions_[tp.partition] = state;
    watch_.Add(tp.partition, state.next);
    names.push_back(tp.partition);
    if (state.next >= 0) {
      log::Infof("Partition %v of topic %v assigned; starting at the stored position, %v\n",
                 tp.partition, topic_, state.next);
    } else {
      log::Infof(
          "Partition %v of topic %v assigned; no stored position, starting at the group's "
          "committed offset (the oldest record kept when there is none)\n",
          tp.partition, topic_);
    }
  }
  publishAssignment();
  return starts;
}

void GroupConsumer::OnRevoked(std::span<const kafka::TopicPartition> revoked, bool lost) {
  for (const kafka::TopicPartition& tp : revoked) {
    const int32_t p = tp.partition;
    if (inHand_ == p && worker_) {
      // The batch in hand finishes first: its transaction commits or fails as a whole, and what
      // it stored is committed for the group before the partition goes (handOver then finds the
      // partition gone and leaves it).
      worker_.reset();
      inHand_ = -1;
      if (!inHandResult_.get()) partitions_[p].next = inHandLast_ + 1;
    }
    if (!lost) commit(/*force=*/true, p);
    partitions_.erase(p);
    if (ahead_.partition == p) dropAhead();
    std::erase_if(taken_, [&](const kafka::Record& rec) { return rec.partition == p; });
    watch_.Drop(p);
    if (lost) {
      log::Warnf("Partition %v of topic %v was lost to another member of the group\n", p, topic_);
    } else {
      log::Infof("Partition %v of topic %v revoked\n", p, topic_);
    }
  }
  publishAssignment();
}

Error GroupConsumer::Close() {
  closing_.store(true);
  watch_.Stop();
  stop_.request_stop();
  if (member_) member_->Wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  } else if (member_ && !thread_.joinable()) {
    // Never started consuming: leave the group here.
    (void)member_->Close();
  }
  if (client_) client_->Close();
  return {};
}

}  // namespace stelvar::consumer

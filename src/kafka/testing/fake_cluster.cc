/*
 * Plays scripted records and errors to group consumers and journals what those consumers do.
 * Connect hands out a FakeClient, which makes FakeMembers; these hold only a reference to the
 * FakeCluster, where the queue, journal and stream state live under one mutex. Items enter the
 * queue through the Push methods or from the scripted log on Assign and Seek, and leave it through
 * Poll. Changes to that state signal one condition variable, on which both waiting Polls and
 * WaitFor sleep, so a test can follow a consumer thread without sleeping for fixed times.
 */
#include "src/kafka/testing/fake_cluster.h"

#include <memory>

namespace stelvar::kafka::testing {

// A member that takes the partition by hand; Subscribe is not supported. Each member polls the
// cluster's one queue, so a probe member made while another consumes sees the same items.
class FakeMember final : public GroupConsumer {
 public:
  explicit FakeMember(FakeCluster& cluster) : cluster_(cluster) {}
  ~FakeMember() override { (void)Close(); }

  Error Subscribe(const std::string&, GroupListener&) override {
    return base::Text("fake: the group is not joined here");
  }

  Error Assign(const TopicPartition& tp, int64_t offset) override {
    base::MutexLock lock(cluster_.mu_);
    if (closed_) return base::Text("fake: closed");
    // An injected failure returns before the journal and queue are touched, so a refused Assign
    // leaves no entry in starts.
    if (cluster_.setup_.assignError) return cluster_.setup_.assignError;
    // Must be set before the fetch, which stamps topic_ on the records it builds from the log.
    cluster_.topic_ = tp.topic;
    cluster_.journal_.starts.push_back(offset);
    cluster_.fetchFromLocked(offset);
    return {};
  }

  PollResult Poll(std::chrono::milliseconds timeout) override {
    base::MutexLock lock(cluster_.mu_);
    // Wake is noticed as a change from this snapshot, so only a Wake during the wait ends it; one
    // made before Poll took the lock has no effect.
    const uint64_t wakes = wakes_;
    if (!closed_ && !cluster_.streamEnded_ && cluster_.items_.empty()) {
      // Counted and signalled before sleeping, so that WaitIdle can see that a consumer is back
      // for more.
      ++cluster_.journal_.waitingPolls;
      cluster_.cv_.SignalAll();
      const auto deadline =
          std::chrono::steady_clock::now() + cluster_.setup_.pollWait.value_or(timeout);
      while (!closed_ && !cluster_.streamEnded_ && cluster_.items_.empty() && wakes_ == wakes &&
             cluster_.cv_.WaitUntil(deadline)) {
      }
      --cluster_.journal_.waitingPolls;
    }
    PollResult out;
    // Closing wins over queued items: whatever is left stays in the queue and in journal_.pending.
    if (closed_ || cluster_.streamEnded_) {
      out.kind = PollResult::Kind::kClosed;
      ++cluster_.journal_.closedPolls;
    } else if (!cluster_.items_.empty()) {
      out = std::move(cluster_.items_.front());
      cluster_.items_.pop_front();
      cluster_.journal_.pending = cluster_.items_.size();
    }
    cluster_.cv_.SignalAll();
    return out;
  }

  Error Pause(std::span<const TopicPartition>) override { return {}; }
  Error Resume(std::span<const TopicPartition>) override { return {}; }

  Error Seek(const TopicPartition&, int64_t offset) override {
    base::MutexLock lock(cluster_.mu_);
    if (closed_) return base::Text("fake: closed");
    cluster_.journal_.starts.push_back(offset);
    cluster_.fetchFromLocked(offset);
    return {};
  }

  Error Commit(const TopicPartition&, int64_t next, const std::string& metadata) override {
    base::MutexLock lock(cluster_.mu_);
    if (closed_) return base::Text("fake: closed");
    cluster_.journal_.marks.push_back({next, metadata});
    cluster_.cv_.SignalAll();
    return {};
  }

  CommittedOffset Committed(const TopicPartition&) override {
    // Read without the lock, as setup_ is const after construction.
    if (cluster_.setup_.committedError) return {kOffsetNewest, "", cluster_.setup_.committedError};
    return {cluster_.setup_.committed, cluster_.setup_.committedMetadata, {}};
  }

  int64_t HighWatermark(const TopicPartition&) override { return -1; }

  void Wake() override {
    base::MutexLock lock(cluster_.mu_);
    ++wakes_;
    cluster_.cv_.SignalAll();
  }

  Error Close() override {
    base::MutexLock lock(cluster_.mu_);
    // The destructor calls Close too; this check keeps the journal at one "member" entry for each
    // member.
    if (closed_) return {};
    closed_ = true;
    cluster_.closedLocked("member");
    return {};
  }

 private:
  FakeCluster& cluster_;
  bool closed_ GUARDED_BY(cluster_.mu_) = false;
  uint64_t wakes_ GUARDED_BY(cluster_.mu_) = 0;
};

class FakeClient final : public Client {
 public:
  explicit FakeClient(FakeCluster& cluster) : cluster_(cluster) {}

  Watermarks QueryWatermarks(const std::string&, int32_t,
                             std::chrono::milliseconds) const override {
    return cluster_.setup_.watermarks;
  }

  GroupConsumerResult NewGroupConsumer(const GroupConfig&) override {
    base::MutexLock lock(cluster_.mu_);
    if (cluster_.setup_.memberError) return {nullptr, cluster_.setup_.memberError};
    ++cluster_.journal_.members;
    return {std::make_unique<FakeMember>(cluster_), {}};
  }

  GroupMembersResult GroupMembers(const std::string&, std::chrono::milliseconds) const override {
    return {cluster_.setup_.members, cluster_.setup_.members > 0 ? "Stable" : "Empty", {}};
  }

  void Close() override {
    base::MutexLock lock(cluster_.mu_);
    cluster_.closedLocked("client");
  }

 private:
  FakeCluster& cluster_;
};

ClientResult FakeCluster::Connect(const ClientConfig& config) {
  base::MutexLock lock(mu_);
  journal_.connects.push_back(config);
  const size_t call = connectCalls_++;
  cv_.SignalAll();
  // An empty Error in the list lets its call through: with {err, {}, err} the first and third
  // calls fail, the second and all from the fourth on succeed.
  if (call < setup_.connectErrors.size() && setup_.connectErrors[call]) {
    return {nullptr, setup_.connectErrors[call]};
  }
  return {std::make_unique<FakeClient>(*this), {}};
}

void FakeCluster::PushRecord(const std::string& topic, int64_t offset, std::string value) {
  PollResult item;
  item.kind = PollResult::Kind::kRecord;
  item.record = Record{.key = "k", .value = std::move(value), .topic = topic, .offset = offset};
  base::MutexLock lock(mu_);
  items_.push_back(std::move(item));
  journal_.pending = items_.size();
  cv_.SignalAll();
}

void FakeCluster::EndStream() {
  base::MutexLock lock(mu_);
  streamEnded_ = true;
  cv_.SignalAll();
}

void FakeCluster::PushError(long long code, int64_t offset) {
  PollResult item;
  item.kind = PollResult::Kind::kError;
  item.err =
      base::Platform(std::string(kLibrary), code, "fake consumption error " + std::to_string(code));
  item.errOffset = offset;
  item.errPartition = 0;
  base::MutexLock lock(mu_);
  items_.push_back(std::move(item));
  journal_.pending = items_.size();
  cv_.SignalAll();
}

Journal FakeCluster::journal() const {
  base::MutexLock lock(mu_);
  return journal_;
}

bool FakeCluster::WaitFor(const std::function<bool(const Journal&)>& done,
                          std::chrono::milliseconds limit) const {
  base::MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // `done` runs with mu_ held, so it must not call back into the cluster. It is tried once more at
  // the deadline, in case the state changed just then.
  while (!done(journal_)) {
    if (!cv_.WaitUntil(deadline)) return done(journal_);
  }
  return true;
}

bool FakeCluster::WaitIdle() const {
  // pending reaches 0 as soon as the last item is taken, while the consumer may still be working
  // on it; the waiting Poll shows that it has come back.
  return WaitFor([](const Journal& j) { return j.pending == 0 && j.waitingPolls > 0; });
}

void FakeCluster::fetchFromLocked(int64_t offset) {
  // Without a log, Assign and Seek keep the pushed items; with one, the clear below drops them as
  // well.
  if (setup_.log.empty()) {
    cv_.SignalAll();
    return;
  }
  items_.clear();
  for (const Setup::Entry& e : setup_.log) {
    // Compares `last`, so a batch that holds `offset` is kept. With a record at 5, a bad batch 6
    // to 8 and a record at 9, a fetch from 7 skips 5, queues one error at 6 and stops before 9.
    if (e.last < offset) continue;
    PollResult item;
    if (e.code == 0) {
      item.kind = PollResult::Kind::kRecord;
      item.record = Record{
          .key = "k", .value = "v" + std::to_string(e.first), .topic = topic_, .offset = e.first};
      items_.push_back(std::move(item));
      continue;
    }
    item.kind = PollResult::Kind::kError;
    item.err = base::Platform(std::string(kLibrary), e.code,
                              "fake undeliverable batch at " + std::to_string(e.first));
    item.errOffset = e.first;
    item.errPartition = 0;
    items_.push_back(std::move(item));
    break;
  }
  journal_.pending = items_.size();
  cv_.SignalAll();
}

void FakeCluster::closedLocked(const char* what) {
  journal_.closes.push_back(what);
  cv_.SignalAll();
}

}  // namespace stelvar::kafka::testing

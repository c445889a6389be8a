/*
 * Simulates a Kafka cluster in memory, with no broker or threads of its own. Client, consumers and
 * offset managers are thin objects that hold a reference to one Cluster, which must outlive them.
 * Poll takes items from a queue there, filled by the Push methods or from the scripted log in
 * setup_. Calls leave their trace in the journal and signal the one condition variable, on which
 * both polls and WaitFor sleep. Some methods read setup_ without the mutex, so it must not change
 * while they may run.
 */
#include "src/kafka/fake.h"

#include <memory>

namespace stelvar::kafka::fake {

class FakePartitionConsumer final : public PartitionConsumer {
 public:
  explicit FakePartitionConsumer(Cluster& cluster) : cluster_(cluster) {}
  ~FakePartitionConsumer() override { (void)Close(); }  // as the librdkafka one does

  // Waits only if nothing is queued and the stream is open. A timeout returns the default
  // PollResult.
  PollResult Poll(std::chrono::milliseconds timeout) override {
    base::MutexLock lock(cluster_.mu_);
    if (!cluster_.partitionClosed_ && !cluster_.streamEnded_ && cluster_.items_.empty()) {
      // Counted and signalled before sleeping, because WaitIdle looks for a poll that is waiting.
      ++cluster_.journal_.waitingPolls;
      cluster_.cv_.SignalAll();
      // Fixed once: the shared condition variable also wakes this poll for unrelated changes, and
      // those must not extend the wait.
      const auto deadline =
          std::chrono::steady_clock::now() + cluster_.setup_.pollWait.value_or(timeout);
      while (!cluster_.partitionClosed_ && !cluster_.streamEnded_ && cluster_.items_.empty() &&
             cluster_.cv_.WaitUntil(deadline)) {
      }
      --cluster_.journal_.waitingPolls;
    }
    PollResult out;
    // Checked before the queue, so a close or end of stream hides items still queued.
    if (cluster_.partitionClosed_ || cluster_.streamEnded_) {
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

  // Records the new start but, unlike Restart, leaves the queue as it is. With watermarks 5 and 20
  // and a choice of the low one, offset is 5 and 5 joins the starts; with resetError set, offset
  // is still 5 but no start is recorded.
  ResetResult ResetOffset(const ChooseOffset& choose, std::chrono::milliseconds) override {
    base::MutexLock lock(cluster_.mu_);
    ResetResult out;
    if (cluster_.partitionClosed_) return out;
    const Watermarks& w = cluster_.setup_.watermarks;
    if (w.err) {
      out.err = w.err;
      return out;
    }
    // Runs with the mutex held, so the callback must not call back into the cluster.
    out.offset = choose(w.low, w.high);
    out.err = cluster_.setup_.resetError;
    out.restarted = !out.err;
    if (out.restarted) cluster_.journal_.starts.push_back(out.offset);
    cluster_.cv_.SignalAll();
    return out;
  }

  Error Restart(int64_t offset) override {
    base::MutexLock lock(cluster_.mu_);
    if (cluster_.partitionClosed_) return {};
    cluster_.journal_.starts.push_back(offset);
    cluster_.fetchFromLocked(offset);
    return {};
  }

  Error Close() override {
    base::MutexLock lock(cluster_.mu_);
    // The destructor closes again after an explicit Close; this keeps the journal to one entry per
    // consumer. The repeated call reports no error, even if partitionCloseError is set.
    if (closed_) return {};
    closed_ = true;
    cluster_.partitionClosed_ = true;
    cluster_.closedLocked("partition consumer");
    return cluster_.setup_.partitionCloseError;
  }

 private:
  Cluster& cluster_;
  bool closed_ GUARDED_BY(cluster_.mu_) = false;
};

class FakeConsumer final : public Consumer {
 public:
  explicit FakeConsumer(Cluster& cluster) : cluster_(cluster) {}

  PartitionConsumerResult ConsumePartition(const std::string& topic, int32_t,
                                           int64_t offset) override {
    base::MutexLock lock(cluster_.mu_);
    if (cluster_.setup_.consumeError) return {nullptr, cluster_.setup_.consumeError};
    cluster_.journal_.starts.push_back(offset);
    // Set before the fetch, which stamps this topic on the records it queues.
    cluster_.topic_ = topic;
    cluster_.fetchFromLocked(offset);
    return {std::make_unique<FakePartitionConsumer>(cluster_), {}};
  }

  void Close() override {
    base::MutexLock lock(cluster_.mu_);
    cluster_.closedLocked("consumer");
  }

 private:
  Cluster& cluster_;
};

class FakePartitionOffsetManager final : public PartitionOffsetManager {
 public:
  explicit FakePartitionOffsetManager(Cluster& cluster) : cluster_(cluster) {}

  int64_t NextOffset() const override { return cluster_.setup_.committed; }
  const std::string& NextMetadata() const override { return cluster_.setup_.committedMetadata; }

  void MarkOffset(int64_t offset, const std::string& metadata) override {
    base::MutexLock lock(cluster_.mu_);
    // The flag belongs to the cluster, so closing either kind of offset manager drops later marks
    // from every one of them.
    if (cluster_.marksClosed_) return;
    cluster_.journal_.marks.push_back({offset, metadata});
    cluster_.cv_.SignalAll();
  }

  void Close() override {
    base::MutexLock lock(cluster_.mu_);
    cluster_.marksClosed_ = true;
    cluster_.closedLocked("partition offset manager");
  }

 private:
  Cluster& cluster_;
};

class FakeOffsetManager final : public OffsetManager {
 public:
  explicit FakeOffsetManager(Cluster& cluster) : cluster_(cluster) {}

  PartitionOffsetManagerResult ManagePartition(const std::string&, int32_t) override {
    if (cluster_.setup_.managePartitionError) {
      return {nullptr, cluster_.setup_.managePartitionError};
    }
    return {std::make_unique<FakePartitionOffsetManager>(cluster_), {}};
  }

  Error Close() override {
    base::MutexLock lock(cluster_.mu_);
    cluster_.marksClosed_ = true;
    cluster_.closedLocked("offset manager");
    return cluster_.setup_.offsetManagerCloseError;
  }

 private:
  Cluster& cluster_;
};

class FakeClient final : public Client {
 public:
  explicit FakeClient(Cluster& cluster) : cluster_(cluster) {}

  Watermarks QueryWatermarks(const std::string&, int32_t,
                             std::chrono::milliseconds) const override {
    return cluster_.setup_.watermarks;
  }

  std::unique_ptr<Consumer> NewConsumer() override {
    return std::make_unique<FakeConsumer>(cluster_);
  }

  OffsetManagerResult NewOffsetManager(const std::string&) override {
    if (cluster_.setup_.offsetManagerError) return {nullptr, cluster_.setup_.offsetManagerError};
    return {std::make_unique<FakeOffsetManager>(cluster_), {}};
  }

  void Close() override {
    base::MutexLock lock(cluster_.mu_);
    cluster_.closedLocked("client");
  }

 private:
  Cluster& cluster_;
};

ClientResult Cluster::Connect(const ClientConfig& config) {
  base::MutexLock lock(mu_);
  journal_.connects.push_back(config);
  // Errors are scripted by attempt: with one error in connectErrors, call 0 fails and call 1, past
  // the end of the list, succeeds. Failed attempts are journaled too.
  const size_t call = connectCalls_++;
  cv_.SignalAll();
  if (call < setup_.connectErrors.size() && setup_.connectErrors[call]) {
    return {nullptr, setup_.connectErrors[call]};
  }
  return {std::make_unique<FakeClient>(*this), {}};
}

void Cluster::PushRecord(const std::string& topic, int64_t offset, std::string value) {
  PollResult item;
  item.kind = PollResult::Kind::kRecord;
  item.record = Record{.key = "k", .value = std::move(value), .topic = topic, .offset = offset};
  base::MutexLock lock(mu_);
  items_.push_back(std::move(item));
  journal_.pending = items_.size();
  cv_.SignalAll();
}

void Cluster::EndStream() {
  base::MutexLock lock(mu_);
  streamEnded_ = true;
  cv_.SignalAll();
}

void Cluster::PushError(long long code, int64_t offset) {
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

Journal Cluster::journal() const {
  base::MutexLock lock(mu_);
  return journal_;
}

// The predicate runs under the mutex, on the live journal, so it must not call cluster methods
// that lock.
bool Cluster::WaitFor(const std::function<bool(const Journal&)>& done,
                      std::chrono::milliseconds limit) const {
  base::MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(journal_)) {
    // One last look, as the journal may have changed just as the deadline passed.
    if (!cv_.WaitUntil(deadline)) return done(journal_);
  }
  return true;
}

bool Cluster::WaitIdle() const {
  // Both conditions matter: an empty queue alone may mean the last item is still being handled,
  // and a waiting poll alone may not yet have woken for a new item.
  return WaitFor([](const Journal& j) { return j.pending == 0 && j.waitingPolls > 0; });
}

// Refills the queue as a fetch from `offset` would; the caller holds the mutex. Without a scripted
// log, pushed items stay queued; with one, they are discarded.
void Cluster::fetchFromLocked(int64_t offset) {
  if (setup_.log.empty()) {
    cv_.SignalAll();
    return;
  }
  items_.clear();
  for (const Setup::Entry& e : setup_.log) {
    // Compares the entry's last offset, so a batch spanning 10 to 14 is still met when starting at
    // 12, and is reported at 10.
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
    // Nothing behind an undeliverable batch is queued. To get past one spanning 10 to 14, the
    // caller must restart at 15 or later.
    break;
  }
  journal_.pending = items_.size();
  cv_.SignalAll();
}

// Appends in call order, so the journal shows the sequence of closes. The signal also wakes a poll
// blocked on a partition just closed.
void Cluster::closedLocked(const char* what) {
  journal_.closes.push_back(what);
  cv_.SignalAll();
}

}  // namespace stelvar::kafka::fake

#include "src/consumer/partition_watch.h"

#include <algorithm>
#include <utility>

#include "src/log/log.h"
#include "src/metrics/metrics.h"
#include "src/metrics/readiness.h"

namespace stelvar::consumer {

namespace internal {

void reportPosition(const metrics::PartitionGauges& g, int64_t next, int64_t high) {
  if (next >= 0) g.position.Set(static_cast<double>(next));
  if (high < 0) return;
  g.highWatermark.Set(static_cast<double>(high));
  if (next >= 0) g.lag.Set(static_cast<double>(std::max<int64_t>(high - next, 0)));
}

}  // namespace internal

PartitionWatch::PartitionWatch(std::string topic, Cluster cluster, metrics::Readiness& readiness,
                               PartitionWatchTiming timing)
    : topic_(std::move(topic)),
      cluster_(std::move(cluster)),
      readiness_(readiness),
      timing_(std::move(timing)) {}

metrics::Readiness::Clock::time_point PartitionWatch::now() const {
  return timing_.now ? timing_.now() : metrics::Readiness::Clock::now();
}

PartitionWatch::~PartitionWatch() { Stop(); }

void PartitionWatch::Add(int32_t partition, int64_t next) {
  base::MutexLock lock(mu_);
  Figures& f = parts_[partition];
  f.next = next;
  publishLocked(partition, f);
}

void PartitionWatch::Drop(int32_t partition) {
  base::MutexLock lock(mu_);
  parts_.erase(partition);
  metrics::DropPartition(partition);
}

void PartitionWatch::Progress(int32_t partition, int64_t next, int64_t fetchedHigh) {
  base::MutexLock lock(mu_);
  auto it = parts_.find(partition);
  if (it == parts_.end()) return;
  Figures& f = it->second;
  if (next >= 0) f.next = next;
  // The client's figure from its last fetch is newer than the last refresh's only when it is
  // higher; and the end is never before the position.
  f.high = std::max(f.high, fetchedHigh);
  if (f.high >= 0) f.high = std::max(f.high, f.next);
  publishLocked(partition, f);
}

void PartitionWatch::publishLocked(int32_t partition, const Figures& f) {
  internal::reportPosition(metrics::Partition(partition), f.next, f.high);
  readiness_.Progress(partition, f.next, f.high, now());
}

void PartitionWatch::Start() {
  base::MutexLock lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::jthread([this] { run(); });
}

void PartitionWatch::Stop() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    wake_.SignalAll();
  }
  if (thread_.joinable()) thread_.join();
}

void PartitionWatch::run() {
  while (true) {
    refresh();
    base::MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + timing_.every;
    while (!stopping_ && wake_.WaitUntil(until)) {
    }
    if (stopping_) return;
  }
}

void PartitionWatch::refresh() {
  using Clock = metrics::Readiness::Clock;
  using Change = metrics::Readiness::BrokerChange;
  std::vector<int32_t> parts;
  {
    base::MutexLock lock(mu_);
    if (stopping_) return;
    for (const auto& [p, f] : parts_) parts.push_back(p);
  }
  const bool standby = parts.empty();
  if (standby) parts.push_back(0);
  for (int32_t p : parts) {
    const Clock::time_point sent = now();
    const kafka::Watermarks w = cluster_.query(p, kQueryTimeout);
    // A failure may be the partition's (a deleted topic) or the cluster's: ask the cluster.
    const Error silence = w.err ? cluster_.reach(kQueryTimeout) : Error();
    const bool answered = !silence;
    const metrics::Readiness::BrokerNews news = readiness_.BrokerAnswer(answered, sent, now());
    if (news.change == Change::kLost) {
      log::Warnf("No Kafka broker has answered since %v, %v; waiting for the broker\n",
                 metrics::FormatUtc(news.silentSince), silence);
    } else if (news.change == Change::kBack) {
      log::Infof("A Kafka broker answers again; none had since %v\n",
                 metrics::FormatUtc(news.silentSince));
    }
    // The other partitions' requests would wait for an answer just as long.
    if (!answered) return;
    if (w.err) {
      if (std::string& last = failures_[p]; last != w.err.text()) {
        log::Warnf("Could not read the end of partition %v of topic %v, %v\n", p, topic_, w.err);
        last = w.err.text();
      }
      continue;
    }
    failures_.erase(p);
    if (standby) continue;
    base::MutexLock lock(mu_);
    auto it = parts_.find(p);
    if (it == parts_.end()) continue;  // dropped meanwhile
    Figures& f = it->second;
    // The broker's figure replaces what the client saw while fetching, also when it is lower (the
    // topic was made anew); records handled since the request was sent count as written.
    f.high = std::max(w.high, f.next);
    publishLocked(p, f);
  }
}

}  // namespace stelvar::consumer

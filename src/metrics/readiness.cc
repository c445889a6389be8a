/*
 * Folds the reports of the start-up sequence, the writer and the consumers into one state under a
 * single mutex, from which Check derives the answer on demand. A frozen try or a stuck partition
 * needs no further report to show, because Check compares the recorded times with the moment it is
 * given. Silence of the brokers is judged in BrokerAnswer instead, and Check reads just the
 * resulting flag.
 */
#include "src/metrics/readiness.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace stelvar::metrics {

void Readiness::SetPhase(Phase p) {
  base::MutexLock lock(mu_);
  phase_ = p;
}

void Readiness::TryBegan(Clock::time_point now) {
  base::MutexLock lock(mu_);
  trying_ = true;
  tryBegan_ = now;
}

void Readiness::TryEnded(bool ok, Clock::time_point now) {
  base::MutexLock lock(mu_);
  if (ok) {
    failing_ = false;
  } else if (!failing_) {
    failing_ = true;
    // Later failures leave this time alone, so the outage dates from the start of its first failed
    // try; `now` stands in when no try was announced.
    failingSince_ = trying_ ? tryBegan_ : now;
  }
  trying_ = false;
}

Readiness::Answer Readiness::Check(Clock::time_point now) const {
  base::MutexLock lock(mu_);
  switch (phase_) {
    case Phase::kKeyPending:
      return {false, "starting: the service key is not loaded yet"};
    case Phase::kStarting:
      return {false, "starting: the store and the consumer are not running yet"};
    case Phase::kEnded:
      return {false, "consumption ended"};
    case Phase::kStopping:
      return {false, "stopping"};
    case Phase::kRunning:
      break;
  }
  // The first cause that holds gives the reason: database, then brokers, then partitions.
  // `failing_` also covers the pauses between tries, when `trying_` is false.
  if (failing_) return {false, "waiting for the database since " + FormatUtc(failingSince_)};
  if (trying_ && now - tryBegan_ > kSlowTry) {
    return {false, "waiting for the database since " + FormatUtc(tryBegan_)};
  }
  if (brokerLost_) return {false, "waiting for the broker since " + FormatUtc(brokerSilentSince_)};
  for (const auto& [p, pos] : positions_) {
    if (pos.high > pos.next && now - pos.since > kStuck) {
      return {false, fmt::format("consumption of partition {} stuck at offset {} since {} with {} "
                                 "records behind it",
                                 p, pos.next, FormatUtc(pos.since), pos.high - pos.next)};
    }
  }
  if (!group_) return {true, "ready"};
  if (partitions_.empty()) return {true, "ready: standby, no partition assigned"};
  std::string parts;
  for (int32_t p : partitions_) parts += (parts.empty() ? "" : ",") + std::to_string(p);
  return {true, "ready: partitions " + parts};
}

Readiness::BrokerNews Readiness::BrokerAnswer(bool answered, Clock::time_point sent,
                                              Clock::time_point now) {
  base::MutexLock lock(mu_);
  if (answered) {
    const bool wasLost = brokerLost_;
    brokerSilent_ = false;
    brokerLost_ = false;
    // `brokerSilentSince_` is not reset with the flags, so the return can still tell when the
    // silence began.
    if (wasLost) return {BrokerChange::kBack, brokerSilentSince_};
    return {};
  }
  if (!brokerSilent_) {
    brokerSilent_ = true;
    brokerSilentSince_ = sent;
  }
  if (!brokerLost_ && now - brokerSilentSince_ > kBrokerSilence) {
    brokerLost_ = true;
    return {BrokerChange::kLost, brokerSilentSince_};
  }
  return {};
}

void Readiness::SetPartitions(std::vector<int32_t> partitions) {
  base::MutexLock lock(mu_);
  group_ = true;
  // The lambda reads the new list, not the member: the analysis cannot see the lock inside it.
  std::erase_if(positions_, [&partitions](const auto& entry) {
    return std::find(partitions.begin(), partitions.end(), entry.first) == partitions.end();
  });
  // Moved last: the erasing above still reads `partitions`.
  partitions_ = std::move(partitions);
}

void Readiness::Progress(int32_t partition, int64_t next, int64_t high, Clock::time_point now) {
  if (next < 0 || high < 0) return;
  base::MutexLock lock(mu_);
  // A late report for a revoked partition would recreate its entry, which nobody would advance,
  // and Check would call it stuck after kStuck.
  if (group_ && std::find(partitions_.begin(), partitions_.end(), partition) == partitions_.end()) {
    return;
  }
  // An existing entry is left as it is, so its `next` and `since` can be compared below.
  auto [it, added] = positions_.try_emplace(partition);
  Position& pos = it->second;
  // Moving on, or having caught up, starts the count again.
  if (added || pos.next != next || high <= next) pos.since = now;
  pos.next = next;
  pos.high = high;
}

Readiness& Ready() {
  // Released from its owner so that no destructor runs at exit, when other threads may still
  // report.
  static Readiness* const r = std::make_unique<Readiness>().release();
  return *r;
}

std::string FormatUtc(Readiness::Clock::time_point t) {
  const time_t secs = Readiness::Clock::to_time_t(t);
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace stelvar::metrics

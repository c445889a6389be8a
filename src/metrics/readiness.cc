#include "src/metrics/readiness.h"

#include <fmt/format.h>
#include <time.h>

#include <memory>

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
  if (failing_) return {false, "waiting for the database since " + FormatUtc(failingSince_)};
  if (trying_ && now - tryBegan_ > kSlowTry) {
    return {false, "waiting for the database since " + FormatUtc(tryBegan_)};
  }
  return {true, "ready"};
}

Readiness& Ready() {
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

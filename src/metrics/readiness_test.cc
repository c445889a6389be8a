#include "src/metrics/readiness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace stelvar::metrics {
namespace {

using Clock = Readiness::Clock;
using Phase = Readiness::Phase;
using std::chrono::seconds;

// 2026-01-02T03:04:05Z
const Clock::time_point kT0 = Clock::from_time_t(1767323045);

TEST(ReadinessTest, FormatUtc) { EXPECT_EQ(FormatUtc(kT0), "2026-01-02T03:04:05Z"); }

TEST(ReadinessTest, AnswersByState) {
  struct Case {
    const char* name;
    std::function<void(Readiness&)> steps;
    Clock::time_point checkedAt;
    bool ready;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"new: key not loaded", [](Readiness&) {}, kT0, false,
       "starting: the service key is not loaded yet"},
      {"key loaded, store and consumer coming up",
       [](Readiness& r) { r.SetPhase(Phase::kStarting); }, kT0, false,
       "starting: the store and the consumer are not running yet"},
      {"running, nothing written yet", [](Readiness& r) { r.SetPhase(Phase::kRunning); }, kT0, true,
       "ready"},
      {"running, a try committed",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.TryBegan(kT0);
         r.TryEnded(true, kT0 + seconds(1));
       },
       kT0 + seconds(600), true, "ready"},
      {"running, a try in progress for a short while",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.TryBegan(kT0);
       },
       kT0 + Readiness::kSlowTry, true, "ready"},
      {"running, a try frozen longer than the slow limit",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.TryBegan(kT0);
       },
       kT0 + Readiness::kSlowTry + seconds(1), false,
       "waiting for the database since 2026-01-02T03:04:05Z"},
      {"running, tries failing: since the first failed one began",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.TryBegan(kT0);
         r.TryEnded(false, kT0 + seconds(1));
         r.TryBegan(kT0 + seconds(2));
         r.TryEnded(false, kT0 + seconds(3));
         r.TryBegan(kT0 + seconds(5));
       },
       kT0 + seconds(6), false, "waiting for the database since 2026-01-02T03:04:05Z"},
      {"running, failing tries then a commit",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.TryBegan(kT0);
         r.TryEnded(false, kT0 + seconds(1));
         r.TryBegan(kT0 + seconds(2));
         r.TryEnded(true, kT0 + seconds(3));
       },
       kT0 + seconds(4), true, "ready"},
      {"consumption ended", [](Readiness& r) { r.SetPhase(Phase::kEnded); }, kT0, false,
       "consumption ended"},
      {"consumption ended while the database was away",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.TryBegan(kT0);
         r.TryEnded(false, kT0);
         r.SetPhase(Phase::kEnded);
       },
       kT0, false, "consumption ended"},
      {"stopping", [](Readiness& r) { r.SetPhase(Phase::kStopping); }, kT0, false, "stopping"},
      {"running, the position advancing with records behind it",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.Progress(0, 10, 500, kT0);
         r.Progress(0, 11, 500, kT0 + Readiness::kStuck);
       },
       kT0 + Readiness::kStuck + seconds(30), true, "ready"},
      {"running, the position put with nothing to read",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.Progress(0, 10, 10, kT0);
         r.Progress(0, 10, 10, kT0 + seconds(600));
       },
       kT0 + seconds(900), true, "ready"},
      {"running, the position put with records behind it",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.Progress(0, 10, 10, kT0 - seconds(5));
         r.Progress(0, 10, 12, kT0);  // records arrived; the count starts at the last catch-up
         r.Progress(0, 10, 12, kT0 + seconds(30));
       },
       kT0 + Readiness::kStuck + seconds(1), false,
       "consumption of partition 0 stuck at offset 10 since 2026-01-02T03:04:00Z with 2 records "
       "behind it"},
      {"running, stuck, then moving again",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.Progress(0, 10, 12, kT0);
         r.Progress(0, 12, 12, kT0 + seconds(600));
       },
       kT0 + seconds(601), true, "ready"},
      {"group: a stuck partition that was revoked no longer counts",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.SetPartitions({1, 2});
         r.Progress(1, 10, 12, kT0);
         r.Progress(2, 5, 5, kT0);
         r.SetPartitions({2});
         r.Progress(1, 10, 12, kT0);  // reported late by the consumption thread
       },
       kT0 + seconds(600), true, "ready: partitions 2"},
      {"group: the stuck partition is named",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.SetPartitions({1, 2});
         r.Progress(1, 7, 7, kT0);
         r.Progress(2, 5, 9, kT0);
       },
       kT0 + seconds(600), false,
       "consumption of partition 2 stuck at offset 5 since 2026-01-02T03:04:05Z with 4 records "
       "behind it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Readiness r;
    c.steps(r);
    const Readiness::Answer a = r.Check(c.checkedAt);
    EXPECT_EQ(a.ready, c.ready);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.reason.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace stelvar::metrics

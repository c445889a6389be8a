/*
 * Checks the readiness rules without waiting: times are offsets from a fixed moment and are passed
 * in, so minutes of outage take no real time. One table replays a short history on a fresh
 * Readiness per case and compares the single answer at the end. The last test instead carries one
 * object through a sequence of broker requests, checking after each step that the reported change
 * and the readiness agree.
 */
#include "src/metrics/readiness.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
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
    // Independent of the times in `steps`, so a case can let time pass with no further report.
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
         // The commit clears the running try; otherwise the check at 600 s would take it for one
         // frozen since kT0.
         r.TryEnded(true, kT0 + seconds(1));
       },
       kT0 + seconds(600), true, "ready"},
      {"running, a try in progress for a short while",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         // Checked at exactly kSlowTry: the limit must be exceeded, so 30 s is still ready.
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
         // A third try is under way at the check, yet the reason keeps the start of the first
         // failed one, not 2 s or 5 s.
         r.TryBegan(kT0 + seconds(5));
       },
       kT0 + seconds(6), false, "waiting for the database since 2026-01-02T03:04:05Z"},
      {"running, failing tries then a commit",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.TryBegan(kT0);
         r.TryEnded(false, kT0 + seconds(1));
         r.TryBegan(kT0 + seconds(2));
         // One commit ends the outage, however many tries failed before it.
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
         // The failed try is still on record, but a phase other than kRunning is answered before
         // the database is looked at.
         r.SetPhase(Phase::kEnded);
       },
       kT0, false, "consumption ended"},
      {"stopping", [](Readiness& r) { r.SetPhase(Phase::kStopping); }, kT0, false, "stopping"},
      {"running, the position advancing with records behind it",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.Progress(0, 10, 500, kT0);
         // The offset moves from 10 to 11 at 60 s, which restarts the count: at the check 90 s
         // have passed since the first report but only 30 s since the move.
         r.Progress(0, 11, 500, kT0 + Readiness::kStuck);
       },
       kT0 + Readiness::kStuck + seconds(30), true, "ready"},
      {"running, the position put with nothing to read",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.Progress(0, 10, 10, kT0);
         // With the end equal to the position nothing waits, so an idle partition stays ready
         // however long it stands.
         r.Progress(0, 10, 10, kT0 + seconds(600));
       },
       kT0 + seconds(900), true, "ready"},
      {"running, the position put with records behind it",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.Progress(0, 10, 10, kT0 - seconds(5));
         r.Progress(0, 10, 12, kT0);  // records arrived; the count starts at the last catch-up
         // Same offset with records waiting, so the count is not renewed: it still runs from kT0 -
         // 5 s, and at the check 66 s have passed, more than the 60 allowed.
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
         // Partition 1 is no longer assigned, so this report must be dropped; stored, it would
         // look stuck for 600 s at the check.
         r.Progress(1, 10, 12, kT0);  // reported late by the consumption thread
       },
       kT0 + seconds(600), true, "ready: partitions 2"},
      {"running, brokers silent, but not for longer than the limit",
       [](Readiness& r) {
         // The second request ends exactly 15 s after the first was sent, which is not yet over
         // the limit. The check at 600 s stays ready because only the end of a request can declare
         // the loss.
         r.SetPhase(Phase::kRunning);
         (void)r.BrokerAnswer(false, kT0, kT0 + seconds(5));
         (void)r.BrokerAnswer(false, kT0 + seconds(7), kT0 + Readiness::kBrokerSilence);
       },
       kT0 + seconds(600), true, "ready"},
      {"running, brokers silent for longer: since the first unanswered request was sent",
       [](Readiness& r) {
         // The requests end 5, 12 and 19 s after the first unanswered one was sent, so the third
         // declares the loss. The silence dates from that sending, not from the answer 2 s
         // earlier.
         r.SetPhase(Phase::kRunning);
         (void)r.BrokerAnswer(true, kT0 - seconds(2), kT0 - seconds(2));
         (void)r.BrokerAnswer(false, kT0, kT0 + seconds(5));
         (void)r.BrokerAnswer(false, kT0 + seconds(7), kT0 + seconds(12));
         (void)r.BrokerAnswer(false, kT0 + seconds(14), kT0 + seconds(19));
       },
       kT0 + seconds(20), false, "waiting for the broker since 2026-01-02T03:04:05Z"},
      {"running, a broker answers again",
       [](Readiness& r) {
         // One request that hangs for 30 s is enough to declare the loss, and one answer is enough
         // to lift it.
         r.SetPhase(Phase::kRunning);
         (void)r.BrokerAnswer(false, kT0, kT0 + seconds(30));
         (void)r.BrokerAnswer(true, kT0 + seconds(32), kT0 + seconds(32));
       },
       kT0 + seconds(33), true, "ready"},
      {"running, the database and the brokers away: the database is named",
       [](Readiness& r) {
         // Both outages are on record here; the database is looked at first.
         r.SetPhase(Phase::kRunning);
         r.TryBegan(kT0);
         r.TryEnded(false, kT0 + seconds(1));
         (void)r.BrokerAnswer(false, kT0, kT0 + seconds(30));
       },
       kT0 + seconds(31), false, "waiting for the database since 2026-01-02T03:04:05Z"},
      {"running, brokers silent while a partition waits with records behind it",
       [](Readiness& r) {
         // The partition has been stuck for over 600 s, but the silent brokers are named as the
         // reason before it.
         r.SetPhase(Phase::kRunning);
         r.Progress(0, 10, 12, kT0 - seconds(600));
         (void)r.BrokerAnswer(false, kT0, kT0 + seconds(30));
       },
       kT0 + seconds(31), false, "waiting for the broker since 2026-01-02T03:04:05Z"},
      {"group: the stuck partition is named",
       [](Readiness& r) {
         r.SetPhase(Phase::kRunning);
         r.SetPartitions({1, 2});
         // Partition 1 has read everything (7 of 7) and is passed over; partition 2 has 9 - 5 = 4
         // records waiting.
         r.Progress(1, 7, 7, kT0);
         r.Progress(2, 5, 9, kT0);
       },
       kT0 + seconds(600), false,
       "consumption of partition 2 stuck at offset 5 since 2026-01-02T03:04:05Z with 4 records "
       "behind it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so no state leaks from one history into the next.
    Readiness r;
    c.steps(r);
    const Readiness::Answer a = r.Check(c.checkedAt);
    EXPECT_EQ(a.ready, c.ready);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.reason.find('\n'), std::string::npos);
  }
}

// The caller logs what BrokerAnswer reports: the loss once, when readiness turns, and the return
// once, only after a loss.
TEST(ReadinessTest, BrokerAnswerReportsTheLossOnceAndTheReturnAfterIt) {
  using Change = Readiness::BrokerChange;
  Readiness r;
  r.SetPhase(Phase::kRunning);
  // The steps build on each other. Silence counts from the sending at 2 s: at 14 s it has lasted
  // 12 s, at 21 s it has lasted 19 s and is declared lost, and at 28 s it is old news. After the
  // return, the failure sent at 34 s starts a new count and reaches only 5 s.
  const struct Step {
    bool answered;
    seconds sent, ended;  // after kT0
    Change change;
    bool ready;  // right after the step
  } steps[] = {
      {true, seconds(0), seconds(0), Change::kNone, true},
      {false, seconds(2), seconds(7), Change::kNone, true},
      {false, seconds(9), seconds(14), Change::kNone, true},
      {false, seconds(16), seconds(21), Change::kLost, false},
      {false, seconds(23), seconds(28), Change::kNone, false},
      {true, seconds(30), seconds(30), Change::kBack, true},
      {true, seconds(32), seconds(32), Change::kNone, true},
      // A single unanswered request after the return is no loss yet.
      {false, seconds(34), seconds(39), Change::kNone, true},
      {true, seconds(41), seconds(41), Change::kNone, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    const Readiness::BrokerNews news = r.BrokerAnswer(s.answered, kT0 + s.sent, kT0 + s.ended);
    EXPECT_EQ(news.change, s.change);
    if (s.change != Change::kNone) {
      // Both reported changes, the loss and the return, belong to the silence that began with the
      // request sent at 2 s.
      EXPECT_EQ(FormatUtc(news.silentSince), FormatUtc(kT0 + seconds(2)));
    }
    // Checked at the very moment the request ended, so readiness has to turn in the same step as
    // the reported change.
    EXPECT_EQ(r.Check(kT0 + s.ended).ready, s.ready);
  }
}

}  // namespace
}  // namespace stelvar::metrics

#include "src/consumer/partition_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>

#include "src/base/mutex.h"
#include "src/log/testing/log_capture.h"
#include "src/metrics/metrics.h"
#include "src/metrics/readiness.h"

namespace stelvar::consumer {
namespace {

using namespace std::chrono_literals;
using Clock = metrics::Readiness::Clock;

// The cluster as the watch's refresh thread meets it: each watermark request waits until the test
// answers it, and moves the clock on by the time it "took"; Answer returns once the next request
// waits, so everything the watch does with an answer has been done by then. Whether a broker
// answers at all is a setting of the test's.
class Script {
 public:
  explicit Script(Clock::time_point start) : now_(start) {}

  kafka::Watermarks Query(int32_t partition) {
    base::MutexLock lock(mu_);
    asked_.push_back(partition);
    ++waiting_;
    cv_.SignalAll();
    while (!released_ && answers_.empty()) cv_.Wait();
    --waiting_;
    if (released_) return {0, 0, base::Text("released")};
    const Reply r = answers_.front();
    answers_.pop_front();
    now_ += r.took;
    return r.w;
  }

  // Whether a broker answers the question, at once.
  Error Reach() {
    base::MutexLock lock(mu_);
    if (reachable_) return {};
    return base::Platform(std::string(kafka::kLibrary), -195,
                          "ask the cluster for its metadata: Local: Broker transport failure");
  }
  void SetReachable(bool reachable) {
    base::MutexLock lock(mu_);
    reachable_ = reachable;
  }

  Clock::time_point Now() {
    base::MutexLock lock(mu_);
    return now_;
  }

  // Waits for a request, hands it `w` after `took`, and waits for the next request. Returns the
  // partition the answered request was for (-1 when none came within 10 s).
  int32_t Answer(kafka::Watermarks w, std::chrono::seconds took = 0s) {
    base::MutexLock lock(mu_);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (waiting_ == 0) {
      if (!cv_.WaitUntil(limit)) return -1;
    }
    const int32_t partition = asked_.back();
    const size_t before = asked_.size();
    answers_.push_back({w, took});
    cv_.SignalAll();
    while (asked_.size() == before) {
      if (!cv_.WaitUntil(limit)) return -1;
    }
    return partition;
  }

  // Lets every request go, so the watch can stop.
  void Release() {
    base::MutexLock lock(mu_);
    released_ = true;
    cv_.SignalAll();
  }

 private:
  struct Reply {
    kafka::Watermarks w;
    std::chrono::seconds took;
  };
  base::Mutex mu_;
  base::CondVar cv_{mu_};
  std::deque<Reply> answers_ GUARDED_BY(mu_);
  std::vector<int32_t> asked_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
  bool reachable_ GUARDED_BY(mu_) = true;
  Clock::time_point now_ GUARDED_BY(mu_);
};

kafka::Watermarks Ends(int64_t high) { return {0, high, {}}; }
kafka::Watermarks Failed(long long code, const std::string& text) {
  return {0, 0, base::Platform(std::string(kafka::kLibrary), code, text)};
}

struct Figures {
  double position, high, lag;
  friend bool operator==(const Figures&, const Figures&) = default;
};
void PrintTo(const Figures& f, std::ostream* os) {
  *os << "position " << f.position << ", high " << f.high << ", lag " << f.lag;
}
Figures Read(int32_t partition) {
  const metrics::PartitionGauges g = metrics::Partition(partition);
  return {g.position.Value(), g.highWatermark.Value(), g.lag.Value()};
}

class PartitionWatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    script_.Release();
    watch_.Stop();
  }

  // 2026-01-02T03:04:05Z
  const Clock::time_point t0_ = Clock::from_time_t(1767323045);
  Script script_{t0_};
  metrics::Readiness readiness_;
  PartitionWatch watch_{
      "T",
      PartitionWatch::Cluster{
          [this](int32_t p, std::chrono::milliseconds) { return script_.Query(p); },
          [this](std::chrono::milliseconds) { return script_.Reach(); }},
      readiness_, PartitionWatchTiming{1ms, [this] { return script_.Now(); }}};
};

// The end is asked of the cluster while the position stands still (the consumption thread is
// held up), so the lag grows; the client's own figure from a fetch counts when it is newer.
TEST_F(PartitionWatchTest, TheEndIsRefreshedWhileThePositionStandsStill) {
  log::testing::LogCapture log;
  readiness_.SetPhase(metrics::Readiness::Phase::kRunning);
  watch_.Add(7, 10);
  watch_.Start();
  ASSERT_EQ(script_.Answer(Ends(10)), 7);
  EXPECT_EQ(Read(7), (Figures{10, 10, 0}));
  ASSERT_EQ(script_.Answer(Ends(25)), 7);
  EXPECT_EQ(Read(7), (Figures{10, 25, 15}));
  ASSERT_EQ(script_.Answer(Ends(40)), 7);
  EXPECT_EQ(Read(7), (Figures{10, 40, 30}));

  // The consumption thread moves on; its fetch saw an end older than the refresh's.
  watch_.Progress(7, 30, 35);
  EXPECT_EQ(Read(7), (Figures{30, 40, 10}));
  // ... and later a newer one.
  watch_.Progress(7, 41, 45);
  EXPECT_EQ(Read(7), (Figures{41, 45, 4}));
  // The refresh replaces the figure; records handled since it was asked count as written.
  ASSERT_EQ(script_.Answer(Ends(44)), 7);
  EXPECT_EQ(Read(7), (Figures{41, 44, 3}));
  watch_.Progress(7, 47, -1);
  EXPECT_EQ(Read(7), (Figures{47, 47, 0}));

  // Readiness learnt the same: the partition is not stuck with records behind it.
  EXPECT_TRUE(readiness_.Check(script_.Now() + 600s).ready);
  EXPECT_EQ(log.Count("level=\"warning\""), 0) << log.All();

  // A partition that goes leaves the page, also when its refresh was under way.
  watch_.Drop(7);
  ASSERT_EQ(script_.Answer(Ends(50)), 7);
  EXPECT_EQ(metrics::Page().find("partition=\"7\""), std::string::npos);
  // None left (a standby): partition 0 is asked, only to learn whether a broker answers.
  ASSERT_EQ(script_.Answer(Ends(50)), 0);
  EXPECT_EQ(metrics::Page().find("partition=\"7\""), std::string::npos);
}

// No broker answering for longer than the limit: one warning, and readiness waits for the broker
// from the first unanswered request; the first answer after it: one info line and ready again.
// A watermark request that fails while a broker answers (the partition's topic was deleted) is
// no silence; it is logged once however often it repeats.
TEST_F(PartitionWatchTest, TheBrokerLostAndBackAreLoggedOnceEachAndReadinessFollows) {
  log::testing::LogCapture log("info");
  readiness_.SetPhase(metrics::Readiness::Phase::kRunning);
  watch_.Add(3, 5);
  watch_.Add(4, 5);
  watch_.Start();
  ASSERT_EQ(script_.Answer(Ends(5)), 3);
  ASSERT_EQ(script_.Answer(Ends(5)), 4);

  // librdkafka says the same of a partition whatever the reason.
  const auto unknown = Failed(-190, "query watermarks of T/3: Local: Unknown partition");
  script_.SetReachable(false);
  for (int i = 0; i < 2; ++i) {  // silent for 6 s, then 12 s; the round stops at partition 3
    SCOPED_TRACE(i);
    ASSERT_EQ(script_.Answer(unknown, 6s), 3);
    EXPECT_TRUE(readiness_.Check(script_.Now()).ready);
  }
  ASSERT_EQ(script_.Answer(unknown, 6s), 3);  // 18 s
  EXPECT_EQ(readiness_.Check(script_.Now()).reason,
            "waiting for the broker since 2026-01-02T03:04:05Z");
  ASSERT_EQ(script_.Answer(unknown, 6s), 3);
  EXPECT_EQ(log.Count("level=\"warning\" msg=\"No Kafka broker has answered since "
                      "2026-01-02T03:04:05Z, ask the cluster for its metadata: Local: Broker "
                      "transport failure; waiting for the broker\\n\""),
            1)
      << log.All();

  script_.SetReachable(true);
  ASSERT_EQ(script_.Answer(unknown), 3);
  EXPECT_TRUE(readiness_.Check(script_.Now()).ready);
  ASSERT_EQ(script_.Answer(Ends(9)), 4);
  ASSERT_EQ(script_.Answer(unknown), 3);
  EXPECT_EQ(log.Count("level=\"info\" msg=\"A Kafka broker answers again; none had since "
                      "2026-01-02T03:04:05Z\\n\""),
            1)
      << log.All();
  EXPECT_EQ(log.Count("Could not read the end of partition 3 of topic T, query watermarks of "
                      "T/3: Local: Unknown partition"),
            1)
      << log.All();
  EXPECT_EQ(log.Count("level=\"warning\""), 2) << log.All();
  EXPECT_EQ(Read(4), (Figures{5, 9, 4}));
  EXPECT_TRUE(readiness_.Check(script_.Now()).ready);
}

}  // namespace
}  // namespace stelvar::consumer

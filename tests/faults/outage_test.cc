// What the service shows of an outage while it lasts: the lag on the metrics page grows while the
// database is away (in both consumer modes) and is 0 again once everything is stored; readiness
// and the log follow the Kafka broker going away and coming back. Part of the fault suite (it
// stops the shared servers); see fault_test.cc for how to run it by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>

#include "tests/faults/fault_harness.h"
#include "tests/integration/service_fixture.h"

namespace stelvar::faults {
namespace {

using namespace std::chrono_literals;
using e2e::Eventually;

const char* const kLag = "stelvar_consumer_lag_records{partition=\"0\"}";
const char* const kHigh = "stelvar_partition_high_watermark{partition=\"0\"}";
const char* const kPosition = "stelvar_consumer_position{partition=\"0\"}";

struct Mode {
  const char* name;
  const char* consumermode;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// The service's metrics and readiness, asked on this test's own liveness port.
class OutageFixture : public FaultTest {
 protected:
  // The value of the sample `series` on the metrics page; -1 when the page has none (or nothing
  // answers).
  double Sample(const std::string& series) const { return e2e::Sample(MetricsPage(), series); }
  e2e::Answer Readiness() const { return LivenessRequest("GET", "/api/v1/stelvar/ready"); }
};

class OutageTest : public OutageFixture, public ::testing::WithParamInterface<Mode> {
 protected:
  void TearDown() override {
    SetParams({{"consumermode", "partition0"}});
    FaultTest::TearDown();
  }
};

// The partition's end is asked of the broker while the consumption thread waits for the
// database, so the lag grows with the records written meanwhile, and falls to 0 once the
// database is back and the backlog stored.
TEST_P(OutageTest, LagGrowsWhileTheDatabaseIsAwayAndFallsToZeroAfter) {
  SetParams({{"consumermode", GetParam().consumermode}});
  auto svc = Start();
  ASSERT_TRUE(Eventually([&] { return Readiness().status == 200; }, 60s)) << svc->Log();
  producer_->Start();
  ASSERT_TRUE(Eventually([&] { return Sample(kPosition) > 100; }, 30s)) << svc->Log();

  ASSERT_NO_FATAL_FAILURE(CommandOrFail(Server::kMariaDB, "stop"));
  const double highAtStop = Sample(kHigh);
  // The stream goes on (at up to 200 records a second; slower on a busy machine): the records
  // written since the stop are on the page within a refresh or two of their writing.
  ASSERT_TRUE(
      Eventually([&] { return Sample(kLag) >= 50 && Sample(kHigh) >= highAtStop + 50; }, 30s))
      << "lag " << Sample(kLag) << ", high watermark " << Sample(kHigh) << " (" << highAtStop
      << " when the database stopped)\n"
      << svc->Log();
  EXPECT_THAT(Readiness().body, ::testing::StartsWith("waiting for the database since "));

  ASSERT_NO_FATAL_FAILURE(CommandOrFail(Server::kMariaDB, "restart"));
  producer_->Stop();
  const int64_t last = producer_->ProduceLast(60s);
  ASSERT_GT(last, 0) << producer_->FirstError();
  // Every record written is stored: the position reaches the end, and the lag is 0.
  ASSERT_TRUE(Eventually(
      [&] {
        const double high = Sample(kHigh);
        return Sample(kLag) == 0 && high > 0 && Sample(kPosition) == high;
      },
      120s))
      << "lag " << Sample(kLag) << ", high watermark " << Sample(kHigh) << ", position "
      << Sample(kPosition) << "\n"
      << svc->Log();
  EXPECT_EQ(Readiness().status, 200) << Readiness().body;

  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->AwaitExit(10s), 0) << svc->Log();
}

INSTANTIATE_TEST_SUITE_P(Modes, OutageTest,
                         ::testing::Values(Mode{"Default", "partition0"}, Mode{"Group", "group"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the broker away, readiness says since when the service waits for it, one warning says so,
// and one info line says when it answers again; consumption then goes on.
TEST_F(OutageFixture, ReadinessAndTheLogFollowTheBrokerAwayAndBack) {
  auto svc = Start();
  ASSERT_TRUE(svc->AwaitLog("Consuming topic", 60s)) << svc->Log();
  // Started where the group's offset (0) says, announced once at info.
  EXPECT_EQ(e2e::Count(svc->Log(),
                       "level=\"info\" msg=\"Consuming topic ReportingEvents "
                       "partition 0 from offset 0\\n\""),
            1)
      << svc->Log();
  ASSERT_TRUE(Eventually([&] { return Readiness().status == 200; }, 30s)) << svc->Log();

  ASSERT_NO_FATAL_FAILURE(CommandOrFail(Server::kKafka, "stop"));
  ASSERT_TRUE(Eventually([&] { return Readiness().status == 503; }, 60s)) << svc->Log();
  EXPECT_THAT(Readiness().body, ::testing::MatchesRegex("waiting for the broker since "
                                                        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\n"));
  EXPECT_EQ(Liveness(), 200);
  EXPECT_TRUE(svc->AwaitLog("level=\"warning\" msg=\"No Kafka broker has answered since ", 10s))
      << svc->Log();

  ASSERT_NO_FATAL_FAILURE(CommandOrFail(Server::kKafka, "restart"));
  ASSERT_TRUE(Eventually([&] { return Readiness().status == 200; }, 90s))
      << Readiness().body << "\n"
      << svc->Log();
  EXPECT_TRUE(
      svc->AwaitLog("level=\"info\" msg=\"A Kafka broker answers again; none had since ", 10s))
      << svc->Log();
  EXPECT_EQ(e2e::Count(svc->Log(), "No Kafka broker has answered since "), 1) << svc->Log();

  Produce(StreamRecord(1));
  EXPECT_TRUE(Eventually([&] { return Rows("chunkEventTable").size() == 1; }, 60s)) << svc->Log();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->AwaitExit(10s), 0) << svc->Log();
}

}  // namespace
}  // namespace stelvar::faults

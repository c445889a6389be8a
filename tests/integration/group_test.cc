// Several instances of the service in the group mode, sharing the topic's partitions, against the
// real servers: a paced stream of numbered records over every partition while instances join,
// die and stop. Every record must land exactly once, and the rows of each partition in its
// records' order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/kafka/testing/broker.h"
#include "src/sql/testing/test_server.h"
#include "tests/integration/service_fixture.h"

namespace stelvar {
namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using ::testing::HasSubstr;

constexpr const char* kTopic = "ReportingEvents";

// Record n of partition p: a chunk event whose chunk id names both.
std::string Numbered(int32_t partition, int n) {
  return R"({"chunkid":"p)" + std::to_string(partition) + "-" + std::to_string(n) +
         R"(","objectid":"o","targetname":"east","bucketname":"b","timestamp":"t"})";
}

class GroupTest : public e2e::ServiceFixture {
 protected:
  void SetUp() override {
    e2e::ServiceFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    SetParams({{"consumermode", "group"}, {"loglevel", "info"}});
    // A short session, so that a killed instance's partitions move on within seconds.
    ::setenv("STELVAR_GROUP_SESSION_TIMEOUT_MS", "6000", 1);
  }

  void TearDown() override {
    instances_.clear();  // kills what still runs
    // The next test's fixture commits for the group as a non-member: wait until a killed
    // member's session has ended.
    if (admin_) (void)Eventually([&] { return admin_->GroupMembers("stelvar") == 0; }, 30s);
    ::unsetenv("STELVAR_GROUP_SESSION_TIMEOUT_MS");
    SetParams({{"consumermode", "partition0"}});
    e2e::ServiceFixture::TearDown();
  }

  void MakeTopic(int partitions) {
    (void)admin_->DeleteTopic(kTopic);
    Error err = admin_->CreateTopic(kTopic, partitions);
    ASSERT_FALSE(err) << err.text();
    partitions_ = partitions;
  }

  // Instance i listens on free ports of its own.
  e2e::ServiceProcess& StartInstance(int i) {
    const auto at = endpointsOf_.try_emplace(i, e2e::Endpoints::Free()).first;
    instances_[i] = Start(at->second);
    return *instances_[i];
  }

  std::string Readiness(int i) const {
    const auto at = endpointsOf_.find(i);
    if (at == endpointsOf_.end()) return "";
    return e2e::Request(at->second.liveness, "GET", "/api/v1/stelvar/ready").body;
  }

  // Waits until instance i, the one member left, holds every partition and has stored each up
  // to its end (`count` records): a record stored twice would have been stored on the way
  // there, since it reads a partition from where it was assigned it onwards.
  bool AwaitSettledAtEnd(int i, int count) {
    std::string want = "ready: partitions ";
    for (int32_t p = 0; p < partitions_; ++p) want += (p ? "," : "") + std::to_string(p);
    want += "\n";
    return Eventually(
        [&] {
          if (Readiness(i) != want) return false;
          const std::string page =
              e2e::Request(endpointsOf_.at(i).liveness, "GET", "/metrics").body;
          for (int32_t p = 0; p < partitions_; ++p) {
            const std::string series =
                "stelvar_consumer_position{partition=\"" + std::to_string(p) + "\"}";
            if (e2e::Sample(page, series) != count) return false;
          }
          return true;
        },
        60s);
  }

  // Produces `count` records per partition, round robin, `gap` apart; `at(k)` runs before the
  // k-th record (counted over all partitions).
  void Stream(int count, std::chrono::milliseconds gap, const std::function<void(int)>& at) {
    int k = 0;
    for (int n = 0; n < count; ++n) {
      for (int32_t p = 0; p < partitions_; ++p, ++k) {
        at(k);
        auto [offset, err] = admin_->Produce(kTopic, p, "", Numbered(p, n));
        ASSERT_FALSE(err) << err.text();
        std::this_thread::sleep_for(gap);
      }
    }
  }

  // Every record of the stream once, and each partition's rows in its records' order.
  void ExpectExactlyOnceInOrder(int count) {
    const std::vector<std::string> rows = Rows("chunkEventTable");
    std::map<int32_t, std::vector<int>> seen;
    for (const std::string& row : rows) {
      int32_t p = -1;
      int n = -1;
      ASSERT_EQ(std::sscanf(row.c_str(), "p%d-%d|", &p, &n), 2) << row;
      seen[p].push_back(n);
    }
    for (int32_t p = 0; p < partitions_; ++p) {
      std::vector<int> want(static_cast<size_t>(count));
      for (int n = 0; n < count; ++n) want[static_cast<size_t>(n)] = n;
      EXPECT_EQ(seen[p], want) << "partition " << p;
    }
    // One position per partition, at the partition's end.
    const std::vector<std::string> positions = Rows("consumerOffsetTable");
    EXPECT_EQ(positions.size(), static_cast<size_t>(partitions_));
    for (int32_t p = 0; p < partitions_; ++p) {
      const std::string prefix =
          std::string(kTopic) + "|" + std::to_string(p) + "|" + std::to_string(count) + "|";
      EXPECT_TRUE(std::any_of(positions.begin(), positions.end(),
                              [&](const std::string& r) { return r.rfind(prefix, 0) == 0; }))
          << "partition " << p;
    }
  }

  std::string Logs() const {
    std::string all;
    for (const auto& [i, p] : instances_) {
      if (p) all += "--- instance " + std::to_string(i) + "\n" + p->Log();
    }
    return all;
  }

  // A one-partition topic, instance 1 reading it and instance 2 waiting as a standby.
  void StartActiveAndStandby() {
    MakeTopic(1);
    StartInstance(1);
    ASSERT_TRUE(Eventually([&] { return Readiness(1) == "ready: partitions 0\n"; }, 60s)) << Logs();
    StartInstance(2);
    ASSERT_TRUE(
        Eventually([&] { return Readiness(2) == "ready: standby, no partition assigned\n"; }, 60s))
        << Logs();
  }

  int partitions_ = 1;
  std::map<int, e2e::Endpoints> endpointsOf_;
  std::map<int, std::unique_ptr<e2e::ServiceProcess>> instances_;
};

// Two instances share three partitions; a third joins mid-stream; one dies by SIGKILL and one
// stops by SIGTERM while records flow.
TEST_F(GroupTest, InstancesJoinDieAndStopWithoutLosingOrDoublingARecord) {
  MakeTopic(3);
  StartInstance(1);
  StartInstance(2);
  ASSERT_TRUE(Eventually(
      [&] {
        return Readiness(1).starts_with("ready: partitions") &&
               Readiness(2).starts_with("ready: partitions");
      },
      60s))
      << Logs();

  constexpr int kCount = 200;  // per partition
  const int total = kCount * 3;
  Stream(kCount, 15ms, [&](int k) {
    if (k == total / 4) StartInstance(3);
    if (k == total / 2) instances_[1]->Signal(SIGKILL);
    if (k == 3 * total / 4) {
      instances_[2]->Signal(SIGTERM);
      EXPECT_EQ(instances_[2]->AwaitExit(20s), 0) << instances_[2]->Log();
    }
  });
  ASSERT_TRUE(Eventually([&] { return Rows("chunkEventTable").size() >= size_t{total}; }, 90s))
      << Logs();
  ASSERT_TRUE(AwaitSettledAtEnd(3, kCount)) << Readiness(3) << Logs();
  ExpectExactlyOnceInOrder(kCount);
  instances_[3]->Signal(SIGTERM);
  EXPECT_EQ(instances_[3]->AwaitExit(20s), 0) << instances_[3]->Log();
}

// One partition, two instances: the second waits as a standby and takes over when the active one
// is killed.
TEST_F(GroupTest, AStandbyTakesOverWhenTheActiveInstanceDies) {
  ASSERT_NO_FATAL_FAILURE(StartActiveAndStandby());

  constexpr int kCount = 300;
  std::chrono::steady_clock::time_point killed;
  size_t rowsAtKill = 0;
  Stream(kCount, 20ms, [&](int k) {
    if (k == kCount / 3) {
      instances_[1]->Signal(SIGKILL);
      killed = std::chrono::steady_clock::now();
      rowsAtKill = Rows("chunkEventTable").size();
    }
  });
  // The time from the kill until the standby stored its first record.
  ASSERT_TRUE(Eventually([&] { return Rows("chunkEventTable").size() > rowsAtKill; }, 60s))
      << Logs();
  const auto failover = std::chrono::steady_clock::now() - killed;
  ASSERT_TRUE(Eventually([&] { return Rows("chunkEventTable").size() >= size_t{kCount}; }, 60s))
      << Logs();
  ASSERT_TRUE(AwaitSettledAtEnd(2, kCount)) << Readiness(2) << Logs();
  ExpectExactlyOnceInOrder(kCount);
  std::printf("failover (session time-out 6 s): %.1f s\n",
              std::chrono::duration<double>(failover).count());
  instances_[2]->Signal(SIGTERM);
  EXPECT_EQ(instances_[2]->AwaitExit(20s), 0) << instances_[2]->Log();
}

// The group's cases that run on each dialect's server.
class GroupDialectTest : public GroupTest,
                         public ::testing::WithParamInterface<sql::testing::Dialect> {
 protected:
  GroupDialectTest() { dialect_ = GetParam(); }
};

// An instance frozen past its session (SIGSTOP) loses its partition to the standby without
// knowing it; when it wakes, whatever it still tries to store is fenced off.
TEST_P(GroupDialectTest, AFrozenInstanceThatWakesUpStoresNothingTwice) {
  ASSERT_NO_FATAL_FAILURE(StartActiveAndStandby());
  // 500 records after the freeze, 30 ms apart: the stream outlasts the 10 s that it stays frozen.
  constexpr int kCount = 600;
  bool frozen = false, woken = false;
  std::chrono::steady_clock::time_point frozenAt;
  Stream(kCount, 30ms, [&](int k) {
    if (k == kCount / 6) {
      instances_[1]->Signal(SIGSTOP);
      frozen = true;
      frozenAt = std::chrono::steady_clock::now();
    }
    if (frozen && !woken && std::chrono::steady_clock::now() - frozenAt > 10s) {
      instances_[1]->Signal(SIGCONT);
      woken = true;
    }
  });
  ASSERT_TRUE(woken) << "the stream ended before the session did";
  ASSERT_TRUE(Eventually([&] { return Rows("chunkEventTable").size() >= size_t{kCount}; }, 90s))
      << Logs();
  // The woken instance learnt that the partition had gone, or was fenced when it tried to store:
  // after that it stores nothing more, and the standby has read the partition to its end.
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string log = instances_[1]->Log();
        return log.find("was lost to another member") != std::string::npos ||
               log.find("moved to another instance") != std::string::npos;
      },
      20s))
      << instances_[1]->Log();
  ASSERT_TRUE(AwaitSettledAtEnd(2, kCount)) << Readiness(2) << Logs();
  ExpectExactlyOnceInOrder(kCount);
  for (int i : {1, 2}) {
    instances_[i]->Signal(SIGTERM);
    EXPECT_EQ(instances_[i]->AwaitExit(20s), 0) << instances_[i]->Log();
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, GroupDialectTest,
                         ::testing::Values(sql::testing::Dialect::kMySQL,
                                           sql::testing::Dialect::kMSSQL),
                         [](const auto& info) {
                           return std::string(sql::testing::DialectName(info.param));
                         });

// The default mode refuses to start beside group members: its commits would be refused.
TEST_F(GroupTest, TheDefaultModeRefusesToStartWhileTheGroupHasMembers) {
  MakeTopic(1);
  StartInstance(1);
  ASSERT_TRUE(Eventually([&] { return Readiness(1) == "ready: partitions 0\n"; }, 60s)) << Logs();
  SetParams({{"consumermode", "partition0"}});
  e2e::ServiceProcess& other = StartInstance(2);
  EXPECT_EQ(other.AwaitExit(60s), 1) << other.Log();
  EXPECT_THAT(other.Log(), HasSubstr("the consumer group stelvar has 1 members")) << other.Log();
}

// Not part of the suite (scripts/bench-scaling runs it): how fast 1, 2 and 3 instances store a
// backlog spread over three partitions. The instances join first and settle; they are frozen
// (SIGSTOP, well within the session) while the backlog is written, then all go on at once, so
// that the figure is the storing alone, without start-up or rebalances.
TEST_F(GroupTest, DISABLED_ThroughputOfOneTwoAndThreeInstances) {
  const int perPartition = [] {
    const char* n = std::getenv("STELVAR_BENCH_RECORDS");
    return n != nullptr ? std::atoi(n) : 100000;
  }();
  const size_t total = static_cast<size_t>(perPartition) * 3;
  for (int instances = 1; instances <= 3; ++instances) {
    // A fresh database, topic and group for each round.
    ASSERT_FALSE(server_->Exec("DROP DATABASE IF EXISTS VESKReporting").err);
    MakeTopic(3);
    for (int i = 1; i <= instances; ++i) StartInstance(i);
    ASSERT_TRUE(Eventually(
        [&] {
          std::string all;
          for (int i = 1; i <= instances; ++i) {
            const std::string r = Readiness(i);
            if (!r.starts_with("ready: partitions ")) return false;
            all += r.substr(18, r.size() - 19) + ",";
          }
          return std::count(all.begin(), all.end(), ',') == 3;
        },
        60s))
        << Logs();
    for (auto& [i, p] : instances_) p->Signal(SIGSTOP);
    for (int32_t p = 0; p < 3; ++p) {
      std::vector<std::string> values;
      for (int n = 0; n < perPartition; ++n) values.push_back(Numbered(p, n));
      ASSERT_FALSE(admin_->ProduceMany(kTopic, p, values));
    }
    const auto began = std::chrono::steady_clock::now();
    for (auto& [i, p] : instances_) p->Signal(SIGCONT);
    ASSERT_TRUE(Eventually(
        [&] {
          sql::Rows r = server_->Query("SELECT COUNT(*) FROM VESKReporting.chunkEventTable");
          return !r.err && !r.rows.empty() && r.rows[0][0] && std::stoull(*r.rows[0][0]) >= total;
        },
        600s))
        << Logs();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("instances %d: %zu records in %.2f s: %.0f records/s\n", instances, total, seconds,
                static_cast<double>(total) / seconds);
    std::fflush(stdout);
    for (auto& [i, p] : instances_) {
      p->Signal(SIGTERM);
      EXPECT_EQ(p->AwaitExit(30s), 0) << p->Log();
    }
    instances_.clear();
    ASSERT_TRUE(Eventually([&] { return admin_->GroupMembers("stelvar") == 0; }, 60s));
  }
}

}  // namespace
}  // namespace stelvar

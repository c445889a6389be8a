// The service under faults: every record of a paced stream reaches chunkEventTable exactly once
// while a server is killed, stopped or frozen (the database cases on MariaDB, and on the T-SQL
// server with the service in the SQL Server mode: those are skipped where no T-SQL server runs),
// while the service itself is killed or stopped, and while ZooKeeper restarts; hostile_test.cc
// mixes hostile records into the stream. Each case prints one line of figures:
//   fault <name>: sent N, lost L, doubled D, <seconds> s[; what else happened]
//
// These tests kill and restart the shared test servers, so they run alone (ctest label
// `faults`; scripts/test runs them after the other tests; `ctest -L faults -V` shows the figures
// of passing cases too). To run one by hand, start the servers as scripts/test does (from the
// repository root; they stop when the background shell ends) and run the program with a filter:
//
//   (set -euo pipefail; source scripts/lib/test-servers.sh; test_servers_start;
//    test_servers_ready; env | grep ^STELVAR_TEST > /tmp/servers.env; sleep infinity) &
//   set -a; . /tmp/servers.env; set +a
//   build/tests/faults/fault_test --gtest_list_tests
//   build/tests/faults/fault_test --gtest_filter='*MariaDBKilled*'
//
// STELVAR_FAULTS_SEED fixes the random points at which the service is killed (the seed in use is
// printed). Kafka's state folder is taken beside $STELVAR_TEST_CERTS unless
// STELVAR_TEST_KAFKA_STATE names it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>

#include "src/sql/testing/test_server.h"
#include "tests/faults/fault_harness.h"
#include "tests/integration/service_fixture.h"

namespace stelvar::faults {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- A server away for a while ---------------------------------------------------------------

enum class Step { kSigKill, kStop, kSigStop, kSigCont, kRestart };

struct ServerFault {
  const char* name;    // the case's
  const char* figure;  // the figures line's
  Server server;
  Step down;
  std::chrono::seconds outage;  // from the end of `down` to the start of `up`
  Step up;
};

const ServerFault kServerFaults[] = {
    {"MariaDBKilled", "mariadb-sigkill", Server::kMariaDB, Step::kSigKill, 5s, Step::kRestart},
    {"MariaDBStopped", "mariadb-stop", Server::kMariaDB, Step::kStop, 45s, Step::kRestart},
    {"MariaDBFrozen", "mariadb-sigstop", Server::kMariaDB, Step::kSigStop, 40s, Step::kSigCont},
    {"KafkaStopped", "kafka-stop", Server::kKafka, Step::kStop, 10s, Step::kRestart},
    // The same outages of the T-SQL server, with the service in the SQL Server mode.
    {"TdsKilled", "tds-sigkill", Server::kTds, Step::kSigKill, 5s, Step::kRestart},
    {"TdsStopped", "tds-stop", Server::kTds, Step::kStop, 45s, Step::kRestart},
    {"TdsFrozen", "tds-sigstop", Server::kTds, Step::kSigStop, 40s, Step::kSigCont},
};

// The dialect whose server `s` is, for a case about a database server.
sql::testing::Dialect DialectOf(Server s) {
  return s == Server::kTds ? sql::testing::Dialect::kMSSQL : sql::testing::Dialect::kMySQL;
}

void PrintTo(const ServerFault& f, std::ostream* os) { *os << f.name; }

class ServerFaultTest : public FaultTest, public ::testing::WithParamInterface<ServerFault> {
 protected:
  ServerFaultTest() { dialect_ = DialectOf(GetParam().server); }

  void Apply(Server s, Step step) {
    switch (step) {
      case Step::kSigKill:
        return SignalOrFail(s, SIGKILL);
      case Step::kSigStop:
        return SignalOrFail(s, SIGSTOP);
      case Step::kSigCont:
        return SignalOrFail(s, SIGCONT);
      case Step::kStop:
        return CommandOrFail(s, "stop");
      case Step::kRestart:
        return CommandOrFail(s, "restart");
    }
  }
};

TEST_P(ServerFaultTest, EveryRecordLandsOnceAcrossTheOutage) {
  const ServerFault& f = GetParam();
  ASSERT_NO_FATAL_FAILURE(Begin());
  supervisor_->Pause(kLead);
  ASSERT_NO_FATAL_FAILURE(Apply(f.server, f.down));
  supervisor_->Pause(f.outage);
  ASSERT_NO_FATAL_FAILURE(Apply(f.server, f.up));
  supervisor_->Pause(kTail);
  Finish(f.figure);
}

INSTANTIATE_TEST_SUITE_P(Outages, ServerFaultTest, ::testing::ValuesIn(kServerFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The service stopped or killed -------------------------------------------------------------

// A stop must not wait for a database that does not answer: the service ends within 5 s of
// SIGTERM while the database server (MariaDB, or the T-SQL server) is frozen, and the next run
// reads the rest. (On SQL Server the driver shuts the connection's socket down under FreeTDS,
// whose own cancel waits for the frozen server's answer.)
class FrozenDatabaseTest : public FaultTest, public ::testing::WithParamInterface<Server> {
 protected:
  FrozenDatabaseTest() { dialect_ = DialectOf(GetParam()); }
};

TEST_P(FrozenDatabaseTest, SigtermEndsWithinFiveSecondsAndTheNextRunReadsTheRest) {
  const Server db = GetParam();
  ASSERT_NO_FATAL_FAILURE(Begin());
  supervisor_->Pause(kLead);
  ASSERT_NO_FATAL_FAILURE(SignalOrFail(db, SIGSTOP));
  // Long enough for the service to be in the middle of an insert that gets no answer.
  supervisor_->Pause(3s);
  const auto signalled = Clock::now();
  supervisor_->Signal(SIGTERM);
  const int status = supervisor_->run().AwaitExit(5s);
  EXPECT_NE(status, -1) << "still running 5 s after SIGTERM";
  ASSERT_NO_FATAL_FAILURE(SignalOrFail(db, SIGCONT));
  std::string note;
  if (status == -1) {
    // How long it takes once the database answers again, for the report; then it is killed.
    const int late = supervisor_->run().AwaitExit(30s);
    const double took = std::chrono::duration<double>(Clock::now() - signalled).count();
    note = late == -1 ? fmt::format("; still running 30 s after {} resumed, killed", Name(db))
                      : fmt::format(
                            "; ended {:.1f} s after SIGTERM with status {}, once {} "
                            "resumed",
                            took, late, Name(db));
    if (late == -1) {
      supervisor_->Signal(SIGKILL);
      (void)supervisor_->run().AwaitExit(10s);
    }
  } else {
    note = fmt::format("; ended {:.1f} s after SIGTERM with status {}",
                       std::chrono::duration<double>(Clock::now() - signalled).count(), status);
  }
  ASSERT_TRUE(supervisor_->Start()) << supervisor_->run().Log();
  supervisor_->Pause(kTail);
  Finish(fmt::format("sigterm-during-{}-freeze", Name(db)), note);
}

INSTANTIATE_TEST_SUITE_P(Databases, FrozenDatabaseTest,
                         ::testing::Values(Server::kMariaDB, Server::kTds),
                         [](const auto& info) { return std::string(Name(info.param)); });

// The service killed mid-stream, storing into MariaDB or, in the SQL Server mode, the T-SQL
// server: the position and the rows of each batch go in one transaction on both.
class ServiceKilledTest : public FaultTest, public ::testing::WithParamInterface<Server> {
 protected:
  ServiceKilledTest() { dialect_ = DialectOf(GetParam()); }
};

TEST_P(ServiceKilledTest, AtThreeRandomPointsAndRestarted) {
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("STELVAR_FAULTS_SEED")) seed = std::strtoul(s, nullptr, 10);
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> after(1000, 6000);  // ms of the stream before each kill
  ASSERT_NO_FATAL_FAILURE(Begin());
  std::string points;
  for (int i = 0; i < 3; ++i) {
    supervisor_->Pause(std::chrono::milliseconds(after(gen)));
    points += fmt::format("{}{:.1f}", points.empty() ? "" : ", ", Elapsed());
    supervisor_->Signal(SIGKILL);
    ASSERT_NE(supervisor_->run().AwaitExit(10s), -1);
    ASSERT_TRUE(supervisor_->Start()) << supervisor_->run().Log();
  }
  supervisor_->Pause(kTail);
  Finish(fmt::format("service-sigkill-{}", Name(GetParam())),
         fmt::format("; killed at {} s (STELVAR_FAULTS_SEED={})", points, seed));
}

INSTANTIATE_TEST_SUITE_P(Databases, ServiceKilledTest,
                         ::testing::Values(Server::kMariaDB, Server::kTds),
                         [](const auto& info) { return std::string(Name(info.param)); });

TEST_F(FaultTest, ServiceStoppedAndRestartedMidStream) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  supervisor_->Pause(kLead);
  supervisor_->Signal(SIGTERM);
  EXPECT_EQ(supervisor_->run().AwaitExit(10s), 0) << supervisor_->run().Log();
  ASSERT_TRUE(supervisor_->Start()) << supervisor_->run().Log();
  supervisor_->Pause(kTail);
  Finish("service-sigterm");
}

// ---- ZooKeeper restarted -----------------------------------------------------------------------

// Records keep landing while ZooKeeper restarts, and the log-level watch survives it: a level
// set after the restart is applied (debug lines stop at "error" and come back at "debug").
TEST_F(FaultTest, ZooKeeperRestartedWhileRecordsFlowThenALogLevelChangeTakesEffect) {
  const std::string kDebug = "level=\"debug\"";
  ASSERT_NO_FATAL_FAILURE(Begin());
  supervisor_->Pause(kLead);
  ASSERT_NO_FATAL_FAILURE(CommandOrFail(Server::kZooKeeper, "restart"));
  supervisor_->Pause(kTail);

  // Debug lines stopped: none in a 2 s window of the stream, during which rows kept coming.
  auto quiet = [&] {
    const int before = e2e::Count(supervisor_->run().Log(), kDebug);
    const auto rowsBefore = CountStreamRows(*server_);
    supervisor_->Pause(2s);
    const auto rowsAfter = CountStreamRows(*server_);
    return e2e::Count(supervisor_->run().Log(), kDebug) == before && rowsBefore && rowsAfter &&
           rowsAfter->size() > rowsBefore->size();
  };
  const auto changed = Clock::now();
  ASSERT_NO_FATAL_FAILURE(SetParams({{"loglevel", "error"}}));
  bool applied = false;
  while (!applied && Clock::now() - changed < 30s) applied = quiet();
  EXPECT_TRUE(applied) << "debug lines still written 30 s after loglevel was set to error";
  std::string note = fmt::format("; loglevel error applied: {}", applied ? "yes" : "no");

  const int before = e2e::Count(supervisor_->run().Log(), kDebug);
  ASSERT_NO_FATAL_FAILURE(SetParams({{"loglevel", "debug"}}));
  const bool back = e2e::Eventually(
      [&] {
        supervisor_->Poll();
        return e2e::Count(supervisor_->run().Log(), kDebug) > before + 10;
      },
      30s);
  EXPECT_TRUE(back) << "no debug lines 30 s after loglevel was set back to debug";
  note += fmt::format(", debug again: {}", back ? "yes" : "no");
  Finish("zookeeper-restart", note);
}

}  // namespace
}  // namespace stelvar::faults

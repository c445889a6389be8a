#pragma once

// The built stelvar binary against the real ZooKeeper (mutual TLS), MariaDB and Kafka broker of
// scripts/test, with the configuration tree seeded by stelvarctl and czk: the fixture and
// helpers shared by the end-to-end tests (service_test) and the fault-injection suite
// (tests/faults).
//
// The service's topic, group, database and tree are fixed, so these tests run one at a time on a
// set of servers (scripts/test gives the suites that run side by side a set each). Its ports are
// not: each test gives its runs free loopback ports of their own through STELVAR_LIVENESS_ADDR
// and STELVAR_PROFILING_ADDR. The service reads its RSA private key from the
// fixed directory /etc/opt/ambrel/vesk/certs: each run happens in a mount namespace of its own
// (unshare) in which a temporary folder stands in for /etc/opt, so nothing outside the test's
// temporary folders is written.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/config/testing/zk_env.h"
#include "src/kafka/testing/broker.h"
#include "src/sql/sql.h"
#include "src/sql/testing/test_server.h"

namespace stelvar::e2e {

namespace fs = std::filesystem;

inline constexpr const char* kTopic = "ReportingEvents";
inline constexpr const char* kGroup = "stelvar";

// The variable's value, or empty.
std::string Env(const char* name);

std::string ReadFile(const fs::path& p);
void WriteFile(const fs::path& p, const std::string& data,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write);

// Runs a program with arguments, waits for it, and returns its exit status (-1 if it did not
// exit normally). Its standard output is dropped; its standard error goes to the test's.
int RunProgram(const std::vector<std::string>& argv);

// The status code of one plain HTTP request to 127.0.0.1:port (-1 when nothing answers), and
// the body.
struct Answer {
  int status = -1;
  std::string body;
};
Answer Request(int port, const std::string& method, const std::string& path);

// The liveness probe's status on 127.0.0.1:port (-1 when nothing answers).
int Liveness(int port);

// A loopback port that nothing held a moment ago (0 when none was found), for a run of the
// service to listen on.
int FreePort();

// Where one run of the service listens (127.0.0.1 and a port each), and the environment that
// tells it so.
struct Endpoints {
  int liveness = 0;
  int profiling = 0;
  static Endpoints Free();  // two different free ports (0 where none could be had)
  std::vector<std::pair<std::string, std::string>> Env() const;
};

// Polls `cond` every 50 ms until it holds or `limit` has passed; returns its last value. The one
// way these tests wait for something to happen; a test that shows that something does not
// happen waits for what would come before it instead.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// The value of the sample `series` (name and labels as printed) on a metrics page; -1 when the
// page has none.
double Sample(const std::string& page, const std::string& series);

// How often `part` occurs in a log text.
int Count(const std::string& log, const std::string& part);

// The path of one of the project's programs ("stelvar", "stelvarctl"): the one in
// STELVAR_TEST_BIN_DIR when that is set (the package's own files, unpacked), else the build's.
std::string Program(const std::string& name);

// The words of STELVAR_TEST_LAUNCHER, split at blanks: a command that each run of the service is
// started under, inside its mount namespace (none when unset). It must exec the service in the
// process it was started as, so that the process id stays the service's own: e.g.
// "strace -D -f -qq -o FILE" (-D: the tracer runs as a detached grandchild).
std::vector<std::string> LauncherPrefix();

// One run of the service binary: its standard output and error go to a file. The process id is
// the service's own (unshare, the shell and any launcher exec it), so signals and /proc reach the
// service.
class ServiceProcess {
 public:
  // `etcOpt` stands in for /etc/opt; `workDir` is the working directory (it holds certs/).
  // `program` is what runs in the namespace: the service, unless another program and its
  // arguments are given (stelvarctl, which reads the same files). `env` is set in its
  // environment besides UUID and ZK_DIGEST_PASSWORD (e.g. Endpoints::Env()).
  ServiceProcess(const fs::path& etcOpt, const fs::path& workDir, const std::string& uuid,
                 const fs::path& logFile, const std::vector<std::string>& program = {},
                 const std::vector<std::pair<std::string, std::string>>& env = {});
  // Kills a process that is still running.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::string Log() const { return ReadFile(log_); }
  const fs::path& LogPath() const { return log_; }
  pid_t pid() const { return pid_; }

  // Waits until the log holds `part` `times` times or the process ended.
  bool AwaitLog(const std::string& part, std::chrono::milliseconds limit, int times = 1);

  void Signal(int sig);

  // Whether the process has ended (reaps it).
  bool Ended();

  // The exit status once the process ended within `limit` (128 + the signal's number when a
  // signal ended it), else -1.
  int AwaitExit(std::chrono::milliseconds limit);

  std::chrono::steady_clock::duration Lifetime() const { return ended_ - start_; }

 private:
  const fs::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::chrono::steady_clock::time_point start_, ended_;
};

std::string RandomUUID();

// The servers, the tree and the key material, made once for the whole program; per test a fresh
// tree state, database, topic and group offset, and the parameters of a service that reads the
// TLS listener of the broker and the database server of `dialect_` at the debug log level: the
// test MariaDB, or with Dialect::kMSSQL the T-SQL server (DB_URI in the SQL Server form
// host,port). A derived fixture sets `dialect_` before SetUp runs; where no T-SQL server is
// configured, its SQL Server cases are skipped with the reason.
class ServiceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  // The temporary folders go, unless a test failed: then their logs are kept for a look.
  static void TearDownTestSuite();

  void SetUp() override;
  void TearDown() override;

  static void SetParams(const std::vector<std::pair<std::string, std::string>>& params);

  // Puts the tree settings back into the environment for a program about to start: this
  // process's first tree call takes the digest password out of it.
  static void HandOverTreeSettings() { czkEnv_->Reset(); }

  // Starts the service with the key folder `etcOpt` (under the suite's temporary folder),
  // listening on `at` (the test's endpoints_ unless given); its log goes to
  // <test name>-<run>.log there.
  std::unique_ptr<ServiceProcess> Start(const std::string& etcOpt = "etc-opt");
  std::unique_ptr<ServiceProcess> Start(const Endpoints& at, const std::string& etcOpt = "etc-opt");

  // Requests to the endpoints_ of this test's service.
  int Liveness() const { return e2e::Liveness(endpoints_.liveness); }
  Answer LivenessRequest(const std::string& method, const std::string& path) const {
    return Request(endpoints_.liveness, method, path);
  }
  Answer ProfilingRequest(const std::string& method, const std::string& path) const {
    return Request(endpoints_.profiling, method, path);
  }
  std::string MetricsPage() const { return LivenessRequest("GET", "/metrics").body; }

  // The rows of a table as "a|b|c" texts, in insertion order.
  std::vector<std::string> Rows(const std::string& table);
  // The rows of a query on server_ in the same form (empty when it fails).
  std::vector<std::string> QueryRows(const std::string& query);
  // A table of the service's database, named for a statement on server_ in the dialect in use
  // ("VESKReporting.t" for MySQL, "VESKReporting.dbo.t" for SQL Server).
  std::string Table(const std::string& table) const;
  // The password of the database login in use, for checks that no log line holds it.
  const std::string& DBPassword() const { return db_.password; }

  // Produces one record to the topic and returns its offset.
  int64_t Produce(const std::string& value);

  static inline std::string setupError_;
  static inline std::unique_ptr<config::testing::CzkTestEnv> czkEnv_;  // once for the suite
  static inline std::string work_;
  static inline fs::path root_;
  static inline std::string uuid_;
  // The database password encrypted under the service key, per dialect (the tree's db_cred);
  // the SQL Server one is empty when no T-SQL server is configured.
  static inline std::string mysqlCred_, mssqlCred_;

  sql::testing::Dialect dialect_ = sql::testing::Dialect::kMySQL;
  sql::testing::TestServer db_;  // the database server of dialect_, set by SetUp
  std::shared_ptr<sql::DB> server_;
  std::unique_ptr<kafka::testing::Admin> admin_;
  Endpoints endpoints_;  // free ports, picked by SetUp for the runs of this test
  int runs_ = 0;
};

}  // namespace stelvar::e2e

// The built stelvar binary against the real ZooKeeper (mutual TLS), MariaDB and Kafka broker of
// scripts/test, with the configuration tree seeded by stelvar-keytool and czk.
//
// The service has fixed ports (8088, 6060), topic, group and database, so these tests run one
// service at a time and hold every server's lock. The service reads its RSA private key from the
// fixed directory /etc/opt/ambrel/vesk/certs: each run happens in a mount namespace of its own
// (unshare) in which a temporary folder stands in for /etc/opt, so nothing outside the test's
// temporary folders is written.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/config/config_params.h"
#include "src/config/test_util.h"
#include "src/kafka/testing.h"
#include "src/sql/mysql.h"
#include "src/sql/sql.h"

namespace stelvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTopic = "ReportingEvents";
constexpr const char* kGroup = "stelvar";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& data,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, perms);
}

// Runs a program with arguments, waits for it, and returns its exit status (-1 if it did not
// exit normally). Its standard error goes to the test's.
int RunProgram(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The status code of one plain HTTP request to 127.0.0.1:port (-1 when nothing answers), and
// the body.
struct Answer {
  int status = -1;
  std::string body;
};
Answer Request(int port, const std::string& method, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  Answer out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  const std::string req = method + " " + path +
                          " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, n);
  ::close(fd);
  if (resp.size() < 12 || resp.compare(0, 5, "HTTP/") != 0) return out;
  out.status = std::stoi(resp.substr(9, 3));
  if (auto end = resp.find("\r\n\r\n"); end != std::string::npos) out.body = resp.substr(end + 4);
  return out;
}

int Liveness() { return Request(8088, "POST", "/api/v1/stelvar/isalive").status; }

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Lines of a log text that hold `part`.
int Count(const std::string& log, const std::string& part) {
  int n = 0;
  for (std::size_t at = 0; (at = log.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// One run of the service binary: its standard output and error go to a file.
class ServiceProcess {
 public:
  // `etcOpt` stands in for /etc/opt; `workDir` is the working directory (it holds certs/).
  ServiceProcess(const fs::path& etcOpt, const fs::path& workDir, const std::string& uuid,
                 const fs::path& logFile)
      : log_(logFile) {
    std::vector<std::string> argv = {"/usr/bin/unshare"};
    if (::geteuid() != 0) {
      argv.insert(argv.end(), {"--user", "--map-root-user"});
    }
    argv.insert(argv.end(), {"--mount", "--propagation", "private", "/bin/sh", "-c",
                             "mount --bind \"$1\" /etc/opt && cd \"$2\" && exec \"$3\"", "stelvar",
                             etcOpt.string(), workDir.string(), STELVAR_BINARY});
    start_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::setenv("UUID", uuid.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~ServiceProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string Log() const { return ReadFile(log_); }

  // Waits until the log holds `part` `times` times or the process ended.
  bool AwaitLog(const std::string& part, std::chrono::milliseconds limit, int times = 1) {
    return stelvar::Eventually([&] { return Count(Log(), part) >= times || Ended(); }, limit) &&
           Count(Log(), part) >= times;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  bool Ended() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      ended_ = std::chrono::steady_clock::now();
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exited_;
  }

  // The exit status once the process ended within `limit`, else -1.
  int AwaitExit(std::chrono::milliseconds limit) {
    stelvar::Eventually([&] { return Ended(); }, limit);
    return exited_ ? status_ : -1;
  }

  std::chrono::steady_clock::duration Lifetime() const { return ended_ - start_; }

 private:
  const fs::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::chrono::steady_clock::time_point start_, ended_;
};

std::string RandomUUID() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  const uint64_t a = gen(), b = gen();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a >> 16) & 0xffff, static_cast<unsigned>(a) & 0xfff,
                static_cast<unsigned>(b >> 48) & 0xfff,
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// The servers, the tree and the key material, made once for the whole program.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* v :
         {"STELVAR_TEST_MYSQL_ADDR", "STELVAR_TEST_MYSQL_USER", "STELVAR_TEST_MYSQL_PASSWORD",
          "STELVAR_TEST_KAFKA_PLAIN", "STELVAR_TEST_KAFKA_SSL", "STELVAR_TEST_CERTS"}) {
      if (Env(v).empty()) {
        setupError_ = std::string(v) +
                      " is not set: run scripts/test, or source the output of "
                      "scripts/services/{zookeeper,mariadb,kafka} start";
        return;
      }
    }
    if (RunProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}) != 0 &&
        RunProgram({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "--propagation",
                    "private", "/bin/true"}) != 0) {
      setupError_ = "cannot make a mount namespace with unshare (needed to stand in for /etc/opt)";
      return;
    }
    Error err;
    czkEnv_ = config::testutil::CzkTestEnv::Start(&err);
    if (err || czkEnv_ == nullptr) {
      setupError_ = "czk test environment: " + err.text();
      return;
    }
    work_ = czkEnv_->dir();
    // The key material: the private key where the service looks for it, the service key wrapped
    // for this run's server UUID, the database password encrypted under it.
    char tmpl[] = "/tmp/stelvar-e2e.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      setupError_ = "cannot make a temporary folder";
      return;
    }
    root_ = tmpl;
    fs::create_directories(root_ / "etc-opt/ambrel/vesk/certs");
    fs::create_directories(root_ / "etc-opt-nokey/ambrel/vesk/certs");
    fs::create_directories(root_ / "secrets");
    uuid_ = RandomUUID();
    const fs::path secrets = root_ / "secrets";
    WriteFile(secrets / "db-password", Env("STELVAR_TEST_MYSQL_PASSWORD"));
    const std::string kt = KEYTOOL;
    struct Step {
      std::vector<std::string> argv;
    };
    const Step steps[] = {
        {{kt, "genrsa", "--bits", "2048", "--private",
          (root_ / "etc-opt/ambrel/vesk/certs/eprivatekey.pem").string(), "--public",
          (secrets / "public.pem").string()}},
        {{kt, "genkey", "--out", (secrets / "service.key").string()}},
        {{kt, "wrap", "--public", (secrets / "public.pem").string(), "--service-key",
          (secrets / "service.key").string(), "--zk-server-key", uuid_}},
        {{kt, "encrypt", "--service-key", (secrets / "service.key").string(), "--password",
          (secrets / "db-password").string(), "--zk-param", "db_cred"}},
    };
    for (const Step& s : steps) {
      if (RunProgram(s.argv) != 0) {
        setupError_ = "stelvar-keytool " + s.argv[1] + " failed";
        return;
      }
    }
    fs::remove_all(secrets);
  }

  // The temporary folders go, unless a test failed: then their logs are kept for a look.
  static void TearDownTestSuite() {
    czkEnv_.reset();
    if (root_.empty()) return;
    if (::testing::UnitTest::GetInstance()->current_test_suite()->Passed()) {
      fs::remove_all(root_);
    } else {
      std::fprintf(stderr, "service logs kept in %s\n", root_.c_str());
    }
  }

  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    ASSERT_TRUE(fs::exists("/usr/bin/unshare"));
    // A fresh tree state, database, topic and group offset for each test.
    czkEnv_->Reset();
    SetParams({{"kafkauri", Env("STELVAR_TEST_KAFKA_SSL")},
               {"kafkasecuremode", "yes"},
               {"dburi", Env("STELVAR_TEST_MYSQL_ADDR")},
               {"dbuser", Env("STELVAR_TEST_MYSQL_USER")},
               {"dbsecure", "no"},
               {"loglevel", "debug"}});
    server_ = sql::Open("mysql", sql::mysql::Config{Env("STELVAR_TEST_MYSQL_USER"),
                                                    Env("STELVAR_TEST_MYSQL_PASSWORD"),
                                                    Env("STELVAR_TEST_MYSQL_ADDR"), "", ""}
                                     .FormatDSN())
                  .db;
    ASSERT_TRUE(server_);
    ASSERT_FALSE(server_->Exec("DROP DATABASE IF EXISTS VESKReporting").err);
    admin_ = std::make_unique<kafka::testing::Admin>(Env("STELVAR_TEST_KAFKA_PLAIN"));
    (void)admin_->DeleteTopic(kTopic);
    ASSERT_FALSE(admin_->CreateTopic(kTopic));
    ASSERT_FALSE(admin_->Commit(kGroup, kTopic, 0, "Next Offset to consume"));
    // Nothing else may hold the service's ports.
    ASSERT_EQ(Liveness(), -1) << "port 8088 is in use";
    ASSERT_EQ(Request(6060, "GET", "/debug/pprof/").status, -1) << "port 6060 is in use";
  }

  void TearDown() override {
    if (server_) server_->Close();
  }

  static void SetParams(const std::vector<std::pair<std::string, std::string>>& params) {
    for (const auto& [name, value] : params) {
      ASSERT_FALSE(config::SetConfigParam(name, value)) << name;
    }
  }

  std::unique_ptr<ServiceProcess> Start(const std::string& etcOpt = "etc-opt") {
    ++runs_;
    return std::make_unique<ServiceProcess>(
        root_ / etcOpt, work_, uuid_,
        root_ / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                 "-" + std::to_string(runs_) + ".log"));
  }

  // The rows of a table as "a|b|c" texts, in insertion order.
  std::vector<std::string> Rows(const std::string& table) {
    sql::Rows r = server_->Query("SELECT * FROM VESKReporting." + table);
    std::vector<std::string> out;
    if (r.err) return out;
    for (const auto& row : r.rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) line += "|";
        line += row[i] ? *row[i] : "NULL";
      }
      out.push_back(line);
    }
    return out;
  }

  int64_t Produce(const std::string& value) {
    auto [offset, err] = admin_->Produce(kTopic, "", value);
    EXPECT_FALSE(err) << err.text();
    return offset;
  }

  static inline std::string setupError_;
  static inline std::unique_ptr<config::testutil::CzkTestEnv> czkEnv_;  // once for the suite
  static inline std::string work_;
  static inline fs::path root_;
  static inline std::string uuid_;

  std::shared_ptr<sql::DB> server_;
  std::unique_ptr<kafka::testing::Admin> admin_;
  int runs_ = 0;
};

const char* const kChunk =
    R"({"chunkid":"c-1","objectid":"o-1","targetid":4,"targetname":"east","bucketname":"b1",)"
    R"("size":2048,"usecount":1,"isupload":true,"timestamp":"t-1"})";
const char* const kFile =
    R"({"file_id":"f-1","chunkids":[{"chunkid":"c-1","offset":0},{"chunkid":"c-2","offset":512}],)"
    R"("tier_id":1,"target_id":4,"agentname":"ag","vol_name":"v1","target_name":"east",)"
    R"("bucket_name":"b1","file_size":2560,"file_job_id":7,"jobstarttime":"s","jobendtime":"e",)"
    R"("is_upload":false,"is_delete":true,"time_stamp":"t-2"})";
const char* const kMeta =
    R"({"fileid":"f-1","parentid":"d-1","name":"report.pdf","meta_job_id":7,"isfile":true})";
const char* const kJob =
    R"({"ID":7,"Instance":1,"ClTierID":2,"StartTime":"2025-03-01T08:00:00.25-05:00",)"
    R"("EndTime":"2025-03-01T14:00:00+01:00","Status":"done","ErrorDetails":"",)"
    R"("TriggerSource":"cron","FilesMigrated":3,"DataSize":4096,)"
    R"("LastUpdateTime":"2025-03-01T13:00:00Z","PolicyID":9})";

TEST_F(ServiceTest, RecordsLandShutdownIsOrderlyAndARestartResumes) {
  auto svc = Start();
  ASSERT_TRUE(svc->AwaitLog("Stelvar: Initialized and starting to listen", 60s)) << svc->Log();
  EXPECT_EQ(Liveness(), 200);
  EXPECT_EQ(Request(8088, "GET", "/api/v1/stelvar/isalive").status, 405);
  EXPECT_EQ(Request(6060, "GET", "/debug/pprof/").status, 200);

  for (const char* r : {kChunk, kFile, kMeta, kJob}) Produce(r);
  ASSERT_TRUE(Eventually([&] { return Rows("jobEventTable").size() == 1; }, 30s)) << svc->Log();
  EXPECT_THAT(Rows("chunkEventTable"), ElementsAre("c-1|o-1|east|4|b1|2048|1|t-1|1"));
  EXPECT_THAT(Rows("fileChunkInfoTable"), ElementsAre("f-1|c-1|0", "f-1|c-2|512"));
  EXPECT_THAT(Rows("fileEventTable"), ElementsAre("f-1|1|ag|v1|east|4|b1|2560|7|s|e|0|1|t-2"));
  EXPECT_THAT(Rows("metadataEventTable"), ElementsAre("f-1|d-1|report.pdf|7|1"));
  EXPECT_THAT(Rows("jobEventTable"),
              ElementsAre("7|1|2|2025-03-01 13:00:00.25|2025-03-01 13:00:00|done||cron|3|4096|"
                          "2025-03-01 13:00:00"));

  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->AwaitExit(10s), 0) << svc->Log();
  const std::string log = svc->Log();
  // Consumer, then store; the servers are down once the process has ended.
  const auto consumerClosed = log.find("Partition consumer message channel closed.");
  const auto storeDown = log.find("Collector DB Connection has gone down");
  ASSERT_NE(storeDown, std::string::npos) << log;
  EXPECT_LT(consumerClosed, storeDown) << log;
  EXPECT_THAT(log, Not(HasSubstr("Unable to")));
  EXPECT_EQ(Liveness(), -1);
  EXPECT_EQ(Request(6060, "GET", "/debug/pprof/").status, -1);
  EXPECT_THAT(log, Not(HasSubstr(Env("STELVAR_TEST_MYSQL_PASSWORD"))));
  EXPECT_THAT(log, Not(HasSubstr(Env("STELVAR_TEST_ZK_DIGEST_PASSWORD"))));

  kafka::testing::Committed c = admin_->ReadCommitted(kGroup, kTopic);
  ASSERT_FALSE(c.err) << c.err.text();
  EXPECT_EQ(c.offset, 4);
  EXPECT_EQ(c.metadata, "Next Offset to consume");

  // Records sent while the service is down are the first it handles after a restart; none of
  // the earlier ones is handled again.
  Produce(R"({"chunkid":"c-3","objectid":"o-3","targetname":"west","bucketname":"b2",)"
          R"("timestamp":"t-3"})");
  auto again = Start();
  ASSERT_TRUE(Eventually([&] { return Rows("chunkEventTable").size() >= 2; }, 60s)) << again->Log();
  Produce(kMeta);
  ASSERT_TRUE(Eventually([&] { return Rows("metadataEventTable").size() >= 2; }, 30s))
      << again->Log();
  EXPECT_THAT(Rows("chunkEventTable"),
              ElementsAre("c-1|o-1|east|4|b1|2048|1|t-1|1", "c-3|o-3|west|0|b2|0|0|t-3|0"));
  EXPECT_EQ(Rows("fileEventTable").size(), 1u);
  EXPECT_EQ(Rows("jobEventTable").size(), 1u);
  EXPECT_EQ(Rows("metadataEventTable").size(), 2u);
  again->Signal(SIGINT);
  EXPECT_EQ(again->AwaitExit(10s), 0) << again->Log();
  EXPECT_EQ(admin_->ReadCommitted(kGroup, kTopic).offset, 6);
}

TEST_F(ServiceTest, SigtermEndsTheServiceWithinFiveSeconds) {
  auto svc = Start();
  ASSERT_TRUE(svc->AwaitLog("Next offset to consume", 60s)) << svc->Log();
  Produce(kChunk);
  ASSERT_TRUE(Eventually([&] { return Rows("chunkEventTable").size() == 1; }, 30s)) << svc->Log();
  const auto sent = std::chrono::steady_clock::now();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->AwaitExit(10s), 0) << svc->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
}

TEST_F(ServiceTest, TheTraceShowsRecordsInsertsAndOffsetCommits) {
  auto svc = Start();
  ASSERT_TRUE(svc->AwaitLog("Next offset to consume", 60s)) << svc->Log();
  std::atomic<bool> done{false};
  Answer trace;
  std::thread taker([&] {
    trace = Request(6060, "GET", "/debug/pprof/trace?seconds=3");
    done = true;
  });
  // Records keep coming for as long as the trace is taken.
  while (!done) {
    Produce(kFile);
    std::this_thread::sleep_for(100ms);
  }
  taker.join();
  EXPECT_EQ(trace.status, 200);
  for (const char* span : {"record handled", "insert file", "insert file chunk", "offset commit"}) {
    EXPECT_THAT(trace.body, HasSubstr(std::string("\"name\":\"") + span + "\"")) << span;
  }
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->AwaitExit(10s), 0) << svc->Log();
}

TEST_F(ServiceTest, AStoreThatCannotStartEndsTheServiceWithStatusOneWithoutShutDown) {
  // A port on which nothing listens.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  SetParams({{"dburi", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))}});

  auto svc = Start();
  EXPECT_EQ(svc->AwaitExit(120s), 1) << svc->Log();
  ::close(fd);
  const std::string log = svc->Log();
  EXPECT_EQ(Count(log, "level=\"error\" msg=\"Failed to initialize DB : "), 1) << log;
  EXPECT_THAT(log, Not(HasSubstr("Collector DB Connection has gone down")));
  EXPECT_THAT(log, Not(HasSubstr("Stelvar: Initialized and starting to listen")));
  EXPECT_EQ(Liveness(), -1);
}

TEST_F(ServiceTest, AConsumerThatCannotBeCreatedShutsTheStoreDownAndEndsWithStatusOne) {
  SetParams({{"kafkasecuremode", "no"}, {"kafkauri", "127.0.0.1:1"}});
  auto svc = Start();
  EXPECT_EQ(svc->AwaitExit(180s), 1) << svc->Log();
  const std::string log = svc->Log();
  const auto failed = log.find("Stelvar:Error while creating consumer for Message Queue data: ");
  const auto storeDown = log.find("Collector DB Connection has gone down");
  ASSERT_NE(failed, std::string::npos) << log;
  ASSERT_NE(storeDown, std::string::npos) << log;
  EXPECT_LT(failed, storeDown);
}

// The real three-minute path, once: three attempts 60 s apart, liveness answering throughout,
// and a SIGTERM sent during the pauses that waits for the end of start-up.
TEST_F(ServiceTest, AKeyThatCannotBeLoadedGivesThreeRetryLinesAndStatusOne) {
  auto svc = Start("etc-opt-nokey");
  ASSERT_TRUE(svc->AwaitLog(", retrying in 1m0s for the 0 time", 60s)) << svc->Log();
  EXPECT_EQ(Liveness(), 200);
  svc->Signal(SIGTERM);
  ASSERT_TRUE(svc->AwaitLog(", retrying in 1m0s for the 1 time", 90s)) << svc->Log();
  EXPECT_FALSE(svc->Ended());
  EXPECT_EQ(Liveness(), 200);
  ASSERT_TRUE(svc->AwaitLog(", retrying in 1m0s for the 2 time", 90s)) << svc->Log();
  EXPECT_EQ(Liveness(), 200);
  EXPECT_EQ(svc->AwaitExit(90s), 1) << svc->Log();
  EXPECT_GE(svc->Lifetime(), 180s);
  const std::string log = svc->Log();
  EXPECT_EQ(Count(log, "retrying in 1m0s for the"), 3) << log;
  EXPECT_EQ(Count(log, "level=\"error\" msg=\"Failed to initialize the VESK key\""), 1) << log;
  EXPECT_LT(log.find("for the 2 time"), log.find("Failed to initialize the VESK key"));
  EXPECT_THAT(log, Not(HasSubstr("Failed to initialize DB")));
}

}  // namespace
}  // namespace stelvar

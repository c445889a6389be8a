/*
 * Starts and stops the service as a child process and prepares what a run needs: key material,
 * configuration tree, database, topic and group offset. SetUpTestSuite does the costly work once
 * and leaves an error text instead of failing. SetUp turns that text into a failure, then gives
 * each test an empty database and a new topic. Start launches a process with its own log file. The
 * tests watch it by polling with Eventually over its log, its exit status, its HTTP answers and
 * the stored rows.
 */
#include "tests/integration/service_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "src/config/config_params.h"

namespace stelvar::e2e {

using namespace std::chrono_literals;

// Unset and empty look the same to the caller, so the suite's set-up reports a variable set to
// nothing as missing too.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A file that cannot be opened reads as empty.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& data, fs::perms perms) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its permissions are changed.
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, perms);
}

// Runs a program to its end without a time limit and returns its exit status: 127 if it could not
// be started, -1 if a signal ended it. argv[0] must be a path, because execv does not search PATH.
// Only standard output is discarded, so a failing tool's error messages still reach the test's
// output.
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

// Sends one request over loopback. A refused connection or a reply without an HTTP status line
// yields an untouched Answer, so callers can poll a service that is not listening yet.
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
  // Reads until the peer closes the connection, which the request asks for with "Connection:
  // close"; no Content-Length is evaluated.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, n);
  ::close(fd);
  if (resp.size() < 12 || resp.compare(0, 5, "HTTP/") != 0) return out;
  // In "HTTP/1.1 200 OK" the code starts at index 9, after the eight characters of the version and
  // a space, so this takes "200". The length check of 12 above makes sure that all three digits
  // are there.
  out.status = std::stoi(resp.substr(9, 3));
  if (auto end = resp.find("\r\n\r\n"); end != std::string::npos) out.body = resp.substr(end + 4);
  return out;
}

int Liveness(int port) { return Request(port, "POST", "/api/v1/stelvar/isalive").status; }

int FreePort() {
  // Below the kernel's ephemeral range (32768 and up), so that no outgoing connection takes the
  // port before the service binds it, and below the range the test servers pick from (20000 and
  // up).
  std::random_device rd;
  std::uniform_int_distribution<int> pick(10000, 19999);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = pick(rd);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The bind itself is the probe: it fails if another socket holds the port.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  // Zero stands for no port found; SetUp asserts that both ports are above it.
  return 0;
}

Endpoints Endpoints::Free() {
  Endpoints e{FreePort(), FreePort()};
  // FreePort has closed its probe by the time it returns, so the second call can draw the same
  // number as the first. Draw again until the two differ, ten times at most.
  for (int i = 0; i < 10 && e.profiling == e.liveness; ++i) e.profiling = FreePort();
  return e;
}

std::vector<std::pair<std::string, std::string>> Endpoints::Env() const {
  return {{"STELVAR_LIVENESS_ADDR", "127.0.0.1:" + std::to_string(liveness)},
          {"STELVAR_PROFILING_ADDR", "127.0.0.1:" + std::to_string(profiling)}};
}

// Polls about every 50 ms. The limit is checked only between calls, so a slow condition can
// overrun it.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the limit, so that a condition that came true during the final sleep still
  // counts. With a limit of zero this is the only try.
  return cond();
}

// The newline before and the space after make the key match a whole series name at the start of a
// line: "a_b" finds neither "a_b_total" nor "x_a_b". A series that is absent gives -1, which no
// count of records equals.
double Sample(const std::string& page, const std::string& series) {
  const std::string key = "\n" + series + " ";
  const size_t at = page.find(key);
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + key.size()));
}

// Counts occurrences that do not overlap: "aa" is found twice in "aaaa". The part must not be
// empty, since the search moves on by its length.
int Count(const std::string& log, const std::string& part) {
  int n = 0;
  for (std::size_t at = 0; (at = log.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// STELVAR_TEST_BIN_DIR takes precedence over the built-in paths. Without it, any name but
// "stelvar" gives stelvarctl.
std::string Program(const std::string& name) {
  if (const std::string dir = Env("STELVAR_TEST_BIN_DIR"); !dir.empty()) return dir + "/" + name;
  return name == "stelvar" ? STELVAR_BINARY : STELVARCTL;
}

// Splits at white space only; quotes have no special meaning. An unset variable gives no words,
// and the service is then started directly.
std::vector<std::string> LauncherPrefix() {
  std::vector<std::string> words;
  std::istringstream in(Env("STELVAR_TEST_LAUNCHER"));
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The command is a chain in which unshare, the shell and then the service replace one another by
// exec. They keep one process id, so pid_ is the service's own and Signal reaches it, as long as a
// launcher in between also execs.
ServiceProcess::ServiceProcess(const fs::path& etcOpt, const fs::path& workDir,
                               const std::string& uuid, const fs::path& logFile,
                               const std::vector<std::string>& program,
                               const std::vector<std::pair<std::string, std::string>>& env)
    : log_(logFile) {
  std::vector<std::string> argv = {"/usr/bin/unshare"};
  // Mounting needs root's rights. Other users get them inside a user namespace of their own, where
  // they are mapped to root.
  if (::geteuid() != 0) {
    argv.insert(argv.end(), {"--user", "--map-root-user"});
  }
  // The shell takes "stelvar" as $0, the folder for /etc/opt as $1 and the working folder as $2.
  // After "shift 2", "$@" is just the launcher and the program appended below. The mount is
  // private to the namespace, so the machine's own /etc/opt stays as it is and several instances
  // can run side by side.
  argv.insert(argv.end(), {"--mount", "--propagation", "private", "/bin/sh", "-c",
                           "mount --bind \"$1\" /etc/opt && cd \"$2\" && shift 2 && exec \"$@\"",
                           "stelvar", etcOpt.string(), workDir.string()});
  const std::vector<std::string> launcher = LauncherPrefix();
  argv.insert(argv.end(), launcher.begin(), launcher.end());
  if (program.empty()) {
    argv.push_back(Program("stelvar"));
  } else {
    argv.insert(argv.end(), program.begin(), program.end());
  }
  // The tree's client in this process takes ZK_DIGEST_PASSWORD out of the environment once it
  // has read it: each run of the service gets it from the suite's variable.
  const std::string digestPassword = Env("STELVAR_TEST_ZK_DIGEST_PASSWORD");
  start_ = std::chrono::steady_clock::now();
  // Taken before the fork: the child compares it with getppid(), which gives another process once
  // the parent has died.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Dies with the test: a test killed at its time limit must leave no instance behind, still a
    // member of the consumer group that the next suite's set-up finds busy.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test died before the line above
    // Close-on-exec applies to this descriptor only; its copies made by dup2 stay open in the
    // service.
    const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::setenv("UUID", uuid.c_str(), 1);
    ::setenv("ZK_DIGEST_PASSWORD", digestPassword.c_str(), 1);
    // Set last, so that an entry here overrides an inherited variable or one of the two above.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

// SIGKILL also ends a process that is stopped by SIGSTOP. Once Ended has reaped the child, its id
// may belong to another process, hence the check of exited_.
ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Gives up early when the process ends. The log is then counted once more, so a line written just
// before the exit still counts.
bool ServiceProcess::AwaitLog(const std::string& part, std::chrono::milliseconds limit, int times) {
  return Eventually([&] { return Count(Log(), part) >= times || Ended(); }, limit) &&
         Count(Log(), part) >= times;
}

void ServiceProcess::Signal(int sig) { ::kill(pid_, sig); }

// A child can be reaped only once, so the first success is remembered and later calls return it. A
// death by signal is reported as a shell does: SIGKILL, number 9, gives 137. ended_ is the time at
// which the exit was noticed, not when it happened.
bool ServiceProcess::Ended() {
  if (exited_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    ended_ = std::chrono::steady_clock::now();
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exited_;
}

// Returns -1 if the process still runs at the limit, and leaves it running.
int ServiceProcess::AwaitExit(std::chrono::milliseconds limit) {
  Eventually([&] { return Ended(); }, limit);
  return exited_ ? status_ : -1;
}

// Fills the layout of a version 4 UUID: the third group starts with a fixed 4 and the fourth with
// a fixed 8, the remaining digits are random.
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

void ServiceFixture::SetUpTestSuite() {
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
  // Either way of making the namespace will do: the first works for root, the second for other
  // users where the kernel permits it.
  if (RunProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}) != 0 &&
      RunProgram({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "--propagation",
                  "private", "/bin/true"}) != 0) {
    setupError_ = "cannot make a mount namespace with unshare (needed to stand in for /etc/opt)";
    return;
  }
  Error err;
  czkEnv_ = config::testing::CzkTestEnv::Start(&err);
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
  const std::string kt = Program("stelvarctl");
  struct Step {
    std::vector<std::string> argv;
  };
  // The order matters: wrap needs the public key from genrsa and the service key from genkey, and
  // encrypt needs that service key. Encrypt must stay last, because the SQL Server part below
  // picks it by position.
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
    czkEnv_->Reset();
    if (RunProgram(s.argv) != 0) {
      setupError_ = "stelvarctl " + s.argv[1] + " failed";
      return;
    }
  }
  // Each dialect's password encrypted in turn; SetUp puts the one in use into the tree.
  auto cred = [](std::string* out) {
    czkEnv_->Reset();
    config::ConfigValue v = config::GetConfigParam("db_cred");
    if (v.err || v.value.empty()) return false;
    *out = std::move(v.value);
    return true;
  };
  if (!cred(&mysqlCred_)) {
    setupError_ = "the encrypted database password could not be read back from the tree";
    return;
  }
  // Only where a T-SQL server is configured: the SQL Server cases say themselves why they skip.
  if (!Env("STELVAR_TEST_MSSQL_ADDR").empty()) {
    const sql::testing::TestServer mssql =
        sql::testing::TestServerFor(sql::testing::Dialect::kMSSQL);
    if (mssql.missing.empty()) {
      WriteFile(secrets / "db-password", mssql.password);
      // The step names the password file by path, so running it again after the file was rewritten
      // encrypts the other password under the same service key. It replaces db_cred in the tree,
      // which is why the first result was read back before.
      const Step& encrypt = steps[std::size(steps) - 1];
      czkEnv_->Reset();
      if (RunProgram(encrypt.argv) != 0 || !cred(&mssqlCred_)) {
        setupError_ = "stelvarctl encrypt failed for the SQL Server password";
        return;
      }
    }
  }
  // The plain passwords and the unwrapped service key are not needed after this; the private key
  // lies under etc-opt and stays.
  fs::remove_all(secrets);
}

// The folder holds the service logs, so it is removed only when the whole suite passed. An empty
// root_ means that set-up ended before the folder was made.
void ServiceFixture::TearDownTestSuite() {
  czkEnv_.reset();
  if (root_.empty()) return;
  if (::testing::UnitTest::GetInstance()->current_test_suite()->Passed()) {
    fs::remove_all(root_);
  } else {
    std::fprintf(stderr, "service logs kept in %s\n", root_.c_str());
  }
}

// A failed assertion or a skip returns from this function only. A derived SetUp must therefore
// check for both before it goes on, as server_ and admin_ may not be set.
void ServiceFixture::SetUp() {
  ASSERT_TRUE(setupError_.empty()) << setupError_;
  ASSERT_TRUE(fs::exists("/usr/bin/unshare"));
  // A fresh tree state, database, topic and group offset for each test.
  db_ = sql::testing::TestServerFor(dialect_);
  if (!db_.skip.empty()) GTEST_SKIP() << db_.skip;
  ASSERT_TRUE(db_.missing.empty()) << db_.missing;
  const bool mssql = dialect_ == sql::testing::Dialect::kMSSQL;
  czkEnv_->Reset();
  SetParams({{"kafkauri", Env("STELVAR_TEST_KAFKA_SSL")},
             {"kafkasecuremode", "yes"},
             {"dburi", db_.addr},
             {"dbuser", db_.user},
             {"db_cred", mssql ? mssqlCred_ : mysqlCred_},
             {"dbsecure", "no"},
             {"loglevel", "debug"}});
  server_ = db_.Pool("");
  ASSERT_TRUE(server_);
  ASSERT_FALSE(server_
                   ->Exec(mssql
                              ? "IF DB_ID('VESKReporting') IS NOT NULL DROP DATABASE VESKReporting"
                              : "DROP DATABASE IF EXISTS VESKReporting")
                   .err);
  admin_ = std::make_unique<kafka::testing::Admin>(Env("STELVAR_TEST_KAFKA_PLAIN"));
  (void)admin_->DeleteTopic(kTopic);
  ASSERT_FALSE(admin_->CreateTopic(kTopic));
  // The commit comes from outside the group, which the broker refuses while the group has members,
  // so no instance from an earlier test may still belong to it.
  ASSERT_FALSE(admin_->Commit(kGroup, kTopic, 0, "Next Offset to consume"));
  endpoints_ = Endpoints::Free();
  ASSERT_TRUE(endpoints_.liveness > 0 && endpoints_.profiling > 0) << "no free loopback port";
}

void ServiceFixture::TearDown() {
  if (server_) server_->Close();
}

// Stops at the first parameter that cannot be set; the ones before it remain changed. The caller
// carries on unless it checks for a fatal failure.
void ServiceFixture::SetParams(const std::vector<std::pair<std::string, std::string>>& params) {
  for (const auto& [name, value] : params) {
    ASSERT_FALSE(config::SetConfigParam(name, value)) << name;
  }
}

std::unique_ptr<ServiceProcess> ServiceFixture::Start(const std::string& etcOpt) {
  return Start(endpoints_, etcOpt);
}

std::unique_ptr<ServiceProcess> ServiceFixture::Start(const Endpoints& at,
                                                      const std::string& etcOpt) {
  // The run number keeps a restart within one test from truncating the log of the run before: with
  // runs_ at 2, test "Case/0" writes to "Case-0-2.log".
  ++runs_;
  // A parameterized test's name holds a '/'.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  HandOverTreeSettings();
  return std::make_unique<ServiceProcess>(root_ / etcOpt, work_, uuid_,
                                          root_ / (name + "-" + std::to_string(runs_) + ".log"),
                                          std::vector<std::string>{}, at.Env());
}

std::string ServiceFixture::Table(const std::string& table) const {
  return dialect_ == sql::testing::Dialect::kMSSQL ? "VESKReporting.dbo." + table
                                                   : "VESKReporting." + table;
}

std::vector<std::string> ServiceFixture::Rows(const std::string& table) {
  return QueryRows("SELECT * FROM " + Table(table));
}

// Joins the columns with '|' and writes a null as NULL. A failed query gives no rows rather than a
// test failure, so a test can poll a table that does not exist yet.
std::vector<std::string> ServiceFixture::QueryRows(const std::string& query) {
  sql::Rows r = server_->Query(query);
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

int64_t ServiceFixture::Produce(const std::string& value) {
  auto [offset, err] = admin_->Produce(kTopic, "", value);
  // EXPECT, because ASSERT returns without a value and cannot be used in a function that has a
  // result.
  EXPECT_FALSE(err) << err.text();
  return offset;
}

}  // namespace stelvar::e2e

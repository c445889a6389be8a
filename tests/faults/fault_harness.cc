/*
 * Drives a service through server faults and checks that a numbered record stream reaches its
 * table without loss or doubling. Servers are found through their state folders and pid files,
 * then signalled directly or through their scripts. Producer threads share a lock-guarded counter
 * and schedule, and sort each number into confirmed or uncertain. The fixture needs SetUp, Begin,
 * the fault and Finish in that order. Finish stops the stream, sends one last record as an end
 * marker, waits for its row while the supervisor restarts crashed runs, then compares row counts
 * with the confirmed numbers.
 */
#include "tests/faults/fault_harness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "src/kafka/testing/broker.h"

namespace stelvar::faults {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Test servers --------------------------------------------------------------------------

namespace {

struct ServerFiles {
  const char* script;   // under scripts/services
  const char* pidFile;  // in the state folder
  const char* comm;     // the process's name
};

ServerFiles Files(Server s) {
  switch (s) {
    case Server::kMariaDB:
      return {"mariadb", "mariadbd.pid", "mariadbd"};
    case Server::kKafka:
      return {"kafka", "pid", "java"};
    case Server::kZooKeeper:
      return {"zookeeper", "pid", "java"};
    case Server::kTds:
      return {"tds", "data/postmaster.pid", "postgres"};
  }
  return {"", "", ""};
}

// A file that cannot be opened gives an empty string, because the failed read leaves `line`
// untouched.
std::string FirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// The process's state letter from /proc (R, S, T for stopped, Z, ...); 0 when there is none.
char ProcState(pid_t pid) {
  const std::string stat = e2e::ReadFile(fmt::format("/proc/{}/stat", pid));
  // The process name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the reliable mark. In "12 (java) S 1" it is at index 8 and the state letter at 10.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Whether pid is a live process of the server (a pid file left by a killed server may name a
// pid that another process has taken since).
bool IsServerProcess(Server s, pid_t pid) {
  // Also stops the -1 of ServerPid here; kill() would take zero or a negative pid as a group of
  // processes.
  if (pid <= 0) return false;
  std::string comm = FirstLine(fmt::format("/proc/{}/comm", pid));
  const char state = ProcState(pid);
  // A zombie keeps its /proc entry and name, so the name alone does not prove life. A stopped
  // process ('T') does count as live, which lets SignalServer resume it.
  return comm == Files(s).comm && state != 0 && state != 'Z' && state != 'X';
}

}  // namespace

const char* Name(Server s) { return Files(s).script; }

std::vector<Server> Servers() {
  std::vector<Server> out = {Server::kMariaDB, Server::kKafka, Server::kZooKeeper};
  if (!StateDir(Server::kTds).empty()) out.push_back(Server::kTds);
  return out;
}

fs::path StateDir(Server s) {
  switch (s) {
    case Server::kMariaDB: {
      const std::string sock = e2e::Env("STELVAR_TEST_MYSQL_SOCKET");
      // The socket's folder is the state folder: /tmp/t/db/my.sock gives /tmp/t/db.
      return sock.empty() ? fs::path() : fs::path(sock).parent_path();
    }
    case Server::kKafka: {
      if (std::string dir = e2e::Env("STELVAR_TEST_KAFKA_STATE"); !dir.empty()) return dir;
      const std::string certs = e2e::Env("STELVAR_TEST_CERTS");
      // Takes the sibling of the certificates folder: /tmp/t/certs gives /tmp/t/kafka.
      return certs.empty() ? fs::path() : fs::path(certs).parent_path() / "kafka";
    }
    case Server::kZooKeeper:
      return e2e::Env("STELVAR_TEST_ZK_STATE");
    case Server::kTds:
      return e2e::Env("STELVAR_TEST_MSSQL_STATE");
  }
  return {};
}

std::string CheckServerControl() {
  // The T-SQL server is left out because it is optional: Servers() lists it only when its folder
  // is named.
  for (Server s : {Server::kMariaDB, Server::kKafka, Server::kZooKeeper}) {
    const fs::path dir = StateDir(s);
    if (dir.empty() || !fs::is_directory(dir)) {
      return fmt::format(
          "no state folder of the {} test server at '{}' (it comes from "
          "STELVAR_TEST_MYSQL_SOCKET, STELVAR_TEST_ZK_STATE, and STELVAR_TEST_KAFKA_STATE or the "
          "folder beside STELVAR_TEST_CERTS)",
          Name(s), dir.string());
    }
  }
  return {};
}

pid_t ServerPid(Server s) {
  const std::string text = FirstLine(StateDir(s) / Files(s).pidFile);
  try {
    // stol throws on text that does not start with a number, and the handler turns that into the
    // same -1 as a missing or empty file.
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  } catch (const std::exception&) {
    return -1;
  }
}

bool SignalServer(Server s, int sig) {
  const pid_t pid = ServerPid(s);
  // The pid is checked right before use, so a stale pid file does not send the signal to an
  // unrelated process.
  if (!IsServerProcess(s, pid)) return false;
  // Other signals, such as SIGTERM, take the kill() below and reach only the process named in the
  // pid file.
  if (s == Server::kTds && (sig == SIGKILL || sig == SIGSTOP || sig == SIGCONT)) {
    return e2e::RunProgram({"/bin/bash", std::string(STELVAR_SERVICES_DIR) + "/tds", "signal",
                            StateDir(s).string(),
                            sig == SIGKILL   ? "KILL"
                            : sig == SIGSTOP ? "STOP"
                                             : "CONT"}) == 0;
  }
  return ::kill(pid, sig) == 0;
}

bool ServerCommand(Server s, const std::string& command) {
  return e2e::RunProgram({"/bin/bash", std::string(STELVAR_SERVICES_DIR) + "/" + Name(s), command,
                          StateDir(s).string()}) == 0;
}

void EnsureServerUp(Server s) {
  const pid_t pid = ServerPid(s);
  if (IsServerProcess(s, pid)) {
    // A frozen server still passes the live check, so it is resumed rather than restarted and
    // keeps its process.
    if (ProcState(pid) == 'T') SignalServer(s, SIGCONT);
    return;
  }
  if (!ServerCommand(s, "restart")) {
    // Only reported, so that a caller looping over the servers still gets to the remaining ones.
    std::fprintf(stderr, "fault suite: the %s test server could not be restarted\n", Name(s));
  }
}

// ---- The numbered stream ---------------------------------------------------------------------

std::string StreamRecord(int64_t n) {
  // Doubled braces come out as single ones and {0} repeats n, so 7 gives chunkid "n-7" and size 7.
  // CountStreamRows relies on the "n-" prefix to find these rows again.
  return fmt::format(
      R"({{"chunkid":"n-{0}","objectid":"o-{0}","targetid":1,"targetname":"stream",)"
      R"("bucketname":"b","size":{0},"usecount":1,"isupload":true,"timestamp":"t-{0}"}})",
      n);
}

PacedProducer::PacedProducer(std::string brokers, double perSecond)
    : brokers_(std::move(brokers)), perSecond_(perSecond) {}

PacedProducer::~PacedProducer() { Stop(); }

void PacedProducer::Start() {
  {
    base::MutexLock lock(mu_);
    // Set before the threads exist, so the first record is due one step from now.
    slot_ = Clock::now();
  }
  for (int i = 0; i < kThreads; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { Run(stop); });
  }
}

void PacedProducer::Stop() {
  // All threads are asked before the first join, so they finish their current produce side by
  // side. A second call finds no threads and does nothing, which lets the destructor call Stop
  // again.
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

bool PacedProducer::ProduceOne(int64_t n) {
  kafka::testing::Admin admin(brokers_);
  auto [offset, err] = admin.Produce(e2e::kTopic, "", StreamRecord(n));
  // The lock is taken only after the delivery has ended; holding it earlier would make the threads
  // produce one at a time.
  base::MutexLock lock(mu_);
  if (err) {
    uncertain_.push_back(n);
    if (firstError_.empty()) firstError_ = err.text();
    return false;
  }
  sent_.push_back(n);
  return true;
}

void PacedProducer::Run(std::stop_token stop) {
  // The step is that of the whole stream: 200 a second gives 5 ms, so four threads have about 20
  // ms each per record. The rate must be above zero.
  const auto step =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond_));
  while (!stop.stop_requested()) {
    int64_t n;
    Clock::time_point slot;
    {
      // Number and slot are taken under one lock, so both rise together across the threads. A slot
      // may lie at most 100 ms back, which at a 5 ms step lets about 20 records catch up at once
      // after a stall.
      base::MutexLock lock(mu_);
      n = next_++;
      // After a stall (the broker away) the pace goes on from now, without a burst.
      slot_ = std::max(slot_ + step, Clock::now() - 100ms);
      slot = slot_;
    }
    // Sleeps outside the lock so the other threads can take their slots; a slot already past
    // returns at once.
    std::this_thread::sleep_until(slot);
    if (stop.stop_requested()) {
      // Taken but never produced: the number stays unused.
      break;
    }
    // A failed number is not tried again, as its record may have landed and a second copy would
    // look like a doubled row.
    ProduceOne(n);
  }
}

// Each try takes a fresh number and a failed one joins the uncertain list. The limit is checked
// only between tries, so a slow produce can run past it.
int64_t PacedProducer::ProduceLast(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int64_t n;
    {
      base::MutexLock lock(mu_);
      n = next_++;
    }
    if (ProduceOne(n)) return n;
    std::this_thread::sleep_for(500ms);
  }
  return -1;
}

std::vector<int64_t> PacedProducer::sent() {
  base::MutexLock lock(mu_);
  return sent_;
}

std::vector<int64_t> PacedProducer::uncertain() {
  base::MutexLock lock(mu_);
  return uncertain_;
}

std::string PacedProducer::FirstError() {
  base::MutexLock lock(mu_);
  return firstError_;
}

std::optional<std::map<int64_t, int>> CountStreamRows(sql::DB& db, const std::string& table) {
  sql::Rows r = db.Query("SELECT chunkid, COUNT(*) FROM " + table +
                         " WHERE chunkid LIKE 'n-%' GROUP BY chunkid");
  // Kept apart from an empty map, which means the table was read and holds no stream rows.
  if (r.err) return std::nullopt;
  std::map<int64_t, int> out;
  for (const sql::Row& row : r.rows) {
    if (row.size() != 2 || !row[0] || !row[1]) continue;
    try {
      // Drops the "n-" prefix: "n-42" with a count of 2 becomes out[42] = 2.
      out[std::stoll(row[0]->substr(2))] = std::stoi(*row[1]);
    } catch (const std::exception&) {
      // not a number of the stream
    }
  }
  return out;
}

// With rows {1:1, 2:3, 5:1}, sent {1, 2, 4} and uncertain {5, 6}, one is lost (4), two are doubled
// (the extra rows of 2) and one uncertain number landed (5). The missing 6 is not a loss, since it
// was never confirmed.
Tally Reckon(const std::map<int64_t, int>& rows, const std::vector<int64_t>& sent,
             const std::vector<int64_t>& uncertain) {
  constexpr std::size_t kSample = 10;
  Tally t;
  t.sent = static_cast<int64_t>(sent.size());
  t.uncertain = static_cast<int64_t>(uncertain.size());
  // Threads confirm out of order; sorting makes the sample hold the lowest lost numbers.
  std::vector<int64_t> sorted = sent;
  std::sort(sorted.begin(), sorted.end());
  for (int64_t n : sorted) {
    if (rows.count(n) == 0) {
      ++t.lost;
      if (t.lostSample.size() < kSample) t.lostSample.push_back(n);
    }
  }
  for (int64_t n : uncertain) t.uncertainLanded += rows.count(n);
  for (const auto& [n, count] : rows) {
    if (count > 1) {
      t.doubled += count - 1;
      if (t.doubledSample.size() < kSample) t.doubledSample.push_back(n);
    }
  }
  return t;
}

// ---- The service under a supervisor ----------------------------------------------------------

bool Supervisor::Start(std::chrono::milliseconds limit) {
  // Stored before the wait, so run() means the new run and its log survives a failed start.
  runs_.push_back(start_());
  asked_ = false;
  return run().AwaitLog("Next offset to consume", limit) && !run().Ended();
}

void Supervisor::Signal(int sig) {
  // Any signal sets this, even one that does not end the run, and Poll then ignores the run until
  // Start launches another.
  asked_ = true;
  run().Signal(sig);
}

void Supervisor::Poll() {
  // The empty check must come first, because run() takes the last element.
  if (runs_.empty() || asked_ || !run().Ended()) return;
  const int status = run().AwaitExit(0ms);
  endings_.push_back(fmt::format("run {} ended by itself with status {} after {:.1f} s",
                                 runs_.size(), status,
                                 std::chrono::duration<double>(run().Lifetime()).count()));
  // Keeps an end with status 0 from being recorded again at each later Poll; a restart below
  // clears it for the new run.
  asked_ = true;
  if (status != 0) {
    std::this_thread::sleep_for(kRestartPause);
    runs_.push_back(start_());
    asked_ = false;
  }
}

void Supervisor::Pause(std::chrono::milliseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
    Poll();
    // The last sleep is shortened to finish at `end`, though a restart inside Poll can still
    // overrun it by its own pause.
    std::this_thread::sleep_for(std::min<Clock::duration>(200ms, end - Clock::now()));
  }
}

std::string Supervisor::Endings() const {
  std::string out;
  for (const std::string& e : endings_) out += (out.empty() ? "" : "; ") + e;
  return out;
}

std::string Supervisor::ErrorLines(std::size_t max) const {
  // Distinct lines, in the order they first came, with how often each came.
  std::vector<std::string> order;
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    std::istringstream log(runs_[i]->Log());
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("level=\"error\"", 0) != 0) continue;
      // Long lines (a record's text) are cut for the report.
      if (line.size() > 300) line = line.substr(0, 300) + "...";
      // The run number is part of the key, so the same message in two runs is counted separately.
      // Lines that differ only after the cut count as one.
      line = fmt::format("run {}: {}", i + 1, line);
      if (seen[line]++ == 0) order.push_back(line);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < order.size() && i < max; ++i) {
    out += fmt::format("  {} (x{})\n", order[i], seen[order[i]]);
  }
  if (order.size() > max) out += fmt::format("  ... {} distinct lines in all\n", order.size());
  return out;
}

long ResidentKiB(pid_t pid) {
  std::istringstream status(e2e::ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of "VmRSS:"; strtol passes over the blanks and stops before the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// ---- The fixture -----------------------------------------------------------------------------

namespace {

std::string Join(const std::vector<int64_t>& v) {
  std::string out;
  for (int64_t n : v) out += (out.empty() ? "" : " ") + std::to_string(n);
  return out;
}

}  // namespace

void FaultTest::SetUp() {
  const std::string missing = CheckServerControl();
  ASSERT_TRUE(missing.empty()) << missing;
  // An earlier run that was cut short may have left a server down or frozen.
  for (Server s : Servers()) EnsureServerUp(s);
  ServiceFixture::SetUp();
  // A fatal failure in the base SetUp only returns from that function, so it has to be checked
  // here. TearDown copes with the two pointers still being null.
  if (HasFatalFailure() || IsSkipped()) return;
  supervisor_ = std::make_unique<Supervisor>([this] { return Start(); });
  producer_ = std::make_unique<PacedProducer>(e2e::Env("STELVAR_TEST_KAFKA_PLAIN"), kPace);
}

void FaultTest::TearDown() {
  // The producer's threads are joined first, then the runs are released, and the servers are
  // brought back before the base fixture cleans up.
  producer_.reset();
  supervisor_.reset();
  for (Server s : Servers()) EnsureServerUp(s);
  ServiceFixture::TearDown();
}

void FaultTest::Begin() {
  began_ = Clock::now();
  ASSERT_TRUE(supervisor_->Start()) << supervisor_->run().Log();
  producer_->Start();
}

double FaultTest::Elapsed() const {
  return std::chrono::duration<double>(Clock::now() - began_).count();
}

void FaultTest::SignalOrFail(Server s, int sig) {
  ASSERT_TRUE(SignalServer(s, sig)) << "no live " << Name(s) << " process to signal";
}

void FaultTest::CommandOrFail(Server s, const std::string& command) {
  ASSERT_TRUE(ServerCommand(s, command)) << Name(s) << " " << command << " failed";
}

bool FaultTest::AwaitCatchUp(int64_t last) {
  // Generous: a service that retries with a backoff gets time to come back after the fault; one
  // that has stopped making progress is given up on sooner.
  constexpr auto kLimit = 150s;
  constexpr auto kStalled = 45s;
  const auto end = Clock::now() + kLimit;
  auto changed = Clock::now();
  // Lower than any real total, so the first successful read counts as progress even with no rows.
  int64_t seen = -1;
  while (Clock::now() < end && Clock::now() - changed < kStalled) {
    supervisor_->Poll();
    if (auto rows = CountStreamRows(*server_, Table("chunkEventTable"))) {
      if (rows->count(last)) return true;
      int64_t total = 0;
      for (const auto& [n, count] : *rows) total += count;
      // Extra rows of a number count as progress too. While the table cannot be read nothing
      // changes, so the stall time runs on.
      if (total != seen) {
        seen = total;
        changed = Clock::now();
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

void FaultTest::Finish(const std::string& name, const std::string& note, const Tally& more) {
  // The threads must be done before the last record, or one of theirs could land behind it and be
  // missed by the wait.
  producer_->Stop();
  const int64_t last = producer_->ProduceLast(60s);
  const bool caughtUp = last > 0 && AwaitCatchUp(last);
  std::optional<std::map<int64_t, int>> rows;
  // Retries a failed read up to 20 times, half a second apart.
  for (int i = 0; i < 20 && !(rows = CountStreamRows(*server_, Table("chunkEventTable"))); ++i) {
    std::this_thread::sleep_for(500ms);
  }
  Tally t =
      Reckon(rows.value_or(std::map<int64_t, int>{}), producer_->sent(), producer_->uncertain());
  t.sent += more.sent;
  t.lost += more.lost;
  t.doubled += more.doubled;
  std::string extra = note;
  if (!caughtUp) extra += "; the service did not catch up";
  if (!rows) extra += "; chunkEventTable could not be read";
  if (t.uncertain > 0) {
    extra += fmt::format("; {} produces failed, {} of them landed anyway (first error: {})",
                         t.uncertain, t.uncertainLanded, producer_->FirstError());
  }
  if (supervisor_->unaskedEnds() > 0) extra += "; " + supervisor_->Endings();
  std::printf("fault %s: sent %lld, lost %lld, doubled %lld, %.1f s%s\n", name.c_str(),
              static_cast<long long>(t.sent), static_cast<long long>(t.lost),
              static_cast<long long>(t.doubled), Elapsed(), extra.c_str());
  std::fflush(stdout);
  if (!caughtUp || t.lost > 0 || t.doubled > 0) {
    std::printf("the service's error lines:\n%s", supervisor_->ErrorLines().c_str());
  }
  // These checks do not stop at the first failure, so one run reports all three results.
  EXPECT_TRUE(caughtUp) << "the row of the last record (number " << last << ") did not arrive";
  EXPECT_EQ(t.lost, 0) << (t.lostSample.empty() ? "" : "stream numbers lost, the first: ")
                       << Join(t.lostSample);
  EXPECT_EQ(t.doubled, 0) << (t.doubledSample.empty() ? "" : "stream numbers doubled, the first: ")
                          << Join(t.doubledSample);
}

}  // namespace stelvar::faults

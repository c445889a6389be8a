#pragma once

// The tools of the fault-injection suite: control of the test servers (restart, stop, signals
// through their pid files), a paced producer of numbered chunk records, the tally of their rows
// in chunkEventTable, and a supervisor that starts the service again when it ends by itself, as
// systemd's Restart=on-failure does for the installed unit.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/mutex.h"
#include "src/sql/sql.h"
#include "tests/integration/service_fixture.h"

namespace stelvar::faults {

namespace fs = std::filesystem;

// ---- Test servers --------------------------------------------------------------------------

// kTds is the T-SQL server of scripts/services/tds, there only where STELVAR_TEST_MSSQL_STATE
// names its state folder.
enum class Server { kMariaDB, kKafka, kZooKeeper, kTds };

const char* Name(Server s);

// The servers of this run: the T-SQL server only where its state folder is named.
std::vector<Server> Servers();

// The state folder that `scripts/services/<name> start` was given: MariaDB's is the folder of
// its socket, ZooKeeper's is exported by its script, Kafka's is $STELVAR_TEST_KAFKA_STATE or else
// the kafka folder beside the run's certificates (the layout of scripts/lib/test-servers.sh).
fs::path StateDir(Server s);

// Empty when every server's state folder is where StateDir says; else what is missing.
std::string CheckServerControl();

// The server's pid from its pid file (-1 when there is none).
pid_t ServerPid(Server s);

// Sends a signal to the server's process; false when it has no live process. The T-SQL server's
// SIGKILL, SIGSTOP and SIGCONT go to all of its processes (through its script's signal command),
// so that a frozen server serves no open connection either.
bool SignalServer(Server s, int sig);

// Runs `scripts/services/<name> <command> <state folder>` ("stop", "restart"); true when it
// succeeded. The script's own messages go to the test's standard error.
bool ServerCommand(Server s, const std::string& command);

// Brings a server back after a test that failed half-way: resumes a frozen process and restarts
// one that is gone.
void EnsureServerUp(Server s);

// ---- The numbered stream ---------------------------------------------------------------------

// Record number n of a stream: a chunk event whose chunkid is "n-<n>".
std::string StreamRecord(int64_t n);

// Produces numbered records through kafka::testing::Admin at `perSecond` a second, on a few
// threads since each produce makes a producer of its own and awaits the delivery (about 20 ms
// here); the threads share one schedule, so the pace is the whole stream's. A
// record whose delivery was confirmed is "sent"; one whose produce failed (the broker away) may
// or may not be in the topic and is "uncertain": it may land once, never twice. The next record
// takes the next number, so a number names at most one record of the topic.
//
// Thread rules: Start, Stop and ProduceLast on one thread; the accessors from any.
class PacedProducer {
 public:
  PacedProducer(std::string brokers, double perSecond);
  ~PacedProducer();  // stops
  PacedProducer(const PacedProducer&) = delete;
  PacedProducer& operator=(const PacedProducer&) = delete;

  void Start();
  // Ends the stream and joins the thread.
  void Stop();
  // After Stop: produces one more record, trying again until it is confirmed or `limit` has
  // passed; returns its number (-1 when none was confirmed). Every record before it has a lower
  // offset, so once its row is in the table the service has read them all.
  int64_t ProduceLast(std::chrono::milliseconds limit);

  // The confirmed and the uncertain numbers so far.
  std::vector<int64_t> sent();
  std::vector<int64_t> uncertain();
  // The first produce error, for the report (empty when none).
  std::string FirstError();

 private:
  static constexpr int kThreads = 4;

  void Run(std::stop_token stop);
  bool ProduceOne(int64_t n);

  // Constant after construction.
  const std::string brokers_;
  const double perSecond_;

  base::Mutex mu_;
  std::vector<int64_t> sent_ GUARDED_BY(mu_);
  std::vector<int64_t> uncertain_ GUARDED_BY(mu_);
  std::string firstError_ GUARDED_BY(mu_);
  int64_t next_ GUARDED_BY(mu_) = 1;
  std::chrono::steady_clock::time_point slot_ GUARDED_BY(mu_);  // the schedule's last slot

  std::vector<std::jthread> threads_;
};

// Rows per stream number in chunkEventTable (rows of other chunk ids are left out); nullopt while
// the table cannot be read (server away, database not made yet). `table` is the table's name in
// the dialect of `db` (see ServiceFixture::Table).
std::optional<std::map<int64_t, int>> CountStreamRows(
    sql::DB& db, const std::string& table = "VESKReporting.chunkEventTable");

struct Tally {
  int64_t sent = 0;
  int64_t lost = 0;     // confirmed numbers without a row
  int64_t doubled = 0;  // rows beyond the first of any number
  int64_t uncertain = 0;
  int64_t uncertainLanded = 0;
  std::vector<int64_t> lostSample;  // the first few lost numbers
  std::vector<int64_t> doubledSample;
};
Tally Reckon(const std::map<int64_t, int>& rows, const std::vector<int64_t>& sent,
             const std::vector<int64_t>& uncertain);

// ---- The service under a supervisor ----------------------------------------------------------

// The runs of the service binary of one test. A run that ends without being told to with a
// non-zero status is started again after kRestartPause, as systemd does for the unit
// (Restart=on-failure; its RestartSec is 10 s, shortened here); a run that ends with status 0
// unasked is only recorded.
//
// Thread rules: one thread.
class Supervisor {
 public:
  static constexpr auto kRestartPause = std::chrono::seconds(2);
  using Starter = std::function<std::unique_ptr<e2e::ServiceProcess>()>;

  explicit Supervisor(Starter start) : start_(std::move(start)) {}

  // Starts a run and waits until it consumes (its "Next offset to consume" line, logged at the
  // debug level); false when it did not within `limit` (the run is kept).
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Signals the current run; a run ended this way is not restarted by Poll.
  void Signal(int sig);
  // Restarts the current run when it ended unasked (see above).
  void Poll();
  // Sleeps for `d`, polling.
  void Pause(std::chrono::milliseconds d);

  e2e::ServiceProcess& run() { return *runs_.back(); }
  int unaskedEnds() const { return static_cast<int>(endings_.size()); }
  // "status 1 after 12.3 s; ..." for the runs that ended unasked.
  std::string Endings() const;
  // The distinct lines at the error level of every run's log (at most `max` of them, the first
  // ones), each with its run's number and how often it came.
  std::string ErrorLines(std::size_t max = 20) const;

 private:
  Starter start_;
  std::vector<std::unique_ptr<e2e::ServiceProcess>> runs_;
  bool asked_ = false;  // the current run was signalled by the test
  std::vector<std::string> endings_;
};

// The VmRSS of a process in KiB (-1 when it cannot be read).
long ResidentKiB(pid_t pid);

// ---- The fixture -----------------------------------------------------------------------------

// A test of the service under a fault: the end-to-end fixture (fresh tree, database, topic and
// group), a supervised service, a paced stream of numbered records, and at the end the tally of
// their rows with a line of figures for the report:
//   fault <name>: sent N, lost L, doubled D, <seconds> s[; more]
// Every server is brought back up after each test, also after one that failed half-way. A
// derived fixture sets `dialect_` before SetUp to store into the T-SQL server.
class FaultTest : public e2e::ServiceFixture {
 protected:
  static constexpr double kPace = 200;                    // records a second
  static constexpr auto kLead = std::chrono::seconds(5);  // of the stream before a fault
  static constexpr auto kTail = std::chrono::seconds(5);  // of the stream after it is over

  void SetUp() override;
  void TearDown() override;

  // Starts the service, waits until it consumes, then starts the stream.
  void Begin();
  // Ends the stream, waits until the service has read it all (or a deadline passed), tallies
  // the rows, prints the line of figures with `note` after them, and checks that no record was
  // lost or doubled. `more` (records a case checked itself) is added to the stream's figures.
  void Finish(const std::string& name, const std::string& note = "", const Tally& more = {});

  // Sends `sig` to the server (a fatal failure when it has no live process) or runs its script
  // with a command.
  void SignalOrFail(Server s, int sig);
  void CommandOrFail(Server s, const std::string& command);

  double Elapsed() const;

  std::unique_ptr<Supervisor> supervisor_;
  std::unique_ptr<PacedProducer> producer_;

 private:
  // Waits until the row of stream number `last` is in the table; false when the rows stopped
  // changing for a while or the deadline passed first.
  bool AwaitCatchUp(int64_t last);

  std::chrono::steady_clock::time_point began_;
};

}  // namespace stelvar::faults

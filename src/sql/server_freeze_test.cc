// Time limits and Abort on each dialect's test server, through a relay that can freeze the
// link.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "src/base/fd.h"
#include "src/base/mutex.h"
#include "src/sql/mssql.h"
#include "src/sql/mysql.h"
#include "src/sql/sql.h"
#include "src/sql/testing/mysql_server.h"
#include "src/sql/testing/test_server.h"
#include "src/ssl/testing/tls.h"

namespace stelvar::sql {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::Dialect;

// Forwards the connections made to a loopback port to the test server. Frozen, it forwards
// nothing in either direction and answers nothing, yet keeps every socket open: to a client the
// server looks hung, or the network silent. A connection accepted while frozen waits the same
// way, before the server's greeting.
class Relay {
 public:
  // `upstream_addr`: host:port or host,port (the port after the last ':' or ',').
  explicit Relay(const std::string& upstream_addr) {
    const size_t colon = upstream_addr.find_last_of(":,");
    upstream_port_ = static_cast<uint16_t>(std::stoi(upstream_addr.substr(colon + 1)));
    ssl::testing::Listener l = ssl::testing::ListenLoopback(16);
    EXPECT_FALSE(l.err) << l.err.text();
    listener_ = std::move(l.fd);
    port_ = l.port;
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~Relay() {
    thread_.request_stop();
    Wake();
  }

  uint16_t port() const { return port_; }

  void Freeze() {
    {
      base::MutexLock lock(mu_);
      frozen_ = true;
    }
    Wake();
  }

  // Waits until a client has sent bytes that the frozen relay holds back (a request in flight).
  bool AwaitHeldRequest() {
    return Await([this]() REQUIRES(mu_) {
      for (const Link& l : links_) {
        int pending = 0;
        if (::ioctl(l.client.get(), FIONREAD, &pending) == 0 && pending > 0) return true;
      }
      return false;
    });
  }

  // Waits until `n` connections have been accepted.
  bool AwaitAccepted(int n) {
    return Await([this, n]() REQUIRES(mu_) { return accepted_ >= n; });
  }

  int accepted() {
    base::MutexLock lock(mu_);
    return accepted_;
  }

 private:
  struct Link {
    base::Fd client;
    base::Fd server;
  };

  bool Await(const std::function<bool()>& done) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        base::MutexLock lock(mu_);
        if (done()) return true;
      }
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  base::Fd Dial() const {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_port_);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return fd;
  }

  // Copies what is readable on `from` to `to`; false when `from` ended or failed.
  static bool Pump(int from, int to) {
    char buf[16384];
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      {
        base::MutexLock lock(mu_);
        if (!frozen_) {
          for (const Link& l : links_) {
            fds.push_back({l.client.get(), POLLIN, 0});
            fds.push_back({l.server.get(), POLLIN, 0});
          }
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        uint64_t n;
        (void)!::read(wake_.get(), &n, sizeof n);
      }
      if (fds[1].revents) {
        base::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        base::Fd server = Dial();
        base::MutexLock lock(mu_);
        ++accepted_;
        if (client.valid() && server.valid()) {
          links_.push_back({std::move(client), std::move(server)});
        }
      }
      base::MutexLock lock(mu_);
      // A Freeze() that came while this poll waited holds what it found: the caller may already
      // have sent the request that must be held.
      if (frozen_) continue;
      for (size_t i = 2; i < fds.size(); i += 2) {
        bool ok = true;
        if (fds[i].revents) ok = Pump(fds[i].fd, fds[i + 1].fd);
        if (ok && fds[i + 1].revents) ok = Pump(fds[i + 1].fd, fds[i].fd);
        if (!ok) {
          std::erase_if(links_, [&](const Link& l) { return l.client.get() == fds[i].fd; });
        }
      }
    }
  }

  base::Fd listener_;
  uint16_t port_ = 0;
  uint16_t upstream_port_ = 0;
  const base::Fd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  base::Mutex mu_;
  bool frozen_ GUARDED_BY(mu_) = false;
  int accepted_ GUARDED_BY(mu_) = 0;
  std::vector<Link> links_ GUARDED_BY(mu_);

  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

class FreezeTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    server_ = testing::TestServerFor(GetParam());
    if (!server_.skip.empty()) GTEST_SKIP() << server_.skip;
    ASSERT_TRUE(server_.missing.empty()) << server_.missing;
    relay_ = std::make_unique<Relay>(server_.addr);
  }

  bool MSSQL() const { return GetParam() == Dialect::kMSSQL; }

  // A pool through the relay: `timeout` bounds a connect, `read_timeout` a call (SQL Server:
  // the query timeout, which has no separate write limit). `tls`: MySQL, a registered TLS
  // configuration's name; SQL Server, the CA file of an encrypted connection.
  std::shared_ptr<DB> Pool(int timeout, int read_timeout, int write_timeout = 0,
                           const std::string& tls = "") {
    if (MSSQL()) {
      testing::TestServer at = server_;
      at.addr = "127.0.0.1," + std::to_string(relay_->port());
      std::string extra = ";dial timeout=" + std::to_string(timeout) +
                          ";query timeout=" + std::to_string(read_timeout);
      if (!tls.empty()) extra += ";encrypt=true;ca file=" + tls;
      Opened o = Open(at.NewDriver(database_, extra));
      EXPECT_FALSE(o.err) << o.err.text();
      return o.db;
    }
    mysql::Config cfg = testing::MySQLConfig("127.0.0.1:" + std::to_string(relay_->port()),
                                             server_.user, server_.password, database_, tls);
    cfg.timeout = timeout;
    cfg.read_timeout = read_timeout;
    cfg.write_timeout = write_timeout;
    Opened o = Open(mysql::NewDriver(cfg));
    EXPECT_FALSE(o.err) << o.err.text();
    return o.db;
  }

  testing::TestServer server_;
  std::string database_;  // Pool's database; none when empty
  std::unique_ptr<Relay> relay_;
};

INSTANTIATE_TEST_SUITE_P(Dialects, FreezeTest, ::testing::Values(Dialect::kMySQL, Dialect::kMSSQL),
                         [](const ::testing::TestParamInfo<Dialect>& info) {
                           return testing::DialectName(info.param);
                         });

// The time limits hold on a link that goes silent: a connect fails after the connect time-out,
// whatever the read time-out, and a call after the read time-out, once (not a multiple of it),
// without being repeated on another connection.
// MySQL only: through FreeTDS a login to a server that accepted the connection and then answers
// nothing waits past its login limit (not bounded here), and a statement's time-out ends at
// about twice the limit (FreeTDS waits as long again for the cancel's answer). There only
// Abort bounds such waits (the tests below).
TEST_P(FreezeTest, MySQLTimeLimitsEndWaitsOnASilentServer) {
  if (MSSQL()) GTEST_SKIP() << "MySQL only: FreeTDS's limits do not bound waits on a silent server";
  struct Case {
    const char* name;
    bool connected_first;  // else the relay freezes before the connect
    int timeout;
    int read_timeout;
    std::function<Error(DB&, Stmt*)> call;
  };
  const Case cases[] = {
      {"connect", false, 2, 30, [](DB& db, Stmt*) { return db.Ping(); }},
      {"text query", true, 30, 2, [](DB& db, Stmt*) { return db.Exec("SELECT 1").err; }},
      {"prepared statement", true, 30, 2,
       [](DB&, Stmt* stmt) { return stmt->Exec({Value{int64_t{1}}}).err; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_ = std::make_unique<Relay>(server_.addr);
    auto db = Pool(c.timeout, c.read_timeout);
    ASSERT_TRUE(db);
    Prepared p;
    if (c.connected_first) {
      p = db->Prepare("SELECT ?");
      ASSERT_FALSE(p.err) << p.err.text();
    }
    relay_->Freeze();
    const Clock::time_point start = Clock::now();
    Error err = c.call(*db, p.stmt.get());
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    ASSERT_TRUE(err);
    EXPECT_FALSE(IsDataError(err)) << err.text();
    const int limit = c.connected_first ? c.read_timeout : c.timeout;
    EXPECT_GE(took, milliseconds(limit * 1000 - 100));
    EXPECT_LT(took, milliseconds(limit * 1000 + 1500));
    EXPECT_EQ(relay_->accepted(), 1) << "the call was repeated on another connection";
  }
}

// A statement too large for the socket buffers meets the write time-out. In a transaction, so
// that the pool's retry rule (a write that failed is tried again) does not come into it.
// MySQL only: the SQL Server driver has no write limit of its own (its query timeout covers
// the whole call).
TEST_P(FreezeTest, MySQLWriteTimeLimitEndsALargeStatement) {
  if (MSSQL()) GTEST_SKIP() << "MySQL only: SQL Server connections have no write limit";
  auto db = Pool(30, 30, 2);
  Began b = db->Begin();
  ASSERT_FALSE(b.err) << b.err.text();
  relay_->Freeze();
  const Clock::time_point start = Clock::now();
  Error err = b.tx->Exec("SELECT '" + std::string(15 << 20, 'x') + "'").err;
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  ASSERT_TRUE(err);
  EXPECT_GE(took, milliseconds(2000 - 100));
  EXPECT_LT(took, milliseconds(2000 + 1500));
}

// Runs `call` on a thread, waits for `in_flight`, aborts the pool and returns the call's error;
// the call must have returned within a second of the Abort.
Error AbortDuring(DB& db, const std::function<bool()>& in_flight,
                  const std::function<Error()>& call) {
  Error err;
  Clock::time_point returned;
  std::jthread caller([&] {
    err = call();
    returned = Clock::now();
  });
  EXPECT_TRUE(in_flight());
  const Clock::time_point aborted = Clock::now();
  db.Abort();
  caller.join();
  const auto took = std::chrono::duration_cast<milliseconds>(returned - aborted);
  EXPECT_LT(took, milliseconds(1000));
  return err;
}

TEST_P(FreezeTest, AbortCutsAConnectShort) {
  auto db = Pool(20, 20);
  relay_->Freeze();
  Error err = AbortDuring(
      *db, [&] { return relay_->AwaitAccepted(1); }, [&] { return db->Ping(); });
  EXPECT_TRUE(err);
  EXPECT_EQ(db->Ping().text(), "sql: database is closed");
}

// Plain and over TLS: the socket is shut down under the library in either case.
TEST_P(FreezeTest, AbortCutsAQueryShort) {
  const std::string certs = testing::Env("STELVAR_TEST_CERTS");
  ASSERT_FALSE(certs.empty()) << "STELVAR_TEST_CERTS must be set";
  std::string tls_name = certs + "/ca.pem";
  if (!MSSQL()) {
    mysql::TLSConfig tls;
    const ssl::testing::ReadResult ca = ssl::testing::ReadTestFile(certs + "/ca.pem");
    ASSERT_FALSE(ca.err) << ca.err.text();
    ASSERT_TRUE(tls.roots.AppendCertsFromPEM(ca.data));
    ASSERT_FALSE(mysql::RegisterTLSConfig("freeze", tls));
    tls_name = "freeze";
  } else if (!server_.babelfish) {
    tls_name.clear();  // the run's CA is the test T-SQL server's only
  }

  for (const std::string& name : {std::string(), tls_name}) {
    SCOPED_TRACE(name.empty() ? "plain" : "TLS");
    relay_ = std::make_unique<Relay>(server_.addr);
    auto db = Pool(20, 20, 0, name);
    ASSERT_FALSE(db->Ping());
    relay_->Freeze();
    Error err = AbortDuring(
        *db, [&] { return relay_->AwaitHeldRequest(); }, [&] { return db->Exec("SELECT 1").err; });
    EXPECT_TRUE(err);
    EXPECT_FALSE(IsDataError(err));
    EXPECT_EQ(db->Exec("SELECT 1").err.text(), "sql: database is closed");
    EXPECT_EQ(db->OpenConnections(), 0);
  }
}

// A COMMIT cut short leaves nothing behind: the server rolls back the transaction of the
// connection that went.
TEST_P(FreezeTest, AbortCutsACommitShort) {
  std::shared_ptr<DB> admin = server_.Pool("");
  ASSERT_TRUE(admin);
  ASSERT_FALSE(admin->Exec(server_.CreateDatabase("stelvar_sql_test")).err);
  admin->Close();
  admin = server_.Pool("stelvar_sql_test");
  ASSERT_TRUE(admin);
  const char* drop =
      MSSQL() ? "IF OBJECT_ID('cut', 'U') IS NOT NULL DROP TABLE cut" : "DROP TABLE IF EXISTS cut";
  ASSERT_FALSE(admin->Exec(drop).err);
  ASSERT_FALSE(admin
                   ->Exec(MSSQL() ? "CREATE TABLE cut (n int)"
                                  : "CREATE TABLE cut (n int) "
                                    "ENGINE=InnoDB")
                   .err);

  database_ = "stelvar_sql_test";
  auto db = Pool(20, 20);
  Began b = db->Begin();
  ASSERT_FALSE(b.err) << b.err.text();
  ASSERT_FALSE(b.tx->Exec("INSERT INTO cut VALUES (1)").err);
  relay_->Freeze();
  Error err = AbortDuring(
      *db, [&] { return relay_->AwaitHeldRequest(); }, [&] { return b.tx->Commit(); });
  EXPECT_TRUE(err);
  EXPECT_FALSE(IsDataError(err));
  EXPECT_TRUE(b.tx->Exec("SELECT 1").err);
  b.tx.reset();
  relay_.reset();  // the server sees the connection go and rolls back
  // (Babelfish ends the connection's backend a moment after the socket closes: until then its
  // uncommitted row holds a lock that the count waits for.)
  Rows rows = admin->Query("SELECT count(*) FROM cut");
  ASSERT_FALSE(rows.err) << rows.err.text();
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], "0");
  admin->Close();
}

}  // namespace
}  // namespace stelvar::sql

#include "src/sql/sql.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace stelvar::sql {
namespace {

// The calls a connection serves.
enum class Op { kNone, kPing, kExec, kQuery, kPrepare, kStmtExec, kBegin, kCommit, kRollback };

// Counts what the pool asks of its connections; a connection can be told to break, and the
// tries of one kind of call to fail.
struct Counters {
  std::atomic<int> connects{0};
  std::atomic<int> closes{0};
  std::atomic<int> prepares{0};
  std::atomic<int> insert_prepares{0};  // of them, by an INSERT's parts
  std::atomic<int> execs{0};
  std::atomic<int> live{0};
  std::atomic<bool> break_next_exec{false};

  // While set, a text Exec waits for Interrupt, and a connect for the pool's abort signal
  // (and then connects all the same); `held` counts the calls that started waiting.
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};
  std::atomic<int> interrupts{0};

  std::atomic<Op> fail_op{Op::kNone};
  std::atomic<int> fail_times{0};           // the next tries of fail_op that fail
  ConnState fail_state = ConnState::kGood;  // how a failed try leaves its connection
  Error fail_err = base::Text("fail");      // what a failed try returns
  std::atomic<int> tries{0};                // of fail_op

  // Counts a try of `op`; fails it while failures of it remain.
  Error Try(Op op, ConnState* state) {
    if (op != fail_op) return {};
    ++tries;
    if (fail_times <= 0) return {};
    --fail_times;
    *state = fail_state;
    return fail_err;
  }
};

class FakeConn;

class FakeStmt final : public ConnStmt {
 public:
  FakeStmt(FakeConn* conn, Counters* c) : conn_(conn), c_(c) {}
  ExecResult Exec(std::span<const Value> args) override;

 private:
  FakeConn* conn_;
  Counters* c_;
};

class FakeConn final : public Conn {
 public:
  explicit FakeConn(Counters* c) : c_(c) {
    ++c_->connects;
    ++c_->live;
  }
  ~FakeConn() override {
    ++c_->closes;
    --c_->live;
  }
  Error Ping() override { return c_->Try(Op::kPing, &state); }
  ExecResult Exec(std::string_view) override {
    if (c_->hold) {
      ++c_->held;
      c_->held.notify_all();
      interrupted_.wait(false);
      state = ConnState::kBad;
      return {0, base::Text("interrupted")};
    }
    return {0, c_->Try(Op::kExec, &state)};
  }
  Rows Query(std::string_view) override { return {{}, c_->Try(Op::kQuery, &state)}; }
  Prepared Prepare(std::string_view) override {
    ++c_->prepares;
    if (Error err = c_->Try(Op::kPrepare, &state)) return {nullptr, err};
    return {std::make_unique<FakeStmt>(this, c_), {}};
  }
  Prepared PrepareInsert(const Insert& insert) override {
    ++c_->insert_prepares;
    return Prepare(insert.Text());
  }
  Error Begin() override { return c_->Try(Op::kBegin, &state); }
  Error Commit() override { return c_->Try(Op::kCommit, &state); }
  Error Rollback() override { return c_->Try(Op::kRollback, &state); }
  ConnState State() const override { return state; }
  void Interrupt() override {
    ++c_->interrupts;
    interrupted_ = true;
    interrupted_.notify_all();
  }
  ConnState state = ConnState::kGood;

 private:
  Counters* c_;
  std::atomic<bool> interrupted_{false};
};

ExecResult FakeStmt::Exec(std::span<const Value> args) {
  if (Error err = c_->Try(Op::kStmtExec, &conn_->state)) return {0, err};
  if (c_->break_next_exec.exchange(false)) {
    conn_->state = ConnState::kBadUnsent;
    return {0, base::Text("broken pipe")};
  }
  ++c_->execs;
  return {static_cast<int64_t>(args.size()), {}};
}

class FakeDriver final : public Driver {
 public:
  explicit FakeDriver(Counters* c) : c_(c) {}
  Error Validate() const override { return {}; }
  Opened Connect(const AbortSignal& abort) const override {
    if (c_->hold) {
      ++c_->held;
      c_->held.notify_all();
      pollfd fd{abort.fd(), POLLIN, 0};
      ::poll(&fd, 1, -1);
    }
    return {std::make_unique<FakeConn>(c_), {}};
  }

 private:
  Counters* c_;
};

std::shared_ptr<DB> NewPool(Counters* c) {
  return std::make_shared<DB>(std::make_shared<FakeDriver>(c));
}

// Counts the checks of its settings and its connects; its settings are refused when told.
class CheckedDriver final : public Driver {
 public:
  explicit CheckedDriver(Error refusal) : refusal_(std::move(refusal)) {}
  Error Validate() const override {
    ++validates_;
    return refusal_;
  }
  Opened Connect(const AbortSignal&) const override {
    ++connects_;
    return {std::make_unique<FakeConn>(&c_), {}};
  }
  const Error refusal_;
  mutable std::atomic<int> validates_{0};
  mutable std::atomic<int> connects_{0};
  mutable Counters c_;
};

// Open checks the driver's settings once, without connecting, and gives no pool for settings
// that are refused; every connect of the pool goes to the driver.
TEST(Pool, OpenChecksTheSettingsOnce) {
  auto refused = std::make_shared<CheckedDriver>(base::Text("bad port"));
  Opened bad = Open(refused);
  EXPECT_EQ(bad.err.text(), "bad port");
  EXPECT_EQ(bad.db, nullptr);
  EXPECT_EQ(refused->connects_, 0);

  auto driver = std::make_shared<CheckedDriver>(Error());
  Opened o = Open(driver);
  ASSERT_FALSE(o.err);
  EXPECT_EQ(driver->connects_, 0);
  o.db->SetMaxIdleConns(0);  // every call connects anew
  EXPECT_FALSE(o.db->Ping());
  EXPECT_FALSE(o.db->Ping());
  EXPECT_EQ(driver->validates_, 1);
  EXPECT_EQ(driver->connects_, 2);
  o.db->Close();
}

// The text of an INSERT described by its parts, for one row and for several.
TEST(Insert, TextRepeatsTheTupleOfPlaceholders) {
  const Insert insert{"t", {"a", "b"}};
  EXPECT_EQ(insert.Text(), "INSERT INTO t (a,b) VALUES (?,?)");
  EXPECT_EQ(insert.Text(3), "INSERT INTO t (a,b) VALUES (?,?),(?,?),(?,?)");
  EXPECT_EQ(insert.Text(0), "");
  EXPECT_EQ((Insert{"t", {}}).Text(), "");
  EXPECT_EQ((Insert{"u", {"c"}}).Text(2), "INSERT INTO u (c) VALUES (?),(?)");
}

TEST(Pool, StatementIsPreparedOncePerConnection) {
  Counters c;
  auto db = NewPool(&c);
  Prepared p = db->Prepare("INSERT ?");
  ASSERT_FALSE(p.err);
  for (int i = 0; i < 5; ++i) {
    ExecResult r = p.stmt->Exec({Value{int64_t{1}}});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.rows_affected, 1);
  }
  EXPECT_EQ(c.connects, 1);
  EXPECT_EQ(c.prepares, 1);
  EXPECT_EQ(c.execs, 5);
}

TEST(Pool, ExpiredConnectionsAreReplacedAndTheStatementPreparedAgain) {
  Counters c;
  auto db = NewPool(&c);
  db->SetConnMaxLifetime(std::chrono::nanoseconds(1));
  Prepared p = db->Prepare("INSERT ?");
  ASSERT_FALSE(p.err);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(p.stmt->Exec({Value{int64_t{1}}}).err);
  EXPECT_EQ(c.connects, 4);  // the one of Prepare, then one per execution
  EXPECT_EQ(c.prepares, 4);
  EXPECT_EQ(c.live, 0);

  // An INSERT prepared by its parts reaches every new connection by its parts too, inside a
  // transaction as well, so that a driver can batch it there.
  Prepared insert = db->PrepareInsert(Insert{"t", {"a"}});
  ASSERT_FALSE(insert.err);
  EXPECT_EQ(insert.stmt->query(), "INSERT INTO t (a) VALUES (?)");
  ASSERT_FALSE(insert.stmt->Exec({Value{int64_t{1}}}).err);
  Began b = db->Begin();
  ASSERT_FALSE(b.err);
  ASSERT_FALSE(b.tx->Exec(*insert.stmt, {Value{int64_t{1}}}).err);
  ASSERT_FALSE(b.tx->Commit());
  EXPECT_EQ(c.insert_prepares, 3);
  EXPECT_EQ(c.prepares, 7);
}

TEST(Pool, BrokenConnectionBeforeSendingIsRetriedOnAnother) {
  Counters c;
  auto db = NewPool(&c);
  Prepared p = db->Prepare("INSERT ?");
  ASSERT_FALSE(p.err);
  c.break_next_exec = true;
  ExecResult r = p.stmt->Exec({Value{std::string("x")}});
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(c.execs, 1);
  EXPECT_EQ(c.connects, 2);
  EXPECT_EQ(db->OpenConnections(), 1);
}

// Every call of the pool tries cached connections twice, then a fresh one. A call that runs
// nothing of the caller's (a ping, a prepare, a begin) is tried again after any broken
// connection; one that may have run, only when its connection broke before sending it.
TEST(Pool, RetryRule) {
  struct Case {
    const char* name;
    Op op;
    ConnState state;
    int failures;
    int wantTries;
    bool wantErr;
  };
  const Case cases[] = {
      {"ping, its own error", Op::kPing, ConnState::kGood, 1, 1, true},
      {"ping, broken", Op::kPing, ConnState::kBad, 1, 2, false},
      {"ping, broken three times", Op::kPing, ConnState::kBadUnsent, 3, 3, true},
      {"prepare, its own error", Op::kPrepare, ConnState::kGood, 1, 1, true},
      {"prepare, broken twice", Op::kPrepare, ConnState::kBad, 2, 3, false},
      {"prepare, broken three times", Op::kPrepare, ConnState::kBad, 3, 3, true},
      {"exec, its own error", Op::kExec, ConnState::kGood, 1, 1, true},
      {"exec, broken after sending", Op::kExec, ConnState::kBad, 1, 1, true},
      {"exec, broken before sending", Op::kExec, ConnState::kBadUnsent, 1, 2, false},
      {"exec, broken before sending three times", Op::kExec, ConnState::kBadUnsent, 3, 3, true},
      {"query, broken after sending", Op::kQuery, ConnState::kBad, 1, 1, true},
      {"query, broken before sending twice", Op::kQuery, ConnState::kBadUnsent, 2, 3, false},
      {"statement, its own error", Op::kStmtExec, ConnState::kGood, 1, 1, true},
      {"statement, broken after sending", Op::kStmtExec, ConnState::kBad, 1, 1, true},
      {"statement, broken before sending twice", Op::kStmtExec, ConnState::kBadUnsent, 2, 3, false},
      {"statement, broken before sending three times", Op::kStmtExec, ConnState::kBadUnsent, 3, 3,
       true},
      {"begin, its own error", Op::kBegin, ConnState::kGood, 1, 1, true},
      {"begin, broken twice", Op::kBegin, ConnState::kBad, 2, 3, false},
      {"begin, broken three times", Op::kBegin, ConnState::kBad, 3, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counters n;
    auto db = NewPool(&n);
    Prepared p = db->Prepare("INSERT ?");
    ASSERT_FALSE(p.err);
    n.fail_state = c.state;
    n.fail_times = c.failures;
    n.fail_op = c.op;
    Error err;
    switch (c.op) {
      case Op::kPing:
        err = db->Ping();
        break;
      case Op::kExec:
        err = db->Exec("DELETE").err;
        break;
      case Op::kQuery:
        err = db->Query("SELECT").err;
        break;
      case Op::kPrepare:
        err = db->Prepare("INSERT ?").err;
        break;
      case Op::kStmtExec:
        err = p.stmt->Exec({Value{}}).err;
        break;
      case Op::kBegin:
        err = db->Begin().err;
        break;
      case Op::kNone:
      case Op::kCommit:
      case Op::kRollback:
        break;
    }
    EXPECT_EQ(n.tries, c.wantTries);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.text();
    // Every broken connection was dropped; the pool keeps the others.
    const int broken = c.state == ConnState::kGood ? 0 : std::min(c.failures, c.wantTries);
    EXPECT_EQ(n.closes, broken);
    EXPECT_EQ(n.live, db->OpenConnections());
  }
}

TEST(Pool, LimitsOpenAndIdleConnections) {
  Counters c;
  auto db = NewPool(&c);
  db->SetMaxOpenConns(3);
  db->SetMaxIdleConns(1);
  Prepared p = db->Prepare("INSERT ?");
  ASSERT_FALSE(p.err);
  std::atomic<int> peak{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          ASSERT_FALSE(p.stmt->Exec({Value{}}).err);
          int now = c.live, seen = peak;
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
        }
      });
    }
  }
  EXPECT_LE(peak, 3);
  EXPECT_EQ(c.execs, 1600);
  EXPECT_LE(db->OpenConnections(), 1);
}

TEST(Pool, ClosedStatementAndPoolRefuse) {
  Counters c;
  auto db = NewPool(&c);
  Prepared p = db->Prepare("INSERT ?");
  ASSERT_FALSE(p.err);
  p.stmt->Close();
  EXPECT_EQ(p.stmt->Exec({}).err.text(), "sql: statement is closed");
  db->Close();
  EXPECT_EQ(db->Ping().text(), "sql: database is closed");
  EXPECT_EQ(db->Exec("SELECT 1").err.text(), "sql: database is closed");
  EXPECT_EQ(c.live, 0);
}

TEST(Pool, FreshBeginOpensANewConnection) {
  Counters c;
  auto db = NewPool(&c);
  ASSERT_FALSE(db->Ping());
  Began pooled = db->Begin();
  ASSERT_FALSE(pooled.err);
  EXPECT_EQ(c.connects, 1);  // the idle one
  Began fresh = db->Begin(/*fresh=*/true);
  ASSERT_FALSE(fresh.err);
  EXPECT_EQ(c.connects, 2);
  pooled.tx.reset();
  Began again = db->Begin(/*fresh=*/true);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(c.connects, 3) << "took the idle connection";
}

// A pool statement run in a Tx is prepared on the Tx's connection once and stays with it.
TEST(Tx, StatementsArePreparedOncePerConnection) {
  Counters c;
  auto db = NewPool(&c);
  Prepared p = db->Prepare("INSERT ?");
  ASSERT_FALSE(p.err);
  Began b = db->Begin();
  ASSERT_FALSE(b.err);
  for (int64_t i = 0; i < 3; ++i) ASSERT_FALSE(b.tx->Exec(*p.stmt, {Value{i}}).err);
  ASSERT_FALSE(b.tx->Commit());
  ASSERT_FALSE(p.stmt->Exec({Value{}}).err);
  EXPECT_EQ(c.prepares, 1);
  EXPECT_EQ(c.connects, 1);

  Began fresh = db->Begin(/*fresh=*/true);
  ASSERT_FALSE(fresh.err);
  ASSERT_FALSE(fresh.tx->Exec(*p.stmt, {Value{}}).err);
  EXPECT_EQ(c.prepares, 2);

  Counters other_counters;
  Prepared other = NewPool(&other_counters)->Prepare("INSERT ?");
  ASSERT_FALSE(other.err);
  EXPECT_EQ(fresh.tx->Exec(*other.stmt, {Value{}}).err.text(),
            "sql: the statement belongs to another pool");
  p.stmt->Close();
  EXPECT_EQ(fresh.tx->Exec(*p.stmt, {Value{}}).err.text(), "sql: statement is closed");
}

// A data error leaves the transaction open. Any other failure ends it: later calls, Commit
// included, give that failure back; the connection is kept (rolled back) unless it broke. A
// Commit or Rollback that failed drops the connection.
TEST(Tx, Failures) {
  struct Case {
    const char* name;
    Op op;
    ConnState state;
    Error err;
    bool open;  // the transaction goes on and commits
    bool dropped;
  };
  const Case cases[] = {
      {"data error", Op::kExec, ConnState::kGood, base::Platform("mysql", 1406, "too long"), true,
       false},
      {"data error of a statement", Op::kStmtExec, ConnState::kGood,
       base::Platform("mssql", 515, "null"), true, false},
      {"deadlock", Op::kExec, ConnState::kGood, base::Platform("mysql", 1213, "deadlock"), false,
       false},
      {"connection broke", Op::kExec, ConnState::kBad, base::Text("lost"), false, true},
      {"connection broke before sending", Op::kStmtExec, ConnState::kBadUnsent, base::Text("gone"),
       false, true},
      {"commit failed", Op::kCommit, ConnState::kGood, base::Text("commit"), false, true},
      {"rollback failed", Op::kRollback, ConnState::kGood, base::Text("rollback"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counters n;
    auto db = NewPool(&n);
    Prepared p = db->Prepare("INSERT ?");
    ASSERT_FALSE(p.err);
    Began b = db->Begin();
    ASSERT_FALSE(b.err);
    n.fail_state = c.state;
    n.fail_err = c.err;
    n.fail_times = 1;
    n.fail_op = c.op;
    Error err;
    switch (c.op) {
      case Op::kExec:
        err = b.tx->Exec("INSERT").err;
        break;
      case Op::kStmtExec:
        err = b.tx->Exec(*p.stmt, {Value{}}).err;
        break;
      case Op::kCommit:
        err = b.tx->Commit();
        break;
      case Op::kRollback:
        err = b.tx->Rollback();
        break;
      default:
        break;
    }
    ASSERT_EQ(err.text(), c.err.text());
    const Error later = b.tx->Exec("INSERT").err;
    const Error commit = b.tx->Commit();
    if (c.open) {
      EXPECT_FALSE(later) << later.text();
      EXPECT_FALSE(commit) << commit.text();
    } else if (c.op == Op::kExec || c.op == Op::kStmtExec) {
      EXPECT_EQ(later.text(), c.err.text());
      EXPECT_EQ(commit.text(), c.err.text());
    } else {
      EXPECT_EQ(later.text(), "sql: transaction has already been committed or rolled back");
    }
    b.tx.reset();
    EXPECT_EQ(n.closes, c.dropped ? 1 : 0);
    EXPECT_EQ(db->OpenConnections(), c.dropped ? 0 : 1);
  }
}

// Abort interrupts every connection in use, whether a call runs on it or a Tx holds it between
// calls; the blocked call returns, the Tx fails from then on, and every connection goes.
TEST(Pool, AbortInterruptsConnectionsInUse) {
  Counters c;
  auto db = NewPool(&c);
  Began b = db->Begin();
  ASSERT_FALSE(b.err);
  ASSERT_FALSE(db->Ping());  // a second connection, idle
  c.hold = true;
  Error err;
  std::jthread call([&] { err = db->Exec("SELECT SLEEP(1000)").err; });
  c.held.wait(0);
  db->Abort();
  call.join();
  EXPECT_EQ(err.text(), "interrupted");
  EXPECT_EQ(c.interrupts, 2);
  EXPECT_EQ(b.tx->Exec("INSERT").err.text(), "sql: database is closed");
  EXPECT_EQ(c.live, 1);  // the Tx's, until it ends
  EXPECT_EQ(b.tx->Commit().text(), "sql: database is closed");
  EXPECT_EQ(c.live, 0);
  EXPECT_EQ(db->Begin().err.text(), "sql: database is closed");
  EXPECT_EQ(db->OpenConnections(), 0);
  db->Abort();
}

// A connect in progress sees the abort signal; a connection it opens all the same is dropped.
TEST(Pool, AbortCutsAConnectShort) {
  Counters c;
  auto db = NewPool(&c);
  c.hold = true;
  Error err;
  std::jthread call([&] { err = db->Ping(); });
  c.held.wait(0);
  db->Abort();
  call.join();
  EXPECT_EQ(err.text(), "sql: database is closed");
  EXPECT_EQ(c.connects, 1);
  EXPECT_EQ(c.live, 0);
  EXPECT_EQ(db->OpenConnections(), 0);
}

TEST(IsDataError, Classes) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"mysql data too long", base::Platform("mysql", 1406, "x"), true},
      {"mysql out of range", base::Platform("mysql", 1264, "x"), true},
      {"mysql NULL into NOT NULL", base::Platform("mysql", 1048, "x"), true},
      {"mysql wrong value for a column", base::Platform("mysql", 1366, "x"), true},
      {"mysql wrong value", base::Platform("mysql", 1292, "x"), true},
      {"mysql row too large for one packet", base::Platform("mysql", 1153, "x"), true},
      {"mssql truncated", base::Platform("mssql", 8152, "x"), true},
      {"mssql truncated, naming the column", base::Platform("mssql", 2628, "x"), true},
      {"mssql NULL into NOT NULL", base::Platform("mssql", 515, "x"), true},
      {"mssql overflow of a small integer", base::Platform("mssql", 220, "x"), true},
      {"mssql overflow", base::Platform("mssql", 8115, "x"), true},
      {"mssql conversion", base::Platform("mssql", 245, "x"), true},
      {"mssql date-time out of range", base::Platform("mssql", 242, "x"), true},
      {"mysql deadlock", base::Platform("mysql", 1213, "x"), false},
      {"mysql lost connection", base::Platform("mysql", 2013, "x"), false},
      {"mysql unknown table", base::Platform("mysql", 1146, "x"), false},
      {"mssql deadlock", base::Platform("mssql", 1205, "x"), false},
      {"mssql lock time-out", base::Platform("mssql", 1222, "x"), false},
      // Babelfish's catch-all, whatever the cause (a conversion, a lock time-out, a permission).
      {"Babelfish's catch-all", base::Platform("mssql", 33557097, "x (SQLSTATE 42000)"), false},
      {"a SQL Server number from MySQL", base::Platform("mysql", 8152, "x"), false},
      {"a MySQL number from another library", base::Platform("errno", 1406, "x"), false},
      {"text naming a number", base::Text("Error 1406"), false},
      {"none", Error{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDataError(c.err), c.want);
  }
}

}  // namespace
}  // namespace stelvar::sql

#include "src/sql/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace stelvar::sql {
namespace {

// The calls a connection serves.
enum class Op { kNone, kPing, kExec, kQuery, kPrepare, kStmtExec };

// Counts what the pool asks of its connections; a connection can be told to break, and the
// tries of one kind of call to fail.
struct Counters {
  std::atomic<int> connects{0};
  std::atomic<int> closes{0};
  std::atomic<int> prepares{0};
  std::atomic<int> execs{0};
  std::atomic<int> live{0};
  std::atomic<bool> break_next_exec{false};

  std::atomic<Op> fail_op{Op::kNone};
  std::atomic<int> fail_times{0};           // the next tries of fail_op that fail
  ConnState fail_state = ConnState::kGood;  // how a failed try leaves its connection
  std::atomic<int> tries{0};                // of fail_op

  // Counts a try of `op`; fails it while failures of it remain.
  Error Try(Op op, ConnState* state) {
    if (op != fail_op) return {};
    ++tries;
    if (fail_times <= 0) return {};
    --fail_times;
    *state = fail_state;
    return base::Text("fail");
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
  ExecResult Exec(std::string_view) override { return {0, c_->Try(Op::kExec, &state)}; }
  Rows Query(std::string_view) override { return {{}, c_->Try(Op::kQuery, &state)}; }
  Prepared Prepare(std::string_view) override {
    ++c_->prepares;
    if (Error err = c_->Try(Op::kPrepare, &state)) return {nullptr, err};
    return {std::make_unique<FakeStmt>(this, c_), {}};
  }
  ConnState State() const override { return state; }
  ConnState state = ConnState::kGood;

 private:
  Counters* c_;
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
  Error Validate(const std::string&) const override { return {}; }
  Opened Connect(const std::string&) const override { return {std::make_unique<FakeConn>(c_), {}}; }

 private:
  Counters* c_;
};

std::shared_ptr<DB> NewPool(Counters* c) {
  return std::make_shared<DB>(std::make_shared<FakeDriver>(c), "dsn");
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
// nothing of the caller's (a ping, a prepare) is tried again after any broken connection; one
// that may have run, only when its connection broke before sending it.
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
      case Op::kNone:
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

TEST(Pool, UnknownDriver) {
  Opened o = Open("postgres", "x");
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.db, nullptr);
}

}  // namespace
}  // namespace stelvar::sql

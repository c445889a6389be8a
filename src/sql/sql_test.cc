#include "src/sql/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace stelvar::sql {
namespace {

// Counts what the pool asks of its connections; a connection can be told to break.
struct Counters {
  std::atomic<int> connects{0};
  std::atomic<int> closes{0};
  std::atomic<int> prepares{0};
  std::atomic<int> execs{0};
  std::atomic<int> live{0};
  std::atomic<bool> break_next_exec{false};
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
  Error Ping() override { return {}; }
  ExecResult Exec(std::string_view) override { return {0, {}}; }
  Rows Query(std::string_view) override { return {}; }
  Prepared Prepare(std::string_view) override {
    ++c_->prepares;
    return {std::make_unique<FakeStmt>(this, c_), {}};
  }
  ConnState State() const override { return state; }
  ConnState state = ConnState::kGood;

 private:
  Counters* c_;
};

ExecResult FakeStmt::Exec(std::span<const Value> args) {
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
  EXPECT_FALSE(p.stmt->Close());
  EXPECT_EQ(p.stmt->Exec({}).err.text(), "sql: statement is closed");
  EXPECT_FALSE(db->Close());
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

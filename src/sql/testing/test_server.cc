/*
 * Picks the database server for a dialect's tests, builds drivers and pools for it, and wraps a
 * driver so that a test can watch prepared statements and break a commit. Wrapping goes down in
 * layers: Hooked wraps the connections it makes, and HookedConn wraps the statements it prepares.
 * These layers and the HookedDriver hold the same State, so a hook set after a connection was
 * opened still reaches it. Hooks are called with the state's mutex released.
 */
#include "src/sql/testing/test_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "src/base/mutex.h"
#include "src/sql/mssql.h"
#include "src/sql/mysql.h"
#include "src/sql/testing/mysql_server.h"

namespace stelvar::sql::testing {

const char* DialectName(Dialect d) { return d == Dialect::kMySQL ? "mysql" : "mssql"; }

std::shared_ptr<const Driver> TestServer::NewDriver(const std::string& database,
                                                    std::string_view extra) const {
  if (dialect == Dialect::kMySQL) {
    // Extra settings on MySQL fail the test but don't stop it: the driver is still made, without
    // them.
    EXPECT_TRUE(extra.empty()) << "extra settings are SQL Server's";
    return mysql::NewDriver(MySQLConfig(addr, user, password, database));
  }
  mssql::Config cfg;
  cfg.address = addr;
  cfg.user = user;
  cfg.password = Secret(password);
  cfg.database = database;
  mssql::ParsedParams params = mssql::ParseParams(extra);
  EXPECT_FALSE(params.err) << params.err.text();
  cfg.params = std::move(params.params);
  return mssql::NewDriver(std::move(cfg));
}

std::shared_ptr<DB> TestServer::Pool(const std::string& database) const {
  Opened o = Open(NewDriver(database));
  EXPECT_FALSE(o.err) << o.err.text();
  return o.db;
}

std::string TestServer::CreateDatabase(const std::string& name) const {
  if (dialect == Dialect::kMySQL) return "CREATE DATABASE IF NOT EXISTS " + name;
  // DB_ID gives NULL for a database that doesn't exist. The name goes into the text unquoted, so
  // it must be a plain identifier: `app` gives IF DB_ID('app') IS NULL CREATE DATABASE app.
  return "IF DB_ID('" + name + "') IS NULL CREATE DATABASE " + name;
}

TestServer TestServerFor(Dialect d) {
  TestServer s;
  s.dialect = d;
  if (d == Dialect::kMySQL) {
    MySQLTestServer m = MySQLTestServerFromEnv();
    s.addr = m.addr;
    s.user = m.user;
    s.password = m.password;
    // Certificates aren't asked for, as NewDriver makes its MySQL logins without TLS.
    s.missing = m.Missing(false);
    return s;
  }
  s.addr = Env("STELVAR_TEST_MSSQL_ADDR");
  s.user = Env("STELVAR_TEST_MSSQL_USER");
  s.password = Env("STELVAR_TEST_MSSQL_PASSWORD");
  s.babelfish = Env("STELVAR_TEST_MSSQL_SERVER") == "babelfish";
  // No address means there is no server, which is a reason to skip. An address without a login is
  // a half-made setup and goes into `missing` instead, so the two cases stay apart for the
  // fixture.
  if (s.addr.empty()) {
    s.skip =
        "no T-SQL server: STELVAR_TEST_MSSQL_ADDR is not set (scripts/services/tds found no "
        "server tarball in ../shared/tds, or the server was not started; STELVAR_TEST_MSSQL "
        "names a real SQL Server instead)";
    // A function-local static is initialised once per process, even with several threads, so later
    // calls fill in `skip` but print nothing.
    static const bool said = [&] {
      std::fprintf(stderr, "SQL Server tests skipped: %s\n", s.skip.c_str());
      return true;
    }();
    (void)said;
  } else if (s.user.empty() || s.password.empty()) {
    s.missing = "STELVAR_TEST_MSSQL_USER/PASSWORD must be set with STELVAR_TEST_MSSQL_ADDR";
  }
  return s;
}

// The hooks and the cut counter, shared by a HookedDriver and what it wrapped. Tests set the hooks
// on one thread while connections may use them on others, so each field is guarded by `mu`.
struct HookedDriver::State {
  base::Mutex mu;
  std::function<void(std::string_view)> onStatement GUARDED_BY(mu);
  std::optional<Cut> cut GUARDED_BY(mu);
  std::function<void()> afterCut GUARDED_BY(mu);
  int cuts GUARDED_BY(mu) = 0;

  void Statement(std::string_view query) {
    // The hook is copied under the lock and called without it, so it may itself call OnStatement
    // or CutNextCommit without deadlocking. A hook replaced in between can therefore still run
    // once more.
    std::function<void(std::string_view)> f;
    {
      base::MutexLock lock(mu);
      f = onStatement;
    }
    if (f) f(query);
  }
  // The cut for the next commit, if one is due, and what runs after it.
  std::pair<std::optional<Cut>, std::function<void()>> TakeCut() {
    base::MutexLock lock(mu);
    // Reading and clearing the cut under one lock means that of two commits racing on different
    // connections just one is cut.
    std::optional<Cut> c = std::exchange(cut, std::nullopt);
    if (c) ++cuts;
    return {c, c ? std::exchange(afterCut, nullptr) : nullptr};
  }
};

namespace {

// Reports its query text to the hook, then forwards the call. A batch is reported once, however
// many rows it has.
class HookedStmt final : public ConnStmt {
 public:
  HookedStmt(std::unique_ptr<ConnStmt> inner, std::string query,
             std::shared_ptr<HookedDriver::State> state)
      : inner_(std::move(inner)), query_(std::move(query)), state_(std::move(state)) {}
  ExecResult Exec(std::span<const Value> args) override {
    state_->Statement(query_);
    return inner_->Exec(args);
  }
  BatchResult ExecBatch(std::span<const Value> values, size_t columns,
                        std::span<const uint8_t> skip) override {
    state_->Statement(query_);
    return inner_->ExecBatch(values, columns, skip);
  }

 private:
  const std::unique_ptr<ConnStmt> inner_;
  // An owned copy: the view given to Prepare may be gone by the time the statement runs.
  const std::string query_;
  const std::shared_ptr<HookedDriver::State> state_;
};

class HookedConn final : public Conn {
 public:
  HookedConn(std::unique_ptr<Conn> inner, std::shared_ptr<HookedDriver::State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  Error Ping() override { return inner_->Ping(); }
  // Only prepared statements reach the statement hook; text run directly through Exec or Query
  // passes by it.
  ExecResult Exec(std::string_view query) override { return inner_->Exec(query); }
  Rows Query(std::string_view query) override { return inner_->Query(query); }
  Prepared Prepare(std::string_view query) override {
    Prepared p = inner_->Prepare(query);
    // A failed Prepare has no statement to wrap and is returned as it came.
    if (p.stmt)
      p.stmt = std::make_unique<HookedStmt>(std::move(p.stmt), std::string(query), state_);
    return p;
  }
  Error Begin() override { return inner_->Begin(); }
  // With no cut due this is a plain commit. Otherwise the place of the Interrupt decides the
  // outcome: before the inner commit the server never sees it, after it the work is applied but
  // the caller is still told that it failed.
  Error Commit() override {
    auto [cut, then] = state_->TakeCut();
    if (!cut) return inner_->Commit();
    // From here on State reports kBad, whatever the inner connection says, so the connection isn't
    // taken for a usable one.
    cut_ = true;
    if (*cut == HookedDriver::Cut::kBefore) inner_->Interrupt();
    Error err = inner_->Commit();
    if (*cut == HookedDriver::Cut::kAfter) inner_->Interrupt();
    // Runs without the lock, so it may arm the next cut.
    if (then) then();
    // With kAfter the inner commit can succeed; the caller must get an error all the same, so one
    // is made up here.
    return err ? err : base::Text("test: the connection was cut at the commit");
  }
  Error Rollback() override { return inner_->Rollback(); }
  ConnState State() const override { return cut_ ? ConnState::kBad : inner_->State(); }
  void Interrupt() override { inner_->Interrupt(); }

 private:
  const std::unique_ptr<Conn> inner_;
  const std::shared_ptr<HookedDriver::State> state_;
  bool cut_ = false;
};

class Hooked final : public Driver {
 public:
  Hooked(std::shared_ptr<const Driver> inner, std::shared_ptr<HookedDriver::State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  Error Validate() const override { return inner_->Validate(); }
  Opened Connect(const AbortSignal& abort) const override {
    Opened o = inner_->Connect(abort);
    // A failed connect has no connection to wrap; its error passes through unchanged.
    if (o.conn) o.conn = std::make_unique<HookedConn>(std::move(o.conn), state_);
    return o;
  }

 private:
  const std::shared_ptr<const Driver> inner_;
  const std::shared_ptr<HookedDriver::State> state_;
};

}  // namespace

HookedDriver::HookedDriver() : state_(std::make_shared<State>()) {}

// May be called for several drivers. They share one state, so a cut that is armed goes to
// whichever of their connections commits first.
std::shared_ptr<const Driver> HookedDriver::Wrap(std::shared_ptr<const Driver> inner) const {
  return std::make_shared<Hooked>(std::move(inner), state_);
}

void HookedDriver::OnStatement(std::function<void(std::string_view query)> f) {
  base::MutexLock lock(state_->mu);
  state_->onStatement = std::move(f);
}

void HookedDriver::CutNextCommit(Cut how, std::function<void()> then) {
  base::MutexLock lock(state_->mu);
  // There is one slot, not a queue: arming again before a commit replaces the earlier cut and its
  // callback.
  state_->cut = how;
  state_->afterCut = std::move(then);
}

int HookedDriver::Cuts() const {
  base::MutexLock lock(state_->mu);
  return state_->cuts;
}

}  // namespace stelvar::sql::testing

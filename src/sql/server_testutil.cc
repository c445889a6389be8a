/*
 * Turns environment settings into the description of one test server, then into drivers, pools and
 * SQL text for its dialect. TestServerFor fills the record that the other methods read, and Pool
 * opens on what NewDriver builds. Failed checks here are gtest expectations: they fail the test
 * but let it run on.
 */
#include "src/sql/server_testutil.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "src/sql/mssql.h"
#include "src/sql/mysql.h"
#include "src/sql/mysql_testutil.h"

namespace stelvar::sql::testutil {

const char* DialectName(Dialect d) { return d == Dialect::kMySQL ? "mysql" : "mssql"; }

std::shared_ptr<const Driver> TestServer::NewDriver(const std::string& database,
                                                    std::string_view extra) const {
  if (dialect == Dialect::kMySQL) {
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
  // Open validates the settings without connecting, so an unreachable server shows only at the
  // pool's first call. After a validation error the returned pool is null.
  Opened o = Open(NewDriver(database));
  EXPECT_FALSE(o.err) << o.err.text();
  return o.db;
}

std::string TestServer::CreateDatabase(const std::string& name) const {
  if (dialect == Dialect::kMySQL) return "CREATE DATABASE IF NOT EXISTS " + name;
  // Guarded so that a repeated run succeeds: "t1" gives IF DB_ID('t1') IS NULL CREATE DATABASE t1.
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
    s.missing = m.Missing(false);
    return s;
  }
  s.addr = Env("STELVAR_TEST_MSSQL_ADDR");
  s.user = Env("STELVAR_TEST_MSSQL_USER");
  s.password = Env("STELVAR_TEST_MSSQL_PASSWORD");
  s.babelfish = Env("STELVAR_TEST_MSSQL_SERVER") == "babelfish";
  // No address sets skip; an address lacking user or password sets missing instead.
  if (s.addr.empty()) {
    s.skip =
        "no T-SQL server: STELVAR_TEST_MSSQL_ADDR is not set (scripts/services/tds found no "
        "server tarball in ../shared/tds, or the server was not started; STELVAR_TEST_MSSQL "
        "names a real SQL Server instead)";
    // A local static is initialised once, so the notice prints once per process however often this
    // branch runs.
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

}  // namespace stelvar::sql::testutil

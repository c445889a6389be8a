#pragma once

// Test helper: the database servers a dialect's tests run against, for fixtures parameterised
// by dialect. MySQL is the test MariaDB of scripts/services/mariadb (STELVAR_TEST_MYSQL_*);
// SQL Server is the T-SQL server of scripts/services/tds, or a real SQL Server the developer
// names (STELVAR_TEST_MSSQL_*). A machine without a T-SQL server skips the SQL Server cases,
// and says why once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/sql/sql.h"

namespace stelvar::sql::testing {

enum class Dialect { kMySQL, kMSSQL };

// "mysql" or "mssql": the driver's name, and the name of a parameterised test's instance.
const char* DialectName(Dialect d);

struct TestServer {
  Dialect dialect = Dialect::kMySQL;
  std::string addr;  // MySQL host:port, SQL Server host,port
  std::string user;  // may create databases
  std::string password;
  // Why this dialect's tests are skipped here (no T-SQL server); empty when they run.
  std::string skip;
  // Which variables are missing for a server that must be there; empty when none is.
  std::string missing;
  // Babelfish rather than SQL Server (STELVAR_TEST_MSSQL_SERVER=babelfish).
  bool babelfish = false;

  // A driver for the login, without TLS, in `database` (none when empty). SQL Server only:
  // `extra` holds extra settings in their key=value text form (mssql::ParseParams).
  std::shared_ptr<const Driver> NewDriver(const std::string& database,
                                          std::string_view extra = "") const;
  // A pool on NewDriver(database); null when its settings are refused (a test failure).
  std::shared_ptr<DB> Pool(const std::string& database) const;
  // The statement that creates database `name` unless it exists.
  std::string CreateDatabase(const std::string& name) const;
};

// The server for `d`, from the environment. The first SQL Server one without a server prints
// the reason for the skip on stderr.
TestServer TestServerFor(Dialect d);

// A seam at the driver: Wrap gives a driver with hooks on its connections around a real one
// (the store takes it through its sources' WrapDriver). The wrapped drivers share the hooks'
// state and may outlive this object; the hooks run on the threads that use the connections.
class HookedDriver {
 public:
  HookedDriver();
  HookedDriver(const HookedDriver&) = delete;
  HookedDriver& operator=(const HookedDriver&) = delete;

  // `inner` with this seam's hooks on its connections.
  std::shared_ptr<const Driver> Wrap(std::shared_ptr<const Driver> inner) const;

  // Called with the statement's text before a prepared statement runs (Exec and ExecBatch).
  void OnStatement(std::function<void(std::string_view query)> f);

  enum class Cut {
    kAfter,   // the commit is applied, then the connection cut: the answer is lost
    kBefore,  // the connection is cut first (Conn::Interrupt): the commit never arrives
  };
  // Cuts the next Commit of a hooked connection: it fails and the connection is discarded,
  // whether or not the server applied it. `then` runs after the cut, before the Commit returns.
  void CutNextCommit(Cut how, std::function<void()> then = {});
  // The number of commits cut so far.
  int Cuts() const;

  struct State;

 private:
  const std::shared_ptr<State> state_;
};

}  // namespace stelvar::sql::testing

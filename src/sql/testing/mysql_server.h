#pragma once

// Test helper: where the test MariaDB of scripts/services/mariadb listens, read from
// STELVAR_TEST_MYSQL_ADDR/USER/PASSWORD and STELVAR_TEST_CERTS.

#include <memory>
#include <string>
#include <string_view>

#include "src/base/locked_secret.h"
#include "src/sql/mysql.h"
#include "src/sql/sql.h"

namespace stelvar::sql::testing {

struct MySQLTestServer {
  std::string addr;  // host:port
  std::string user;  // a user with every privilege
  std::string password;
  std::string certs;  // the run's certificate folder

  // The message for the test's failure when a variable it needs is missing, or empty. Tests
  // that use no certificates pass with_certs = false.
  std::string Missing(bool with_certs = true) const;

  // A pool for the privileged user without TLS and without a default database; null when the
  // server can't be reached (the reason is a test failure).
  std::shared_ptr<DB> Admin() const;
};

// A locked copy of `text`, for a driver's settings.
std::shared_ptr<const base::LockedSecret> Secret(std::string_view text);

// The MySQL settings of a login at `addr`, in `db` (none when empty), with the registered TLS
// configuration `tls` (none when empty).
mysql::Config MySQLConfig(const std::string& addr, const std::string& user,
                          std::string_view password, const std::string& db = "",
                          const std::string& tls = "");

MySQLTestServer MySQLTestServerFromEnv();

// The variable's value, or empty when it is not set.
std::string Env(const char* name);

}  // namespace stelvar::sql::testing

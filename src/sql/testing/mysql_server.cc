/*
 * Reads the test MariaDB's address, login and certificate folder from the environment and opens an
 * administrator pool with them. An unset variable travels as an empty string, so a test should ask
 * Missing for the message before it calls Admin, which uses the fields unchecked.
 */
#include "src/sql/testing/mysql_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "src/sql/mysql.h"

namespace stelvar::sql::testing {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return v ? v : "";
}

MySQLTestServer MySQLTestServerFromEnv() {
  return {Env("STELVAR_TEST_MYSQL_ADDR"), Env("STELVAR_TEST_MYSQL_USER"),
          Env("STELVAR_TEST_MYSQL_PASSWORD"), Env("STELVAR_TEST_CERTS")};
}

std::string MySQLTestServer::Missing(bool with_certs) const {
  if (with_certs) {
    if (!addr.empty() && !user.empty() && !password.empty() && !certs.empty()) return "";
    return "STELVAR_TEST_MYSQL_ADDR/USER/PASSWORD and STELVAR_TEST_CERTS must be set: run "
           "scripts/test, or source the output of scripts/services/mariadb start";
  }
  if (!addr.empty() && !user.empty() && !password.empty()) return "";
  return "STELVAR_TEST_MYSQL_ADDR/USER/PASSWORD must be set: run scripts/test, or source the "
         "output of scripts/services/mariadb start";
}

std::shared_ptr<const base::LockedSecret> Secret(std::string_view text) {
  return std::make_shared<const base::LockedSecret>(base::LockedSecret::CopyOf(text).secret);
}

mysql::Config MySQLConfig(const std::string& addr, const std::string& user,
                          std::string_view password, const std::string& db,
                          const std::string& tls) {
  mysql::Config cfg;
  cfg.addr = addr;
  cfg.user = user;
  cfg.password = Secret(password);
  cfg.db = db;
  cfg.tls = tls;
  return cfg;
}

std::shared_ptr<DB> MySQLTestServer::Admin() const {
  Opened o = Open(mysql::NewDriver(MySQLConfig(addr, user, password)));
  // EXPECT, since ASSERT can't be used in a function that returns a value: the test runs on and
  // must check the pool for null.
  EXPECT_FALSE(o.err) << o.err.text();
  return o.db;
}

}  // namespace stelvar::sql::testing

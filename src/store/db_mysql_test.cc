// The store against the test MariaDB of scripts/services/mariadb (STELVAR_TEST_MYSQL_*): what
// is MySQL's own, a user name holding ":", its TLS files (the client certificate and the
// version range registered for the driver) and the user that REQUIRE SSL. db_server_test.cc and
// store_server_test.cc run the rest on both dialects. Each test starts from a server without the
// database "VESKReporting".
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/log/testing/log_capture.h"
#include "src/sql/mysql.h"
#include "src/sql/testing/mysql_server.h"
#include "src/store/db.h"
#include "src/store/testing/sources.h"

namespace stelvar::store {
namespace {

// One row through the store's prepared insert of `table`.
sql::ExecResult Insert(sqlDb& store, EventTable table, std::span<const sql::Value> row) {
  // The enum value is the index into insertStmts, and the pointer found there is dereferenced
  // unchecked, so the tests call this only after Init has succeeded. The values in the row must
  // follow the column order of that table's insert.
  return store.insertStmts[static_cast<size_t>(table)]->Exec(row);
}

using sql::testing::Env;

// Holds an administrator's connection apart from the pool of the store under test, so a test can
// create users and inspect the server even when Init has failed.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = sql::testing::MySQLTestServerFromEnv();
    // An incomplete environment fails the test instead of skipping it, so a run without the server
    // cannot pass unnoticed.
    const std::string missing = env_.Missing();
    ASSERT_TRUE(missing.empty()) << missing;
    server_ = env_.Admin();
    ASSERT_TRUE(server_);
    ASSERT_FALSE(server_->Exec("DROP DATABASE IF EXISTS VESKReporting").err);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, when server_ may still be
    // null.
    if (server_) server_->Close();
  }

  Sources Plain(std::string user, std::string password, std::string address = "") {
    return testing::PlainSources(address.empty() ? env_.addr : address, std::move(user),
                                 std::move(password));
  }
  Sources Secure(std::string user, std::string password, std::string address, std::string ca,
                 std::string cert, std::string key) {
    Sources s = Plain(std::move(user), std::move(password), std::move(address));
    // The lambda copies the paths because the store calls it after Secure has returned, when the
    // parameters are gone. The other sources stay as Plain made them.
    s.GetDBSecureInfo = [=] { return DBSecureInfo{"yes", ca, cert, key, {}}; };
    return s;
  }

  std::vector<sql::Row> Query(const std::string& q) {
    sql::Rows r = server_->Query(q);
    EXPECT_FALSE(r.err) << r.err.text();
    return r.rows;
  }
  // Gives the first column of the first row. No row, no column and SQL NULL all come back as
  // "NULL", so the text alone does not tell them apart.
  std::string One(const std::string& q) {
    auto rows = Query(q);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return "NULL";
    return *rows[0][0];
  }

  sql::testing::MySQLTestServer env_;
  std::shared_ptr<sql::DB> server_;
};

// The settings reach the driver as typed values, so a MySQL user name may hold ":" (and the
// password ":" and "@"): the store starts as that user and writes a row.
TEST_F(StoreTest, AUserWithAColonLogsIn) {
  const std::string user = "stelvar:colon";
  const std::string password = "pa:ss@word/1";
  // Users belong to the server, not to the database that SetUp drops. One left by an interrupted
  // run would make CREATE USER fail.
  ASSERT_FALSE(server_->Exec("DROP USER IF EXISTS 'stelvar:colon'@'%'").err);
  ASSERT_FALSE(
      server_->Exec("CREATE USER 'stelvar:colon'@'%' IDENTIFIED BY '" + password + "'").err);
  // MySQL accepts a grant on a database that does not exist yet. It covers CREATE too, which this
  // user needs because Init creates the database.
  ASSERT_FALSE(server_->Exec("GRANT ALL ON VESKReporting.* TO 'stelvar:colon'@'%'").err);
  log::testing::LogCapture log;
  sqlDb store(Plain(user, password));
  ASSERT_FALSE(store.Init()) << log.All();
  sql::ExecResult meta = Insert(store, EventTable::kMetadata,
                                std::vector<sql::Value>{std::string("f"), std::string("p"),
                                                        std::string("n"), uint64_t{3}, int64_t{1}});
  ASSERT_FALSE(meta.err) << meta.err.text();
  sql::Rows who = store.db->Query("SELECT current_user()");
  ASSERT_FALSE(who.err) << who.err.text();
  ASSERT_EQ(who.rows.size(), 1u);
  // current_user() names the account the server matched, with its host pattern, hence "%" and not
  // the client's host.
  EXPECT_EQ(who.rows[0][0], "stelvar:colon@%");
  EXPECT_EQ(log.Count("level=\"error\""), 0) << log.All();
  // DROP USER does not end sessions that are already open, so the store's pool is closed first.
  store.ShutDown();
  ASSERT_FALSE(server_->Exec("DROP USER 'stelvar:colon'@'%'").err);
}

// Each case breaks a later step than the one before: reading the CA file, finding a certificate in
// it, then pairing the client certificate with its key.
TEST_F(StoreTest, SecureStartFailsBeforeAnyPool) {
  struct Case {
    const char* name;
    std::string ca, cert, key;
    const char* message;
  };
  const Case cases[] = {
      {"missing CA file", env_.certs + "/missing-ca.pem", env_.certs + "/client.pem",
       env_.certs + "/client.key", "msg=\"Unable to read Database CA cert - err:open "},
      {"CA file without certificates", env_.certs + "/empty-ca.pem", env_.certs + "/client.pem",
       env_.certs + "/client.key", "msg=\"Failed to Append certs from pem\""},
      {"key of another certificate", env_.certs + "/ca.pem", env_.certs + "/client.pem",
       env_.certs + "/server.key",
       "msg=\"Unable to Load DB client cert and client key - err:tls: private key does not "
       "match public key\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    sqlDb store(Secure(env_.user, env_.password, env_.addr, c.ca, c.cert, c.key));
    ASSERT_TRUE(store.Init());
    EXPECT_EQ(log.Count(c.message), 1) << log.All();
    EXPECT_EQ(store.db, nullptr);
    // Asked over the administrator's connection, as the store has no pool; "0" shows that Init
    // stopped before it created the database.
    EXPECT_EQ(One("SELECT count(*) FROM information_schema.schemata WHERE "
                  "schema_name='VESKReporting'"),
              "0");
  }
}

// Both stores use the same user, password and files and differ only in the address, so the first
// one's failure comes from the address alone.
TEST_F(StoreTest, TLSToTheRequireSSLUser) {
  const std::string ssl_user = Env("STELVAR_TEST_MYSQL_SSL_USER");
  const std::string ssl_password = Env("STELVAR_TEST_MYSQL_SSL_PASSWORD");
  const std::string alt = Env("STELVAR_TEST_MYSQL_ALT_ADDR");
  ASSERT_FALSE(ssl_user.empty() || ssl_password.empty() || alt.empty());
  {
    log::testing::LogCapture log;
    sqlDb wrongHost(Secure(ssl_user, ssl_password, alt, env_.certs + "/ca.pem",
                           env_.certs + "/client.pem", env_.certs + "/client.key"));
    Error err = wrongHost.Init();
    ASSERT_TRUE(err);
    EXPECT_EQ(log.Count("msg=\"Unable to create Database VESKReporting, "), 1) << log.All();
    // The failed connection is logged, but the password must not be part of that text.
    EXPECT_EQ(log.All().find(ssl_password), std::string::npos);
  }
  log::testing::LogCapture log;
  sqlDb store(Secure(ssl_user, ssl_password, env_.addr, env_.certs + "/ca.pem",
                     env_.certs + "/client.pem", env_.certs + "/client.key"));
  ASSERT_FALSE(store.Init()) << log.All();
  sql::Rows cipher = store.db->Query("SHOW SESSION STATUS LIKE 'Ssl_version'");
  ASSERT_FALSE(cipher.err);
  ASSERT_EQ(cipher.rows.size(), 1u);
  // Each status row is a name and a value, so the version is in column 1. It is empty for an
  // unencrypted session, which makes the prefix proof of TLS.
  EXPECT_TRUE(cipher.rows[0][1]->starts_with("TLSv1.")) << *cipher.rows[0][1];
  store.ShutDown();
}

}  // namespace
}  // namespace stelvar::store

// What is MySQL's own, against the test MariaDB of scripts/services/mariadb
// (STELVAR_TEST_MYSQL_*): values as the column's text, unsigned columns, "localhost", the TLS
// configurations, and the text path of data errors. What both dialects share is in
// server_test.cc and server_freeze_test.cc.
#include "src/sql/mysql.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <cstdlib>
#include <limits>

#include "src/sql/sql.h"
#include "src/sql/testing/mysql_server.h"

namespace stelvar::sql {
namespace {

using testing::Env;

// Writes go through the driver under test and results come back through Row, which uses the plain
// C client on a connection of its own. A conversion mistake in the driver therefore cannot cancel
// itself out on the way back, and Row sees only committed data.
class MySQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::MySQLTestServerFromEnv();
    const std::string missing = env_.Missing();
    // A fatal failure in SetUp keeps the test body from running, so an incomplete environment
    // fails the test instead of skipping it.
    ASSERT_TRUE(missing.empty()) << missing;
  }

  // An empty `db` selects no database, which lets a test create stelvar_sql_test before it opens a
  // pool on it.
  std::shared_ptr<DB> Pool(const std::string& db) {
    Opened o =
        Open(mysql::NewDriver(testing::MySQLConfig(env_.addr, env_.user, env_.password, db)));
    EXPECT_FALSE(o.err) << o.err.text();
    return o.db;
  }

  // The column texts of one row, read back with the plain client API.
  std::vector<std::string> Row(const std::string& query) {
    std::vector<std::string> out;
    MYSQL* m = mysql_init(nullptr);
    // Without this the client library would take a Unix socket for the host "localhost" and ignore
    // the port.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Splits at the last colon, so "db:3307" gives host "db" and port 3307. The address must have
    // a port.
    const auto colon = env_.addr.rfind(':');
    const std::string host = env_.addr.substr(0, colon);
    const unsigned port = static_cast<unsigned>(std::stoul(env_.addr.substr(colon + 1)));
    if (mysql_real_connect(m, host.c_str(), env_.user.c_str(), env_.password.c_str(),
                           "stelvar_sql_test", port, nullptr, 0) &&
        mysql_query(m, query.c_str()) == 0) {
      // Only the first row is read. A query without rows leaves the result empty, so callers that
      // need a value check the size or use a query that always yields a row, such as count(*).
      if (MYSQL_RES* res = mysql_store_result(m)) {
        if (MYSQL_ROW row = mysql_fetch_row(res)) {
          // The client hands over SQL NULL as a null pointer, which becomes the text "NULL" here;
          // a column holding that very word would look the same.
          for (unsigned i = 0; i < mysql_num_fields(res); ++i)
            out.push_back(row[i] ? row[i] : "NULL");
        }
        // The row's pointers belong to the result, so the texts are copied out before it is freed.
        mysql_free_result(res);
      }
    } else {
      ADD_FAILURE() << mysql_error(m);
    }
    mysql_close(m);
    return out;
  }

  testing::MySQLTestServer env_;
};

// The target column is a varchar, so it keeps the text form in which each value arrived instead of
// normalising it to a number or date type.
TEST_F(MySQLTest, EveryValueKindReachesTheColumnAsText) {
  auto server = Pool("");
  ASSERT_FALSE(server->Exec("CREATE DATABASE IF NOT EXISTS stelvar_sql_test").err);
  auto db = Pool("stelvar_sql_test");
  ASSERT_FALSE(db->Exec("DROP TABLE IF EXISTS kinds").err);
  ASSERT_FALSE(db->Exec("CREATE TABLE kinds (id int, t varchar(64), v varchar(64))").err);
  Prepared p = db->Prepare("INSERT INTO kinds (id, t, v) VALUES (?, ?, ?)");
  ASSERT_FALSE(p.err) << p.err.text();

  struct Case {
    const char* name;
    Value v;
    const char* want;
  };
  // Date-times are moved to UTC: 08:00 at -5 h becomes 13:00, and 250000000 ns is written as ".25"
  // without trailing zeros. 02:00 at +2 h is midnight UTC, which leaves only the date.
  const Case cases[] = {
      {"text", std::string("plain"), "plain"},
      {"replacement character and non-Latin text",
       std::string("\xEF\xBF\xBD Ωμέγα 漢字 🙂"), "\xEF\xBF\xBD Ωμέγα 漢字 🙂"},
      {"negative", int64_t{-42}, "-42"},
      {"u64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"date-time with offset and fraction", DateTime{2025, 3, 1, 8, 0, 0, 250000000, -5 * 3600},
       "2025-03-01 13:00:00.25"},
      {"date-time at midnight UTC", DateTime{2025, 3, 1, 2, 0, 0, 0, 2 * 3600}, "2025-03-01"},
      {"zero time", DateTime{}, "0000-00-00"},
      {"null", Value{}, "NULL"},
  };
  // The cases take ids 1 to 8, so id 99 below belongs to the refused executes alone.
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ExecResult r = p.stmt->Exec({Value{int64_t{id}}, Value{std::string(c.name)}, c.v});
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.rows_affected, 1);
    std::vector<std::string> row = Row("SELECT v FROM kinds WHERE id = " + std::to_string(id));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], c.want);
  }

  // 23:00 on the last day of 9999 at -1 h is 00:00 UTC on the first day of year 10000, so the
  // range check has to look at the converted year, not the given one.
  ExecResult bad = p.stmt->Exec({Value{int64_t{99}}, Value{std::string("y")},
                                 Value{DateTime{9999, 12, 31, 23, 0, 0, 0, -3600}}});
  // Refused for its value, as the server refuses an impossible date.
  EXPECT_EQ(bad.err.text(),
            "Error 1292 (22007): Incorrect datetime value: year is not in the range [1, 9999]: "
            "10000");
  EXPECT_TRUE(IsDataError(bad.err));
  // One argument for three placeholders is an error of the call, reported with both counts. The
  // count below shows that neither refused execute stored a row.
  ExecResult few = p.stmt->Exec({Value{int64_t{99}}});
  EXPECT_EQ(few.err.text(), "sql: expected 3 arguments, got 1");
  EXPECT_EQ(Row("SELECT count(*) FROM kinds WHERE id = 99")[0], "0");
  p.stmt->Close();
  db->Close();
}

TEST_F(MySQLTest, UnsignedColumnRefusesANegativeValue) {
  auto server = Pool("");
  ASSERT_FALSE(server->Exec("CREATE DATABASE IF NOT EXISTS stelvar_sql_test").err);
  auto db = Pool("stelvar_sql_test");
  ASSERT_FALSE(db->Exec("DROP TABLE IF EXISTS u").err);
  ASSERT_FALSE(db->Exec("CREATE TABLE u (n int(10) unsigned DEFAULT NULL)").err);
  Prepared p = db->Prepare("INSERT INTO u (n) VALUES (?)");
  ASSERT_FALSE(p.err);
  // The value is bound as signed, so the server sees -1 and not a large unsigned number. The
  // refusal also relies on a strict sql_mode; without one MySQL stores 0 and only warns.
  ExecResult r = p.stmt->Exec({Value{int64_t{-1}}});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(base::PlatformNumber(r.err, "mysql"), 1264) << r.err.text();  // out of range
}

TEST_F(MySQLTest, LocalhostUsesTCPAndTheGivenPort) {
  const std::string port = env_.addr.substr(env_.addr.rfind(':') + 1);
  Opened o =
      Open(mysql::NewDriver(testing::MySQLConfig("localhost:" + port, env_.user, env_.password)));
  ASSERT_FALSE(o.err);
  // Connection errors show up in Ping, not in Open, so this is the check that really reaches the
  // server.
  EXPECT_FALSE(o.db->Ping()) << "Connector/C went to a Unix socket";
}

TEST_F(MySQLTest, TLSConfigurationVerifiesTheServer) {
  const std::string ssl_user = Env("STELVAR_TEST_MYSQL_SSL_USER");
  const std::string ssl_password = Env("STELVAR_TEST_MYSQL_SSL_PASSWORD");
  const std::string alt_addr = Env("STELVAR_TEST_MYSQL_ALT_ADDR");
  ASSERT_FALSE(ssl_user.empty() || ssl_password.empty() || alt_addr.empty());

  // Builds a configuration that trusts only the CA file `ca` and presents the client certificate.
  // The lambda returns a value, so it can only use EXPECT checks, which do not stop it; that is
  // why `f` is tested again before it is read and closed.
  auto make = [&](const std::string& ca) {
    mysql::TLSConfig cfg;
    std::string pem;
    FILE* f = std::fopen(ca.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) pem.append(buf, n);
    if (f) std::fclose(f);
    EXPECT_TRUE(cfg.roots.AppendCertsFromPEM(pem));
    mysql::KeyPairResult kp =
        mysql::LoadX509KeyPair(env_.certs + "/client.pem", env_.certs + "/client.key");
    EXPECT_FALSE(kp.err) << kp.err.text();
    cfg.certificates.push_back(kp.cert);
    cfg.min_version = 0x0303;
    cfg.max_version = 0x0304;
    return cfg;
  };
  // The drivers below refer to these configurations by name, so both are registered before the
  // first Ping. They differ only in the CA they trust.
  ASSERT_FALSE(mysql::RegisterTLSConfig("runca", make(env_.certs + "/ca.pem")));
  ASSERT_FALSE(mysql::RegisterTLSConfig("otherca", make(env_.certs + "/other-ca.pem")));

  struct Case {
    const char* name;
    std::string addr;
    std::string tls;
    bool ok;
  };
  // Each refused case changes one setting of the first, accepted one: the TLS name or the address.
  // A failure thus points at a single check, such as the host name check for the alternative
  // address.
  const Case cases[] = {
      {"verified TLS to the REQUIRE SSL user", env_.addr, "runca", true},
      {"plain connection refused by REQUIRE SSL", env_.addr, "", false},
      {"server certificate from another CA", env_.addr, "otherca", false},
      {"certificate not naming the dialled host", alt_addr, "runca", false},
      {"unregistered name", env_.addr, "nosuch", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o =
        Open(mysql::NewDriver(testing::MySQLConfig(c.addr, ssl_user, ssl_password, "", c.tls)));
    ASSERT_FALSE(o.err);
    Error err = o.db->Ping();
    EXPECT_EQ(!err, c.ok) << err.text();
    EXPECT_EQ(err.text().find(ssl_password), std::string::npos);
  }
}

// The errors of a statement's values arrive with MySQL's own number from the text path and the
// prepared path alike (server_test.cc has the prepared path on both dialects), count as data
// errors, and undo only their statement: the transaction stays open with what ran before. An error
// of another kind does not count as a data error.
TEST_F(MySQLTest, DataErrorsUndoOnlyTheirStatement) {
  auto server = Pool("");
  ASSERT_FALSE(server->Exec("CREATE DATABASE IF NOT EXISTS stelvar_sql_test").err);
  auto db = Pool("stelvar_sql_test");
  ASSERT_FALSE(db->Exec("DROP TABLE IF EXISTS strict_values").err);
  // The table is created before Begin because MySQL commits an open transaction on CREATE TABLE.
  // InnoDB is needed for the rollback of single statements inside a transaction.
  ASSERT_FALSE(db->Exec("CREATE TABLE strict_values (s varchar(4), n int, nn int NOT NULL "
                        "DEFAULT 0, d datetime) ENGINE=InnoDB")
                   .err);
  Began b = db->Begin();
  ASSERT_FALSE(b.err) << b.err.text();
  Tx& tx = *b.tx;
  // Strict mode belongs to one session, so it is set through the transaction, whose statements
  // then all run on that session. Without it the server could adjust a bad value and accept the
  // row.
  ASSERT_FALSE(tx.Exec("SET SESSION sql_mode = 'STRICT_ALL_TABLES'").err);
  ASSERT_FALSE(tx.Exec("INSERT INTO strict_values (s) VALUES ('kept')").err);

  struct Case {
    const char* name;
    const char* text;      // the statement with the value written in
    const char* prepared;  // the same with a placeholder
    Value arg;
    long long want;
    // Says whether IsDataError must hold, and with it where the statement runs and whether the
    // error is expected from the execute or already from Prepare.
    bool data;
  };
  const Case cases[] = {
      {"text too long", "INSERT INTO strict_values (s) VALUES ('abcdef')",
       "INSERT INTO strict_values (s) VALUES (?)", std::string("abcdef"), 1406, true},
      {"integer out of range", "INSERT INTO strict_values (n) VALUES (99999999999)",
       "INSERT INTO strict_values (n) VALUES (?)", int64_t{99999999999}, 1264, true},
      {"NULL into NOT NULL", "INSERT INTO strict_values (nn) VALUES (NULL)",
       "INSERT INTO strict_values (nn) VALUES (?)", Value{}, 1048, true},
      {"text that is no integer", "INSERT INTO strict_values (n) VALUES ('abc')",
       "INSERT INTO strict_values (n) VALUES (?)", std::string("abc"), 1366, true},
      {"impossible date", "INSERT INTO strict_values (d) VALUES ('2025-13-45')",
       "INSERT INTO strict_values (d) VALUES (?)", std::string("2025-13-45"), 1292, true},
      {"unknown column", "INSERT INTO strict_values (nosuch) VALUES (1)",
       "INSERT INTO strict_values (nosuch) VALUES (?)", int64_t{1}, 1054, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outside the Tx when it is no data error: that would end the transaction.
    const Error text = c.data ? tx.Exec(c.text).err : db->Exec(c.text).err;
    EXPECT_EQ(base::PlatformNumber(text, "mysql"), c.want) << text.text();
    EXPECT_EQ(IsDataError(text), c.data) << text.text();
    // Prepared on the pool but executed in the transaction. A bad value is only noticed when the
    // statement executes, while an unknown column is refused by Prepare itself, so that case has
    // nothing to execute.
    Prepared p = db->Prepare(c.prepared);
    if (c.data) {
      ASSERT_FALSE(p.err) << p.err.text();
      const Error prepared = tx.Exec(*p.stmt, {c.arg}).err;
      EXPECT_EQ(base::PlatformNumber(prepared, "mysql"), c.want) << prepared.text();
      EXPECT_TRUE(IsDataError(prepared)) << prepared.text();
    } else {
      EXPECT_EQ(base::PlatformNumber(p.err, "mysql"), c.want) << p.err.text();
    }
  }
  ASSERT_FALSE(tx.Exec("INSERT INTO strict_values (s) VALUES ('also')").err);
  ASSERT_FALSE(tx.Commit());
  // count(*) matters beside the names: a row wrongly kept from the n, nn or d cases would have a
  // NULL s, which group_concat leaves out.
  EXPECT_EQ(Row("SELECT count(*), group_concat(s ORDER BY s) FROM strict_values"),
            (std::vector<std::string>{"2", "also,kept"}));
}

// Needs the certificate files but no server, hence a plain TEST without the fixture.
TEST(KeyPair, Faults) {
  const std::string certs = Env("STELVAR_TEST_CERTS");
  ASSERT_FALSE(certs.empty()) << "STELVAR_TEST_CERTS must be set";
  EXPECT_FALSE(mysql::LoadX509KeyPair(certs + "/client.pem", certs + "/client.key").err);
  EXPECT_FALSE(mysql::LoadX509KeyPair(certs + "/client.pem", certs + "/client-rsa.key").err);
  // Both files are readable here; the pair is refused because the key belongs to another
  // certificate. client.pem loads with either of the two client keys above.
  EXPECT_EQ(mysql::LoadX509KeyPair(certs + "/client.pem", certs + "/server.key").err.text(),
            "tls: private key does not match public key");
  EXPECT_TRUE(mysql::LoadX509KeyPair(certs + "/missing.pem", certs + "/client.key").err);
  mysql::CertPool pool;
  EXPECT_FALSE(pool.AppendCertsFromPEM(""));
}

}  // namespace
}  // namespace stelvar::sql

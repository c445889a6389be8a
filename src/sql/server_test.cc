// The SQL layer on each dialect's test server: the pool, prepared statements and transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "src/sql/sql.h"
#include "src/sql/testing/mysql_server.h"
#include "src/sql/testing/test_server.h"

namespace stelvar::sql {
namespace {

using testing::Dialect;

constexpr const char* kDatabase = "stelvar_sql_test";

class ServerTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    server_ = testing::TestServerFor(GetParam());
    if (!server_.skip.empty()) GTEST_SKIP() << server_.skip;
    ASSERT_TRUE(server_.missing.empty()) << server_.missing;
    auto admin = server_.Pool("");
    ASSERT_TRUE(admin);
    ExecResult created = admin->Exec(server_.CreateDatabase(kDatabase));
    ASSERT_FALSE(created.err) << created.err.text();
    admin->Close();
    db_ = server_.Pool(kDatabase);
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    if (db_) db_->Close();
  }

  bool MSSQL() const { return GetParam() == Dialect::kMSSQL; }

  // Drops table `name` if it is there and creates it with `columns`.
  void Table(const std::string& name, const std::string& columns) {
    const std::string drop =
        MSSQL() ? "IF OBJECT_ID('" + name + "', 'U') IS NOT NULL DROP TABLE " + name
                : "DROP TABLE IF EXISTS " + name;
    ExecResult d = db_->Exec(drop);
    ASSERT_FALSE(d.err) << d.err.text();
    ExecResult c = db_->Exec("CREATE TABLE " + name + " (" + columns + ")");
    ASSERT_FALSE(c.err) << c.err.text();
  }

  std::string Scalar(const std::string& query) {
    Rows r = db_->Query(query);
    EXPECT_FALSE(r.err) << r.err.text();
    if (r.err || r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return "NULL";
    return *r.rows[0][0];
  }

  testing::TestServer server_;
  std::shared_ptr<DB> db_;
};

// One prepared statement serves every connection of the pool, from several threads at once, and
// each value kind reaches its column unchanged.
TEST_P(ServerTest, PreparedStatementRunsOnEveryConnectionOfThePool) {
  ASSERT_NO_FATAL_FAILURE(Table("kinds", MSSQL() ? "id bigint, t nvarchar(200), n bigint"
                                                 : "id bigint, t varchar(200), n bigint"));
  db_->SetMaxOpenConns(3);
  Prepared p = db_->Prepare("INSERT INTO kinds (id, t, n) VALUES (?, ?, ?)");
  ASSERT_FALSE(p.err) << p.err.text();

  struct Case {
    const char* name;
    Value t;
    Value n;
    const char* want_t;
    const char* want_n;
  };
  const Case cases[] = {
      {"plain text and a negative number", std::string("plain"), int64_t{-42}, "plain", "-42"},
      {"non-ASCII text", std::string("Ωμέγα 漢字 🙂 \xEF\xBF\xBD"), int64_t{0},
       "Ωμέγα 漢字 🙂 \xEF\xBF\xBD", "0"},
      {"the largest signed 64-bit number", std::string_view("view"), int64_t{9223372036854775807},
       "view", "9223372036854775807"},
      {"unsigned below 2^63", std::string(""), uint64_t{1} << 62, "", "4611686018427387904"},
      {"NULLs", Value{}, Value{}, "NULL", "NULL"},
  };
  constexpr int kThreads = 3;
  constexpr int kRounds = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < std::size(cases); ++i) {
          const int64_t id = (t * kRounds + round) * 100 + static_cast<int64_t>(i);
          ExecResult r = p.stmt->Exec({Value{id}, cases[i].t, cases[i].n});
          EXPECT_FALSE(r.err) << cases[i].name << ": " << r.err.text();
          EXPECT_EQ(r.rows_affected, 1) << cases[i].name;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(db_->OpenConnections(), 3);
  EXPECT_EQ(Scalar("SELECT count(*) FROM kinds"),
            std::to_string(kThreads * kRounds * std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Rows r = db_->Query("SELECT t, n FROM kinds WHERE id = " + std::to_string(i));
    ASSERT_FALSE(r.err) << r.err.text();
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0].value_or("NULL"), cases[i].want_t);
    EXPECT_EQ(r.rows[0][1].value_or("NULL"), cases[i].want_n);
  }

  ExecResult few = p.stmt->Exec({Value{int64_t{1}}});
  EXPECT_EQ(few.err.text(), "sql: expected 3 arguments, got 1");
  p.stmt->Close();
}

// A date-time with offset keeps its instant in a date-time-with-offset column, and its NULL is
// bound with its type (Babelfish refuses a character NULL for such a column).
TEST_P(ServerTest, DateTimesAndTheirNullReachADateTimeColumn) {
  ASSERT_NO_FATAL_FAILURE(
      Table("times", MSSQL() ? "id int, t datetimeoffset(6)" : "id int, t datetime(6)"));
  Prepared p = db_->Prepare("INSERT INTO times (id, t) VALUES (?, ?)");
  ASSERT_FALSE(p.err) << p.err.text();
  struct Case {
    const char* name;
    Value v;
    const char* want;  // the instant in UTC; empty for NULL
  };
  const Case cases[] = {
      {"offset west of UTC with a fraction", DateTime{2025, 3, 1, 8, 0, 0, 250000000, -5 * 3600},
       "2025-03-01 13:00:00.25"},
      {"offset east of UTC", DateTime{2025, 3, 1, 2, 0, 0, 0, 2 * 3600}, "2025-03-01 00:00:00"},
      // Neither cut to milliseconds nor rounded to SQL Server's datetime ticks (1/300 s).
      {"fraction to the microsecond", DateTime{2025, 3, 1, 8, 0, 0, 123456000, 3600},
       "2025-03-01 07:00:00.123456"},
      {"one millisecond", DateTime{2025, 3, 1, 8, 0, 0, 1000000, 0}, "2025-03-01 08:00:00.001"},
      {"NULL of a date-time", NullDateTime{}, ""},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ExecResult r = p.stmt->Exec({Value{int64_t{id}}, c.v});
    ASSERT_FALSE(r.err) << r.err.text();
    // The row holds the instant (compared as such on both servers).
    const std::string match =
        !*c.want  ? "t IS NULL"
        : MSSQL() ? "t = CAST('" + std::string(c.want) + " +00:00' AS datetimeoffset(6))"
                  : "t = '" + std::string(c.want) + "'";
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM times WHERE id = " + std::to_string(id) + " AND " + match),
        "1");
  }
  ExecResult far = p.stmt->Exec({Value{int64_t{9}}, DateTime{9999, 12, 31, 23, 0, 0, 0, -3600}});
  EXPECT_TRUE(IsDataError(far.err)) << far.err.text();
}

// A batch of rows goes in as one step inside the transaction, every value kind reaching its
// column, however many statements the driver needs for it (SQL Server: some tens of rows
// each); a refused row in a late statement undoes the batch's earlier ones and nothing before.
TEST_P(ServerTest, ABatchGoesInAsOneStep) {
  ASSERT_NO_FATAL_FAILURE(Table(
      "batch_rows", MSSQL() ? "id bigint NOT NULL, t nvarchar(20), n bigint, d datetimeoffset(6)"
                            : "id bigint NOT NULL, t varchar(20), n bigint, d datetime(6)"));
  Prepared p = db_->PrepareInsert(Insert{"batch_rows", {"id", "t", "n", "d"}});
  ASSERT_FALSE(p.err) << p.err.text();
  constexpr int kRows = 1200;
  const std::string text = "Ωμέγα 漢字 🙂";
  std::vector<Value> values;
  std::vector<uint8_t> skip;
  for (int i = 0; i < kRows; ++i) {
    values.push_back(int64_t{i});
    switch (i % 3) {
      case 0:
        values.insert(values.end(), {std::string_view(text), std::numeric_limits<int64_t>::min(),
                                     DateTime{2025, 3, 1, 8, 0, 0, 250000000, -5 * 3600}});
        break;
      case 1:
        values.insert(values.end(),
                      {std::monostate{}, std::numeric_limits<int64_t>::max(), NullDateTime{}});
        break;
      default:
        values.insert(values.end(), {std::string("plain"), std::monostate{}, NullDateTime{}});
    }
    skip.push_back(i % 7 == 6 ? 1 : 0);
  }
  const auto kept = static_cast<int64_t>(std::count(skip.begin(), skip.end(), uint8_t{0}));

  Began b = db_->Begin();
  ASSERT_FALSE(b.err) << b.err.text();
  Tx& tx = *b.tx;
  if (!MSSQL()) {
    ASSERT_FALSE(tx.Exec("SET SESSION sql_mode = 'STRICT_ALL_TABLES'").err);
  }
  BatchResult in = tx.ExecBatch(*p.stmt, values, 4, skip);
  ASSERT_FALSE(in.err) << in.err.text();

  // The same rows again with one too long for its column near the end: none of them stays.
  std::vector<Value> refused = values;
  for (int i = 0; i < kRows; ++i) refused[static_cast<size_t>(i) * 4] = int64_t{kRows + i};
  refused[1100 * 4 + 1] = std::string(21, 'x');
  BatchResult bad = tx.ExecBatch(*p.stmt, refused, 4);
  EXPECT_TRUE(IsDataError(bad.err)) << bad.err.text();
  ASSERT_FALSE(tx.Commit());

  struct Case {
    const char* what;
    std::string query;
    std::string want;
  };
  const std::string dt = MSSQL() ? "d = CAST('2025-03-01 13:00:00.25 +00:00' AS datetimeoffset(6))"
                                 : "d = '2025-03-01 13:00:00.25'";
  const Case cases[] = {
      {"rows not skipped", "SELECT count(*) FROM batch_rows", std::to_string(kept)},
      {"none of the refused batch", "SELECT count(*) FROM batch_rows WHERE id >= 1200", "0"},
      {"skipped rows", "SELECT count(*) FROM batch_rows WHERE id = 6 OR id = 13", "0"},
      {"non-ASCII text, smallest integer, date-time with offset",
       "SELECT count(*) FROM batch_rows WHERE id = 3 AND t = " + std::string(MSSQL() ? "N" : "") +
           "'" + text + "' AND n = -9223372036854775807 - 1 AND " + dt,
       "1"},
      {"NULL text and date-time, largest integer",
       "SELECT count(*) FROM batch_rows WHERE id = 4 AND t IS NULL AND d IS NULL AND "
       "n = 9223372036854775807",
       "1"},
      {"NULL integer", "SELECT count(*) FROM batch_rows WHERE id = 5 AND n IS NULL", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Scalar(c.query), c.want);
  }
}

// The statements of a Tx commit or roll back as one, on the connection the Tx holds; a Tx that
// ends without either rolls back; other connections see nothing before the commit.
TEST_P(ServerTest, TransactionCommitsOrRollsBackAsOne) {
  ASSERT_NO_FATAL_FAILURE(Table("txs", "n bigint"));
  Prepared p = db_->Prepare("INSERT INTO txs (n) VALUES (?)");
  ASSERT_FALSE(p.err) << p.err.text();
  // A second pool, so that its reads never run on the Tx's connection.
  auto other = server_.Pool(kDatabase);

  enum class End { kCommit, kRollback, kDropped };
  struct Case {
    const char* name;
    int64_t n;
    End end;
    const char* want_count;
  };
  const Case cases[] = {
      {"commit", 1, End::kCommit, "2"},
      {"rollback", 2, End::kRollback, "0"},
      {"dropped", 3, End::kDropped, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string count = "SELECT count(*) FROM txs WHERE n = " + std::to_string(c.n);
    Began b = db_->Begin();
    ASSERT_FALSE(b.err) << b.err.text();
    ASSERT_FALSE(b.tx->Exec(*p.stmt, {Value{c.n}}).err);
    ASSERT_FALSE(b.tx->Exec("INSERT INTO txs (n) VALUES (" + std::to_string(c.n) + ")").err);
    Rows inside = b.tx->Query(count);
    ASSERT_FALSE(inside.err) << inside.err.text();
    EXPECT_EQ(inside.rows.at(0).at(0), "2");
    // (SQL Server's reads wait for the rows another transaction holds.)
    if (!MSSQL()) {
      Rows outside = other->Query(count);
      ASSERT_FALSE(outside.err) << outside.err.text();
      EXPECT_EQ(outside.rows.at(0).at(0), "0");
    }
    switch (c.end) {
      case End::kCommit:
        EXPECT_FALSE(b.tx->Commit());
        break;
      case End::kRollback:
        EXPECT_FALSE(b.tx->Rollback());
        break;
      case End::kDropped:
        break;
    }
    if (c.end != End::kDropped) {
      EXPECT_EQ(b.tx->Exec("SELECT 1").err.text(),
                "sql: transaction has already been committed or rolled back");
    }
    b.tx.reset();
    Rows after = other->Query(count);
    ASSERT_FALSE(after.err) << after.err.text();
    ASSERT_EQ(after.rows.size(), 1u);
    EXPECT_EQ(after.rows[0][0], c.want_count);
  }
  EXPECT_EQ(db_->OpenConnections(), 1);  // every Tx gave its connection back
  other->Close();
}

// A value the column refuses is a data error that undoes only its statement: the transaction
// stays open with what ran before it and commits. Babelfish reports a text that is no number
// with its catch-all 33557097 and SQLSTATE 42000 (as it does lock time-outs and unknown
// columns) and rolls the whole transaction back: not a data error there.
TEST_P(ServerTest, DataErrorsUndoOnlyTheirStatement) {
  ASSERT_NO_FATAL_FAILURE(
      Table("strict_values", "s varchar(4), n int, nn int NOT NULL DEFAULT 0, si smallint"));
  Began b = db_->Begin();
  ASSERT_FALSE(b.err) << b.err.text();
  Tx& tx = *b.tx;
  if (!MSSQL()) {
    ASSERT_FALSE(tx.Exec("SET SESSION sql_mode = 'STRICT_ALL_TABLES'").err);
  }
  ASSERT_FALSE(tx.Exec("INSERT INTO strict_values (s) VALUES ('kept')").err);

  struct Case {
    const char* name;
    const char* query;
    Value arg;
    long long mysql;
    std::vector<long long> mssql;  // SQL Server's numbers, Babelfish's among them
    bool babelfish_data;           // whether Babelfish's is a data error
  };
  const Case cases[] = {
      {"text too long",
       "INSERT INTO strict_values (s) VALUES (?)",
       std::string("abcdef"),
       1406,
       {8152, 2628},
       true},
      {"integer out of range",
       "INSERT INTO strict_values (n) VALUES (?)",
       int64_t{99999999999},
       1264,
       {8115},
       true},
      {"small integer out of range",
       "INSERT INTO strict_values (si) VALUES (?)",
       int64_t{99999},
       1264,
       {220, 8115},
       true},
      {"NULL into NOT NULL",
       "INSERT INTO strict_values (nn) VALUES (?)",
       Value{},
       1048,
       {515},
       true},
      {"text that is no integer",
       "INSERT INTO strict_values (n) VALUES (?)",
       std::string("abc"),
       1366,
       {245, 33557097},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool data = !MSSQL() || !server_.babelfish || c.babelfish_data;
    Prepared p = db_->Prepare(c.query);
    ASSERT_FALSE(p.err) << p.err.text();
    // Outside the Tx when it is no data error: that would end the transaction.
    const Error err = data ? tx.Exec(*p.stmt, {c.arg}).err : p.stmt->Exec({c.arg}).err;
    const long long number = base::PlatformNumber(err, testing::DialectName(GetParam()));
    if (MSSQL()) {
      EXPECT_NE(std::find(c.mssql.begin(), c.mssql.end(), number), c.mssql.end()) << err.text();
    } else {
      EXPECT_EQ(number, c.mysql) << err.text();
    }
    EXPECT_EQ(IsDataError(err), data) << err.text();
  }
  ASSERT_FALSE(tx.Exec("INSERT INTO strict_values (s) VALUES ('also')").err);
  ASSERT_FALSE(tx.Commit());
  EXPECT_EQ(Scalar("SELECT count(*) FROM strict_values"), "2");
}

// Every connection used once: a prepared statement is prepared again on each new connection
// and the pool closes them all.
TEST_P(ServerTest, StatementsSurviveConnectionTurnover) {
  ASSERT_NO_FATAL_FAILURE(Table("turnover", "n bigint"));
  db_->SetConnMaxLifetime(std::chrono::nanoseconds(1));
  Prepared p = db_->Prepare("INSERT INTO turnover (n) VALUES (?)");
  ASSERT_FALSE(p.err) << p.err.text();
  for (int64_t i = 0; i < 5; ++i) {
    ExecResult r = p.stmt->Exec({Value{i}});
    ASSERT_FALSE(r.err) << r.err.text();
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM turnover"), "5");
  EXPECT_EQ(Scalar("SELECT sum(n) FROM turnover"), "10");
  EXPECT_EQ(db_->OpenConnections(), 0);
}

// A wrong password is refused with the server's number, and the error does not quote it.
TEST_P(ServerTest, WrongPasswordIsRefusedWithoutQuotingIt) {
  testing::TestServer wrong = server_;
  wrong.password = "Wr0ng:p@ss/word";
  Opened o = Open(wrong.NewDriver(""));
  ASSERT_FALSE(o.err) << o.err.text();
  Error err = o.db->Ping();
  ASSERT_TRUE(err);
  if (!MSSQL()) {
    EXPECT_EQ(base::PlatformNumber(err, "mysql"), 1045) << err.text();
  }
  EXPECT_FALSE(IsDataError(err)) << err.text();
  EXPECT_EQ(err.text().find("Wr0ng"), std::string::npos) << err.text();
  o.db->Close();
}

// Bytes reach a binary column as they are: NULs, bytes that are no UTF-8, all 256 values over
// 76,800 bytes, a 1 MiB value, and an empty one.
TEST_P(ServerTest, BytesRoundTripIntoABlob) {
  ASSERT_NO_FATAL_FAILURE(
      Table("blobs", MSSQL() ? "id int, b varbinary(max)" : "id int, b MEDIUMBLOB"));
  Prepared p = db_->Prepare("INSERT INTO blobs (id, b) VALUES (?, ?)");
  ASSERT_FALSE(p.err) << p.err.text();
  Prepared same_stmt = db_->Prepare("UPDATE blobs SET id = id WHERE id = ? AND b = ?");
  ASSERT_FALSE(same_stmt.err) << same_stmt.err.text();

  std::string all;
  for (int i = 0; i < 256 * 300; ++i) all += static_cast<char>(i % 256);
  std::string mib;
  for (int i = 0; i < (1 << 20); ++i) mib += static_cast<char>((i * 7 + i / 256) % 256);
  static constexpr char kOdd[] = "\0a\0\xff\xfe\xc3\x28\xed\xa0\x80 trailing NUL\0";
  const std::string cases[] = {
      std::string(kOdd, sizeof kOdd - 1),
      all,
      mib,
      std::string(),
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ExecResult r = p.stmt->Exec({Value{static_cast<int64_t>(i)}, Value{Bytes{cases[i]}}});
    ASSERT_FALSE(r.err) << r.err.text();
    // SQL Server's text form of binary is hexadecimal: there the server compares the column
    // with the same bytes bound again, and tells the length.
    if (MSSQL()) {
      EXPECT_EQ(Scalar("SELECT datalength(b) FROM blobs WHERE id = " + std::to_string(i)),
                cases[i].empty() ? "0" : std::to_string(cases[i].size()));
      ExecResult same =
          same_stmt.stmt->Exec({Value{static_cast<int64_t>(i)}, Value{Bytes{cases[i]}}});
      ASSERT_FALSE(same.err) << same.err.text();
      EXPECT_EQ(same.rows_affected, 1);
      continue;
    }
    Rows rows = db_->Query("SELECT b FROM blobs WHERE id = " + std::to_string(i));
    ASSERT_FALSE(rows.err) << rows.err.text();
    ASSERT_EQ(rows.rows.size(), 1u);
    ASSERT_TRUE(rows.rows[0][0].has_value());
    EXPECT_TRUE(*rows.rows[0][0] == cases[i]) << "length " << rows.rows[0][0]->size();
  }
}

// A statement waiting for a lock past the query timeout is stopped on the server, not applied
// later, and fails as no data error; the pool goes on with working connections.
TEST(MSSQLServer, ALockWaitEndsAtTheTimeLimitOnTheServer) {
  const testing::TestServer server = testing::TestServerFor(Dialect::kMSSQL);
  if (!server.skip.empty()) GTEST_SKIP() << server.skip;
  ASSERT_TRUE(server.missing.empty()) << server.missing;
  auto admin = server.Pool("");
  ASSERT_FALSE(admin->Exec(server.CreateDatabase(kDatabase)).err);
  admin->Close();
  auto holder = server.Pool(kDatabase);
  ASSERT_FALSE(holder->Exec("IF OBJECT_ID('lockt', 'U') IS NOT NULL DROP TABLE lockt").err);
  ASSERT_FALSE(holder->Exec("CREATE TABLE lockt (id int PRIMARY KEY, n int)").err);
  ASSERT_FALSE(holder->Exec("INSERT INTO lockt (id, n) VALUES (1, 1)").err);

  Opened limited = Open(server.NewDriver(kDatabase, ";query timeout=2"));
  ASSERT_FALSE(limited.err) << limited.err.text();
  ASSERT_FALSE(limited.db->Ping());

  Began lock = holder->Begin();
  ASSERT_FALSE(lock.err) << lock.err.text();
  ASSERT_FALSE(lock.tx->Exec("UPDATE lockt SET n = 2 WHERE id = 1").err);
  const auto start = std::chrono::steady_clock::now();
  ExecResult blocked = limited.db->Exec("UPDATE lockt SET n = 3 WHERE id = 1");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(blocked.err);
  EXPECT_FALSE(IsDataError(blocked.err)) << blocked.err.text();
  EXPECT_LT(waited, std::chrono::seconds(10)) << blocked.err.text();
  ASSERT_FALSE(lock.tx->Rollback());

  // Were the blocked UPDATE still pending on the server, it would take the lock first and this
  // one would see n = 3.
  ASSERT_FALSE(holder->Exec("UPDATE lockt SET n = n + 10 WHERE id = 1").err);
  Rows n = holder->Query("SELECT n FROM lockt WHERE id = 1");
  ASSERT_FALSE(n.err) << n.err.text();
  EXPECT_EQ(n.rows.at(0).at(0), "11");
  EXPECT_FALSE(limited.db->Ping());
  limited.db->Close();
  holder->Close();
}

// With encrypt=true the server's certificate is checked against the CA named, or the system's
// trusted roots; the name it is dialled by must be in the certificate.
TEST(MSSQLServer, EncryptVerifiesTheServerAgainstTheNamedCA) {
  const testing::TestServer server = testing::TestServerFor(Dialect::kMSSQL);
  if (!server.skip.empty()) GTEST_SKIP() << server.skip;
  ASSERT_TRUE(server.missing.empty()) << server.missing;
  if (!server.babelfish) GTEST_SKIP() << "the run's certificates are the test T-SQL server's";
  const std::string certs = testing::Env("STELVAR_TEST_CERTS");
  ASSERT_FALSE(certs.empty()) << "STELVAR_TEST_CERTS must be set";
  const std::string port = server.addr.substr(server.addr.find(',') + 1);
  struct Case {
    const char* name;
    std::string host;
    std::string tls;
    bool ok;
  };
  const Case cases[] = {
      {"the run's CA", "127.0.0.1", ";encrypt=true;ca file=" + certs + "/ca.pem", true},
      {"by a host name the certificate holds", "localhost",
       ";encrypt=true;ca file=" + certs + "/ca.pem", true},
      {"another CA", "127.0.0.1", ";encrypt=true;ca file=" + certs + "/other-ca.pem", false},
      {"the system's roots", "127.0.0.1", ";encrypt=true", false},
      {"a CA file without certificates", "127.0.0.1",
       ";encrypt=true;ca file=" + certs + "/empty-ca.pem", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestServer at = server;
    at.addr = c.host + "," + port;
    Opened o = Open(at.NewDriver("", c.tls + ";dial timeout=10"));
    ASSERT_FALSE(o.err) << o.err.text();
    Error err = o.db->Ping();
    EXPECT_EQ(!err, c.ok) << err.text();
    EXPECT_EQ(err.text().find(server.password), std::string::npos);
    o.db->Close();
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ServerTest, ::testing::Values(Dialect::kMySQL, Dialect::kMSSQL),
                         [](const ::testing::TestParamInfo<Dialect>& info) {
                           return testing::DialectName(info.param);
                         });

}  // namespace
}  // namespace stelvar::sql

// Tx::ExecBatch against the test MariaDB of scripts/services/mariadb (STELVAR_TEST_MYSQL_*),
// once with array binding and once through the fallback of a server without it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/sql/mysql.h"
#include "src/sql/sql.h"
#include "src/sql/testing/mysql_server.h"

namespace stelvar::sql {
namespace {

enum class Path { kArrays, kFallback };

class MySQLBatchTest : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    env_ = testing::MySQLTestServerFromEnv();
    const std::string missing = env_.Missing(/*with_certs=*/false);
    ASSERT_TRUE(missing.empty()) << missing;
    std::shared_ptr<DB> server = env_.Admin();
    ASSERT_TRUE(server);
    ASSERT_FALSE(server->Exec("CREATE DATABASE IF NOT EXISTS stelvar_sql_test").err);
    db_ = Pool();
  }

  // A pool on the test database whose batches take the parameter's path and, when `max_packet`
  // is given, that many bytes for the server's max_allowed_packet.
  std::shared_ptr<DB> Pool(int64_t max_packet = 0) {
    mysql::Config config =
        testing::MySQLConfig(env_.addr, env_.user, env_.password, "stelvar_sql_test");
    config.bulk = GetParam() == Path::kArrays;
    config.max_packet = max_packet;
    Opened o = Open(mysql::NewDriver(std::move(config)));
    EXPECT_FALSE(o.err) << o.err.text();
    return o.db;
  }

  void Table(const std::string& name, const std::string& columns) {
    ASSERT_FALSE(db_->Exec("DROP TABLE IF EXISTS " + name).err);
    ASSERT_FALSE(db_->Exec("CREATE TABLE " + name + " (" + columns + ") ENGINE=InnoDB").err);
  }

  std::unique_ptr<Stmt> Prepare(const std::string& query) {
    sql::Prepared p = db_->Prepare(query);
    EXPECT_FALSE(p.err) << p.err.text();
    return std::move(p.stmt);
  }
  // An INSERT by its parts, as the store prepares its batched inserts.
  std::unique_ptr<Stmt> Prepare(const Insert& insert) {
    sql::Prepared p = db_->PrepareInsert(insert);
    EXPECT_FALSE(p.err) << p.err.text();
    return std::move(p.stmt);
  }

  // The first column of the first row, on the pool or in a transaction.
  static std::string One(Rows r) {
    EXPECT_FALSE(r.err) << r.err.text();
    if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return "NULL";
    return *r.rows[0][0];
  }

  // The prepared-statement executes of the transaction's session so far.
  static int64_t Executes(Tx& tx) {
    Rows r = tx.Query("SHOW SESSION STATUS LIKE 'Com_stmt_execute'");
    EXPECT_FALSE(r.err) << r.err.text();
    return r.rows.size() == 1 ? std::stoll(r.rows[0].at(1).value_or("0")) : -1;
  }

  testing::MySQLTestServer env_;
  std::shared_ptr<DB> db_;
};

INSTANTIATE_TEST_SUITE_P(Paths, MySQLBatchTest, ::testing::Values(Path::kArrays, Path::kFallback),
                         [](const auto& info) {
                           return info.param == Path::kArrays ? "Arrays" : "Fallback";
                         });

// Every kind of value reaches its column as Exec would bind it, NULLs included; a column whose
// values are of several kinds goes as text; skipped rows are left out. The statement executes
// single rows again afterwards.
TEST_P(MySQLBatchTest, EveryValueKindArrivesAsGiven) {
  Table("batch_kinds",
        "id bigint, t varchar(64), n bigint, u bigint unsigned, d datetime(6), b blob, "
        "m varchar(64)");
  std::unique_ptr<Stmt> stmt = Prepare(Insert{"batch_kinds", {"id", "t", "n", "u", "d", "b", "m"}});
  ASSERT_TRUE(stmt);

  const std::string nuls("\0a\0\xff", 4);
  const DateTime afternoon{2025, 3, 1, 8, 0, 0, 250000000, -5 * 3600};
  const DateTime midnight{2025, 3, 1, 2, 0, 0, 0, 2 * 3600};
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  using V = Value;
  const std::vector<Value> values = {
      V{int64_t{0}},
      V{std::string("plain")},
      V{int64_t{-42}},
      V{kU64Max},
      V{afternoon},
      V{Bytes{nuls}},
      V{std::string_view("text")},  //
      V{int64_t{1}},
      V{},
      V{},
      V{},
      V{},
      V{},
      V{},  //
      V{int64_t{2}},
      V{std::string("skipped")},
      V{int64_t{2}},
      V{uint64_t{2}},
      V{midnight},
      V{Bytes{"x"}},
      V{int64_t{2}},  //
      V{int64_t{3}},
      V{std::string("Ωμέγα 漢字 🙂")},
      V{kI64Min},
      V{uint64_t{0}},
      V{midnight},
      V{Bytes{""}},
      V{int64_t{-7}},  //
      V{int64_t{4}},
      V{std::string()},
      V{int64_t{5}},
      V{uint64_t{1}},
      V{},
      V{Bytes{"y"}},
      V{kU64Max},  //
      V{int64_t{5}},
      V{std::string("last")},
      V{},
      V{uint64_t{7}},
      V{afternoon},
      V{},
      V{afternoon},
  };
  const std::vector<uint8_t> skip = {0, 0, 1, 0, 0, 0};
  using R = std::vector<std::optional<std::string>>;
  const std::optional<std::string> null;
  const std::vector<R> want = {
      {"0", "plain", "-42", "18446744073709551615", "2025-03-01 13:00:00.250000", "006100FF",
       "text"},
      {"1", null, null, null, null, null, null},
      {"3", "Ωμέγα 漢字 🙂", "-9223372036854775808", "0", "2025-03-01 00:00:00.000000", "",
       "-7"},
      {"4", "", "5", "1", null, "79", "18446744073709551615"},
      {"5", "last", null, "7", "2025-03-01 13:00:00.250000", null, "2025-03-01 13:00:00.25"},
      {"9", "single", "9", null, null, null, null},
  };

  Began b = db_->Begin();
  ASSERT_FALSE(b.err) << b.err.text();
  const int64_t before = Executes(*b.tx);
  BatchResult r = b.tx->ExecBatch(*stmt, values, 7, skip);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.rows_affected, 5);
  // Arrays send the five rows at once; the fallback as four tuples and one.
  EXPECT_EQ(Executes(*b.tx) - before, GetParam() == Path::kArrays ? 1 : 2);
  ExecResult single = b.tx->Exec(
      *stmt, {V{int64_t{9}}, V{std::string("single")}, V{int64_t{9}}, V{}, V{}, V{}, V{}});
  ASSERT_FALSE(single.err) << single.err.text();
  ASSERT_FALSE(b.tx->Commit());

  Rows got = db_->Query("SELECT id, t, n, u, d, hex(b), m FROM batch_kinds ORDER BY id");
  ASSERT_FALSE(got.err) << got.err.text();
  ASSERT_EQ(got.rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.rows[i], want[i]);
  }
}

// 500 rows, two of them skipped, and one refused: none is applied, the refused one is named
// where the server names it, the transaction stays open with what it held, and the batch
// again without that row commits.
TEST_P(MySQLBatchTest, ARefusedRowAppliesNoneAndIsNamed) {
  Table("batch_refusals", "id bigint, s varchar(8), n int, nn varchar(8) NOT NULL");
  std::unique_ptr<Stmt> stmt = Prepare(Insert{"batch_refusals", {"id", "s", "n", "nn"}});
  ASSERT_TRUE(stmt);

  struct Case {
    const char* name;
    size_t column;
    Value bad;
    long long want;
    int64_t want_row;
  };
  constexpr size_t kBad = 400;  // in a later execute than the first on the fallback
  const Case cases[] = {
      {"text too long", 1, std::string("much too long"), 1406, kBad},
      {"integer out of range", 2, int64_t{99999999999}, 1264, kBad},
      {"NULL into NOT NULL", 3, Value{}, 1048, -1},  // the server names no row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db_->Exec("DELETE FROM batch_refusals").err);
    constexpr size_t kRows = 500;
    std::vector<Value> values;
    for (size_t i = 0; i < kRows; ++i) {
      values.insert(values.end(), {Value{static_cast<int64_t>(i)}, Value{"s" + std::to_string(i)},
                                   Value{static_cast<int64_t>(i)}, Value{std::string("x")}});
    }
    values[kBad * 4 + c.column] = c.bad;
    std::vector<uint8_t> skip(kRows, 0);
    skip[10] = skip[20] = 1;

    Began b = db_->Begin();
    ASSERT_FALSE(b.err) << b.err.text();
    ASSERT_FALSE(b.tx->Exec("INSERT INTO batch_refusals (id, nn) VALUES (-1, 'kept')").err);
    BatchResult r = b.tx->ExecBatch(*stmt, values, 4, skip);
    EXPECT_EQ(base::PlatformNumber(r.err, "mysql"), c.want) << r.err.text();
    EXPECT_TRUE(IsDataError(r.err)) << r.err.text();
    EXPECT_EQ(r.row, c.want_row) << r.err.text();
    EXPECT_EQ(One(b.tx->Query("SELECT count(*) FROM batch_refusals")), "1");

    skip[kBad] = 1;
    r = b.tx->ExecBatch(*stmt, values, 4, skip);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.rows_affected, 497);
    ASSERT_FALSE(b.tx->Commit());
    EXPECT_EQ(One(db_->Query("SELECT count(*) FROM batch_refusals")), "498");
    EXPECT_EQ(One(db_->Query("SELECT count(*) FROM batch_refusals WHERE id IN (10, 20, 400)")),
              "0");
  }
}

// Statements other than an INSERT by its parts: an UPDATE stays atomic over its rows (with
// arrays the server runs it once per row and keeps the rows before a refused one), and names
// the refused row only where each row ran alone; an INSERT given as text (its tuple nests
// parentheses and quotes a "?", and its text goes on after the tuple) takes one execute with
// arrays and goes row by row on the fallback, whose multi-row form is written only from an
// INSERT's parts.
TEST_P(MySQLBatchTest, OtherStatements) {
  Table("batch_other", "id int PRIMARY KEY, s varchar(8)");
  ASSERT_FALSE(
      db_->Exec("INSERT INTO batch_other VALUES (0, 'o'), (1, 'o'), (2, 'o'), (3, 'o')").err);
  std::unique_ptr<Stmt> update = Prepare("UPDATE batch_other SET s = ? WHERE id = ?");
  std::unique_ptr<Stmt> insert = Prepare(
      "INSERT INTO batch_other (id, s) VALUES (?, CONCAT(?, '?)')) "
      "ON DUPLICATE KEY UPDATE s = VALUES(s)");
  ASSERT_TRUE(update && insert);

  Began b = db_->Begin();
  ASSERT_FALSE(b.err) << b.err.text();
  std::vector<Value> values = {Value{std::string("a")},         Value{int64_t{0}},
                               Value{std::string("b")},         Value{int64_t{1}},
                               Value{std::string("long text")}, Value{int64_t{2}},
                               Value{std::string("d")},         Value{int64_t{3}}};
  BatchResult r = b.tx->ExecBatch(*update, values, 2);
  EXPECT_EQ(base::PlatformNumber(r.err, "mysql"), 1406) << r.err.text();
  EXPECT_EQ(r.row, GetParam() == Path::kArrays ? -1 : 2) << r.err.text();
  EXPECT_EQ(One(b.tx->Query("SELECT group_concat(s ORDER BY id) FROM batch_other")), "o,o,o,o");
  r = b.tx->ExecBatch(*update, values, 2, std::vector<uint8_t>{0, 0, 1, 0});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.rows_affected, 3);

  values = {Value{int64_t{3}}, Value{std::string("x")}, Value{int64_t{4}}, Value{std::string("y")}};
  const int64_t before = Executes(*b.tx);
  r = b.tx->ExecBatch(*insert, values, 2);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(Executes(*b.tx) - before, GetParam() == Path::kArrays ? 1 : 2);
  ASSERT_FALSE(b.tx->Commit());
  EXPECT_EQ(One(db_->Query("SELECT group_concat(s ORDER BY id) FROM batch_other")),
            "a,b,o,x?),y?)");
}

// A batch that needs several executes to stay under the packet limit is atomic all the same:
// a refusal in a later execute undoes the earlier ones, and only them.
TEST_P(MySQLBatchTest, ABatchOverSeveralExecutesStaysAtomic) {
  Table("batch_split", "id bigint, s varchar(64)");
  db_ = Pool(16 << 10);  // some 140 of these rows per execute
  std::unique_ptr<Stmt> stmt = Prepare(Insert{"batch_split", {"id", "s"}});
  ASSERT_TRUE(stmt);
  constexpr size_t kRows = 500;
  constexpr size_t kBad = 450;
  std::vector<Value> values;
  for (size_t i = 0; i < kRows; ++i) {
    values.insert(values.end(), {Value{static_cast<int64_t>(i)},
                                 Value{std::string(40, static_cast<char>('a' + i % 26))}});
  }
  values[kBad * 2 + 1] = std::string(65, 'z');

  Began b = db_->Begin();
  ASSERT_FALSE(b.err) << b.err.text();
  ASSERT_FALSE(b.tx->Exec("INSERT INTO batch_split (id) VALUES (-1)").err);
  const int64_t before = Executes(*b.tx);
  BatchResult r = b.tx->ExecBatch(*stmt, values, 2);
  EXPECT_EQ(base::PlatformNumber(r.err, "mysql"), 1406) << r.err.text();
  EXPECT_EQ(r.row, static_cast<int64_t>(kBad)) << r.err.text();
  EXPECT_GE(Executes(*b.tx) - before, 4);  // the refused one came after three others
  EXPECT_EQ(One(b.tx->Query("SELECT count(*) FROM batch_split")), "1");

  std::vector<uint8_t> skip(kRows, 0);
  skip[kBad] = 1;
  r = b.tx->ExecBatch(*stmt, values, 2, skip);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.rows_affected, 499);
  ASSERT_FALSE(b.tx->Commit());
  EXPECT_EQ(One(db_->Query("SELECT count(*) FROM batch_split")), "500");
}

// Against the server's own max_allowed_packet (16 MiB on the test server): a batch larger than
// one packet goes in several, and a row that cannot fit in one is refused without sending it.
// A sent one would have cost the connection (2006), so the transaction going on shows it was
// not.
TEST_P(MySQLBatchTest, RowsBeyondOnePacket) {
  Table("batch_large", "id bigint, b mediumblob");
  std::unique_ptr<Stmt> stmt = Prepare(Insert{"batch_large", {"id", "b"}});
  ASSERT_TRUE(stmt);
  const std::string mib(1 << 20, 'm');
  const std::string too_large((17 << 20) + 1, 'L');
  std::vector<Value> values;
  for (int64_t i = 0; i < 18; ++i) values.insert(values.end(), {Value{i}, Value{Bytes{mib}}});

  Began b = db_->Begin();
  ASSERT_FALSE(b.err) << b.err.text();
  BatchResult r = b.tx->ExecBatch(*stmt, values, 2);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.rows_affected, 18);

  values[3 * 2 + 1] = Bytes{too_large};
  r = b.tx->ExecBatch(*stmt, values, 2);
  EXPECT_EQ(base::PlatformNumber(r.err, "mysql"), 1153) << r.err.text();
  EXPECT_TRUE(IsDataError(r.err));
  EXPECT_EQ(r.row, 3);
  std::vector<uint8_t> skip(18, 0);
  skip[3] = 1;
  r = b.tx->ExecBatch(*stmt, values, 2, skip);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.rows_affected, 17);
  ASSERT_FALSE(b.tx->Commit());
  EXPECT_EQ(One(db_->Query("SELECT sum(length(b)) FROM batch_large")),
            std::to_string(35 * mib.size()));
}

// A batch cut off in flight, by a KILL from another session or by DB::Abort, fails as a lost
// connection and ends the transaction.
TEST_P(MySQLBatchTest, ACutBatchEndsTheTransaction) {
  Table("batch_cut", "id int PRIMARY KEY");
  enum class Cut { kKill, kAbort };
  for (Cut cut : {Cut::kKill, Cut::kAbort}) {
    SCOPED_TRACE(cut == Cut::kKill ? "KILL" : "Abort");
    ASSERT_FALSE(db_->Exec("DELETE FROM batch_cut").err);
    // A transaction of another pool holds key 5, so that the batch waits for its lock.
    std::shared_ptr<DB> locker = Pool();
    Began lock = locker->Begin();
    ASSERT_FALSE(lock.err) << lock.err.text();
    ASSERT_FALSE(lock.tx->Exec("INSERT INTO batch_cut (id) VALUES (5)").err);

    std::shared_ptr<DB> db = Pool();
    sql::Prepared p = db->Prepare("INSERT INTO batch_cut (id) VALUES (?)");
    ASSERT_FALSE(p.err) << p.err.text();
    Began b = db->Begin();
    ASSERT_FALSE(b.err) << b.err.text();
    const std::string id = One(b.tx->Query("SELECT CONNECTION_ID()"));
    std::vector<Value> values;
    for (int64_t i = 0; i < 10; ++i) values.push_back(Value{i});
    BatchResult r;
    std::jthread batch([&] { r = b.tx->ExecBatch(*p.stmt, values, 1); });

    // The server shows the statement while it waits; the cut comes either way, so that a
    // failure here does not leave the batch waiting for the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (One(db_->Query("SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID = " + id +
                          " AND INFO LIKE 'INSERT INTO batch_cut%'")) != "1") {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the batch never waited for the lock";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (cut == Cut::kKill) {
      ASSERT_FALSE(db_->Exec("KILL CONNECTION " + id).err);
    } else {
      db->Abort();
    }
    batch.join();
    const long long n = base::PlatformNumber(r.err, "mysql");
    EXPECT_TRUE(n == 2013 || n == 1927) << r.err.text();
    EXPECT_FALSE(IsDataError(r.err));
    EXPECT_TRUE(b.tx->Exec("SELECT 1").err);
    EXPECT_TRUE(b.tx->Commit());
    EXPECT_FALSE(lock.tx->Rollback());
  }
  EXPECT_EQ(One(db_->Query("SELECT count(*) FROM batch_cut")), "0");
}

}  // namespace
}  // namespace stelvar::sql

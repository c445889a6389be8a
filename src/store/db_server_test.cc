// The store on each dialect's test server: the database and its tables created at the first
// start and found at the second, and every kind of value reaching its column through the
// prepared inserts. (The column rename: store_server_test.cc.)
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/store/testing/server_fixture.h"

namespace stelvar::store {
namespace {

// One row through the store's prepared insert of `table`.
sql::ExecResult Insert(sqlDb& store, EventTable table, std::span<const sql::Value> row) {
  return store.insertStmts[static_cast<size_t>(table)]->Exec(row);
}

class DBTest : public testing::ServerTest {
 protected:
  // The tables of VESKReporting with their columns and types, one line each, in order.
  std::vector<std::string> Columns(sqlDb& store) {
    return Rows(store, MSSQL() ? "SELECT t.name, c.name, ty.name, c.max_length, c.is_nullable "
                                 "FROM sys.tables t JOIN sys.columns c ON c.object_id = "
                                 "t.object_id JOIN sys.types ty ON ty.user_type_id = "
                                 "c.user_type_id ORDER BY t.name, c.column_id"
                               : "SELECT table_name, column_name, column_type, is_nullable FROM "
                                 "information_schema.columns WHERE table_schema = "
                                 "'VESKReporting' ORDER BY table_name, ordinal_position");
  }
};

TEST_P(DBTest, FirstAndSecondStart) {
  sqlDb& first = NewStore();
  ASSERT_FALSE(first.Init()) << log_->All();
  EXPECT_EQ(first.dbType, Kind());
  EXPECT_EQ(Scalar(first, MSSQL() ? "SELECT count(*) FROM sys.tables"
                                  : "SELECT count(*) FROM information_schema.tables WHERE "
                                    "table_schema = 'VESKReporting'"),
            "7");
  // MySQL's rename of the old column fails on every start but the upgrade's (SQL Server's
  // looks for the column first).
  const int altered = MSSQL() ? 0 : 1;
  EXPECT_EQ(log_->Count("msg=\"Is the table already altered File Chunk Event Info Table. "),
            altered);
  EXPECT_EQ(log_->Count("level=\"error\""), 0) << log_->All();
  sql::ExecResult meta = Insert(first, EventTable::kMetadata,
                                std::vector<sql::Value>{std::string("f"), std::string("p"),
                                                        std::string("n"), uint64_t{3}, int64_t{1}});
  ASSERT_FALSE(meta.err) << meta.err.text();
  const std::vector<std::string> columns = Columns(first);
  EXPECT_EQ(columns.size(), 54u);

  sqlDb& second = NewStore();
  ASSERT_FALSE(second.Init()) << log_->All();
  EXPECT_EQ(log_->Count("msg=\"Is the table already altered File Chunk Event Info Table. "),
            2 * altered);
  EXPECT_EQ(Scalar(second, "SELECT count(*) FROM metadataEventTable"), "1");
  EXPECT_EQ(Columns(second), columns);
  EXPECT_EQ(log_->Count("level=\"error\""), 0) << log_->All();
}

TEST_P(DBTest, EveryValueKindReachesItsColumn) {
  sqlDb& store = NewStore();
  ASSERT_FALSE(store.Init()) << log_->All();

  // SQL Server takes no unsigned value of 2^63 or more: the insert fails before it is sent.
  const uint64_t u64max = std::numeric_limits<uint64_t>::max();
  const uint64_t jobid = MSSQL() ? uint64_t{std::numeric_limits<int64_t>::max()} : u64max;
  std::vector<sql::Value> job{
      jobid,                                                     // jobid varchar
      int64_t{4294967295},                                       // instance varchar
      int64_t{7},                                                // cltierid
      sql::DateTime{2025, 3, 1, 8, 0, 0, 250000000, -5 * 3600},  // starttime
      sql::DateTime{2025, 3, 1, 1, 0, 0, 0, 3600},               // endtime: midnight UTC
      std::string("done"),
      std::string("\xEF\xBF\xBD Ωμέγα 漢字"),
      std::string("cron"),
      uint64_t{12},
      uint64_t{1} << 40,
      sql::DateTime{2025, 3, 1, 8, 0, 0, 123456000, 0},  // lastupdatetime, to the microsecond
  };
  if (MSSQL()) {
    std::vector<sql::Value> big = job;
    big[0] = u64max;
    sql::ExecResult refused = Insert(store, EventTable::kJob, big);
    EXPECT_EQ(refused.err.text(),
              "sql: converting argument $1 type: uint64 values with high bit set are not "
              "supported");
  }
  sql::ExecResult saved = Insert(store, EventTable::kJob, job);
  ASSERT_FALSE(saved.err) << saved.err.text();
  EXPECT_EQ(saved.rows_affected, 1);
  const std::string row = FirstRow(store,
                                   "SELECT jobid, instance, cltierid, starttime, endtime, status, "
                                   "errordetails, triggersrc, filesmigrated, datasize, "
                                   "lastupdatetime FROM jobEventTable");
  const std::string id = std::to_string(jobid);
  // MySQL's date-time texts are the driver's; SQL Server makes its own of a datetime2 (on
  // SQL Server itself with seven fraction digits), so there the instants are compared.
  if (!MSSQL()) {
    EXPECT_EQ(row, id + "|4294967295|7|2025-03-01 13:00:00.25|2025-03-01|done|\xEF\xBF\xBD Ωμέγα "
                        "漢字|cron|12|1099511627776|2025-03-01 08:00:00.123456");
  } else if (env_.babelfish) {
    EXPECT_EQ(row, id +
                       "|4294967295|7|2025-03-01 13:00:00.25|2025-03-01 00:00:00|done|\xEF\xBF\xBD "
                       "Ωμέγα 漢字|cron|12|1099511627776|2025-03-01 08:00:00.123456");
  }
  if (MSSQL()) {
    EXPECT_EQ(Scalar(store,
                     "SELECT count(*) FROM jobEventTable WHERE CAST(starttime AS datetime2(7)) "
                     "= '2025-03-01 13:00:00.25' AND CAST(endtime AS datetime2(7)) = "
                     "'2025-03-01' AND CAST(lastupdatetime AS datetime2(7)) = '2025-03-01 "
                     "08:00:00.123456'"),
              "1");
  }

  // A value the column cannot hold is refused as the record's data, and logs nothing.
  std::vector<sql::Value> chunk = {std::string("c"), std::string("o"), std::string("östra ☃"),
                                   int64_t{4},       std::string("b"), uint64_t{2048},
                                   int64_t{1} << 32, std::string("t"), int64_t{1}};
  sql::ExecResult refused = Insert(store, EventTable::kChunk, chunk);
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(sql::IsDataError(refused.err)) << refused.err.text();
  if (!MSSQL()) {
    EXPECT_EQ(base::PlatformNumber(refused.err, "mysql"), 1264) << refused.err.text();
  }
  chunk[6] = int64_t{1};
  ASSERT_FALSE(Insert(store, EventTable::kChunk, chunk).err);
  EXPECT_EQ(FirstRow(store, "SELECT targetname, size, usecount, isupload FROM chunkEventTable"),
            "östra ☃|2048|1|1");
  EXPECT_EQ(log_->Count("level=\"error\""), 0) << "the store logs nothing on a refused insert";

  sql::ExecResult few =
      Insert(store, EventTable::kFileChunk, std::vector<sql::Value>{std::string("f")});
  EXPECT_TRUE(few.err);
  EXPECT_EQ(Scalar(store, "SELECT count(*) FROM fileChunkInfoTable"), "0");
}

INSTANTIATE_TEST_SUITE_P(Dialects, DBTest, testing::Dialects(), testing::DialectTestName);

}  // namespace
}  // namespace stelvar::store

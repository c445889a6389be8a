// The dispatcher with the real store on the test MariaDB (STELVAR_TEST_MYSQL_*).
#include <gtest/gtest.h>

#include "src/log/log_capture.h"
#include "src/sql/mysql_testutil.h"
#include "src/store/collector.h"
#include "src/store/testutil.h"

namespace stelvar::store {
namespace {

// Gives each test a freshly created database and a log capture, plus a separate admin connection
// that reads back what the store wrote.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<log::testing::LogCapture>();
    const sql::testutil::MySQLTestServer env = sql::testutil::MySQLTestServerFromEnv();
    const std::string missing = env.Missing(/*with_certs=*/false);
    ASSERT_TRUE(missing.empty()) << missing;
    server_ = env.Admin();
    ASSERT_TRUE(server_);
    // Init must find no database left from an earlier run, because the tests compare whole tables
    // and old rows would break them.
    ASSERT_FALSE(server_->Exec("DROP DATABASE IF EXISTS VESKReporting").err);
    store_ = std::make_unique<sqlDb>(testutil::PlainSources(env.addr, env.user, env.password));
    ASSERT_FALSE(store_->Init());
    // Drops the lines logged during Init, so that a test counts only its own.
    log_->Clear();
  }
  // GoogleTest calls this even when an assertion in SetUp failed, so either pointer may still be
  // null here.
  void TearDown() override {
    if (store_ && store_->db) store_->ShutDown();
    if (server_) server_->Close();
  }
  // Returns only the first column of each row, which is why the queries concat their fields into
  // one. A NULL becomes the text "NULL", and a failed query marks the test as failed without
  // stopping it.
  std::vector<std::string> Column(const std::string& q) {
    sql::Rows r = server_->Query(q);
    EXPECT_FALSE(r.err) << r.err.text();
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row[0] ? *row[0] : "NULL");
    return out;
  }

  // Declared first and so destroyed last: the capture outlives the store and the connection.
  std::unique_ptr<log::testing::LogCapture> log_;
  std::shared_ptr<sql::DB> server_;
  std::unique_ptr<store::sqlDb> store_;
};

// The middle one of three chunk references is refused by the server, which shows that the rows
// before and after it are still stored.
TEST_F(DispatchTest, FileEventWithAFailingChunkReference) {
  const std::string longId(37, 'x');  // longer than chunkid varchar(36)
  Error err = ProcessConsumedTo(
      *store_, events::Message{"",
                               R"({"file_id":"f-1","chunkids":[{"chunkid":"a","offset":0},)"
                               R"({"chunkid":")" +
                                   longId +
                                   R"(","offset":512},)"
                                   R"({"chunkid":"c","offset":1024}],"agentname":"ag",)"
                                   R"("vol_name":"v","is_upload":true,"file_job_id":9})",
                               "ReportingEvents", 0});
  // The refused row is reported through the log, not through the returned error.
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(Column("SELECT concat(fileid,'/',chunkid,'/',chunkoffset) FROM "
                   "VESKReporting.fileChunkInfoTable ORDER BY chunkoffset"),
            (std::vector<std::string>{"f-1/a/0", "f-1/c/1024"}));
  // The record has no delete flag, so isdelete reads 0, while is_upload true reads 1.
  EXPECT_EQ(Column("SELECT concat(fileid,'/',jobid,'/',agentname,'/',isupload,'/',isdelete) FROM "
                   "VESKReporting.fileEventTable"),
            std::vector<std::string>{"f-1/9/ag/1/0"});
  EXPECT_EQ(
      log_->Count("level=\"error\" msg=\"Error while saving fileChunkInfo for file event f-1 : "
                  "Error 1406 (22001): Data too long for column 'chunkid' at row 1\""),
      1)
      << log_->All();
}

// The jobid is 2^64-1, the largest unsigned 64-bit value. Times are stored in UTC: 08:00:00.25 at
// -05:00 becomes 13:00:00.25, and 02:00 at +02:00 becomes midnight, which is written as the date
// alone. The record leaves out the last update time, which reads 0000-00-00.
TEST_F(DispatchTest, JobRecordDateTimesReachTheirColumns) {
  Error err = ProcessConsumedTo(
      *store_, events::Message{"",
                               R"({"ID":18446744073709551615,"Instance":3,"ClTierID":2,)"
                               R"("StartTime":"2025-03-01T08:00:00.25-05:00",)"
                               R"("EndTime":"2025-03-01T02:00:00+02:00","Status":"done"})",
                               "ReportingEvents", 0});
  EXPECT_FALSE(err) << err.text();
  // concat_ws skips NULL values, so a NULL column would shorten the text and fail the comparison.
  EXPECT_EQ(Column("SELECT concat_ws('|',jobid,instance,cltierid,starttime,endtime,status,"
                   "lastupdatetime) FROM VESKReporting.jobEventTable"),
            std::vector<std::string>{
                "18446744073709551615|3|2|2025-03-01 13:00:00.25|2025-03-01|done|0000-00-00"});
}

}  // namespace
}  // namespace stelvar::store

// Dispatched records through the writer with the real store on each dialect's test server: the
// values reach their columns.
#include <gtest/gtest.h>

#include "src/store/collector.h"
#include "src/store/testing/server_fixture.h"
#include "src/store/writer.h"

namespace stelvar::store {
namespace {

class DispatchTest : public testing::StoreTest {
 protected:
  Error Write(std::string value) {
    const events::Message msg{"", std::move(value), "ReportingEvents", 0};
    RecordWriter writer(*store_);
    return writer.WriteBatch(std::span<const events::Message>(&msg, 1));
  }
};

// A chunk reference the server refuses leaves the record's other rows in and keeps the record
// as rejected.
TEST_P(DispatchTest, FileEventWithAFailingChunkReference) {
  const std::string longId(37, 'x');  // longer than chunkid varchar(36)
  Error err = Write(R"({"file_id":"f-1","chunkids":[{"chunkid":"a","offset":0},)"
                    R"({"chunkid":")" +
                    longId +
                    R"(","offset":512},)"
                    R"({"chunkid":"c","offset":1024}],"agentname":"ag",)"
                    R"("vol_name":"v","is_upload":true,"file_job_id":9})");
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(Rows(*store_,
                 "SELECT fileid, chunkid, chunkoffset FROM fileChunkInfoTable ORDER BY "
                 "chunkoffset"),
            (std::vector<std::string>{"f-1|a|0", "f-1|c|1024"}));
  EXPECT_EQ(
      Rows(*store_, "SELECT fileid, jobid, agentname, isupload, isdelete FROM fileEventTable"),
      std::vector<std::string>{"f-1|9|ag|1|0"});
  const std::string refused = MSSQL() ? "mssql: " : "Error 1406 (22001): Data too long";
  EXPECT_EQ(log_->Count("level=\"error\" msg=\"Error while saving fileChunkInfo for file event "
                        "f-1 : " +
                        refused),
            1)
      << log_->All();
  EXPECT_EQ(log_->Count("level=\"error\" msg=\"The record at offset 0 of topic ReportingEvents "
                        "partition 0 was rejected and kept in rejectedEventTable: "),
            1);
  EXPECT_EQ(log_->Count("level=\"error\""), 2) << log_->All();
}

// The date-times of a job run reach their text columns as the instant in UTC: MySQL's text is
// the driver's, SQL Server's the server's (Babelfish's matches MySQL's but for the date alone),
// and the zero time of a date-time the record leaves out SQL Server's text of it.
TEST_P(DispatchTest, JobRecordDateTimesReachTheirColumns) {
  // SQL Server takes no unsigned 64-bit value of 2^63 or more (db_server_test.cc).
  const std::string id = MSSQL() ? "9223372036854775807" : "18446744073709551615";
  Error err = Write(R"({"ID":)" + id +
                    R"(,"Instance":3,"ClTierID":2,)"
                    R"("StartTime":"2025-03-01T08:00:00.25-05:00",)"
                    R"("EndTime":"2025-03-01T02:00:00+02:00","Status":"done"})");
  EXPECT_FALSE(err) << err.text();
  const std::string row = FirstRow(*store_,
                                   "SELECT jobid, instance, cltierid, starttime, endtime, status, "
                                   "lastupdatetime FROM jobEventTable");
  if (!MSSQL()) {
    EXPECT_EQ(row, id + "|3|2|2025-03-01 13:00:00.25|2025-03-01|done|0000-00-00");
  } else if (env_.babelfish) {
    EXPECT_EQ(row, id + "|3|2|2025-03-01 13:00:00.25|2025-03-01 00:00:00|done|0001-01-01 "
                        "00:00:00.0000000");
  }
  if (MSSQL()) {
    // The instants, whatever text the server made of them.
    EXPECT_EQ(Scalar(*store_,
                     "SELECT count(*) FROM jobEventTable WHERE CAST(starttime AS datetime2(7)) = "
                     "'2025-03-01 13:00:00.25' AND CAST(endtime AS datetime2(7)) = '2025-03-01' "
                     "AND CAST(lastupdatetime AS datetime2(7)) = '0001-01-01'"),
              "1");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, DispatchTest, testing::Dialects(), testing::DialectTestName);

}  // namespace
}  // namespace stelvar::store

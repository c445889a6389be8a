// The store and the transactional writer on each dialect's test server: the database and its
// tables created, records stored with their position, rejected records, fencing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "src/log/log_capture.h"
#include "src/sql/mysql_testutil.h"
#include "src/sql/server_testutil.h"
#include "src/store/db.h"
#include "src/store/testutil.h"
#include "src/store/writer.h"

namespace stelvar::store {
namespace {

using sql::testutil::Dialect;

constexpr const char* kTopic = "ReportingEvents";

events::Message Record(int64_t offset, std::string value) {
  return events::Message{"", std::move(value), kTopic, offset, kPartition};
}
std::string Chunk(const std::string& id) {
  return R"({"chunkid":")" + id + R"(","objectid":"o","targetname":"t","bucketname":"b"})";
}

class StoreServerTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    log_ = std::make_unique<log::testing::LogCapture>();
    env_ = sql::testutil::TestServerFor(GetParam());
    if (!env_.skip.empty()) GTEST_SKIP() << env_.skip;
    ASSERT_TRUE(env_.missing.empty()) << env_.missing;
    server_ = env_.Pool("");
    ASSERT_TRUE(server_);
    const std::string drop =
        MSSQL() ? "IF DB_ID('VESKReporting') IS NOT NULL DROP DATABASE VESKReporting"
                : "DROP DATABASE IF EXISTS VESKReporting";
    sql::ExecResult dropped = server_->Exec(drop);
    ASSERT_FALSE(dropped.err) << dropped.err.text();
  }
  void TearDown() override {
    for (auto& s : stores_) {
      if (s->db) s->ShutDown();
    }
    if (server_) server_->Close();
  }

  bool MSSQL() const { return GetParam() == Dialect::kMSSQL; }

  sqlDb& NewStore() {
    stores_.push_back(
        std::make_unique<sqlDb>(testutil::PlainSources(env_.addr, env_.user, env_.password)));
    return *stores_.back();
  }

  // Writes `msgs` and fails, rather than waiting for ever, when the writer is still retrying
  // after `limit` (it retries every failure that is not the record's own).
  Error WriteWithin(RecordWriter& writer, std::span<const events::Message> msgs,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto done = std::async(std::launch::async, [&] { return writer.WriteBatch(msgs); });
    if (done.wait_for(limit) != std::future_status::ready) {
      writer.Stop();
      ADD_FAILURE() << "still retrying after " << limit.count() << " s:\n" << log_->All();
    }
    return done.get();
  }

  std::string Scalar(sqlDb& store, const std::string& query) {
    sql::Rows r = store.db->Query(query);
    EXPECT_FALSE(r.err) << query << ": " << r.err.text();
    if (r.err || r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return "NULL";
    return *r.rows[0][0];
  }

  std::unique_ptr<log::testing::LogCapture> log_;
  sql::testutil::TestServer env_;
  std::shared_ptr<sql::DB> server_;
  std::vector<std::unique_ptr<sqlDb>> stores_;
};

// The first start creates the database and its tables; a second start finds them and goes on.
// The rows of a batch and its position go in together, a rejected record is kept once, and a
// batch written again after it was stored adds nothing.
TEST_P(StoreServerTest, RecordsAndPositionGoInOnceAcrossRestarts) {
  sqlDb& first = NewStore();
  ASSERT_FALSE(first.Init()) << log_->All();
  RecordWriter writer(first);
  const events::Message batch[] = {Record(1, Chunk("c1")), Record(2, "not json"),
                                   Record(3, Chunk("c3"))};
  ASSERT_FALSE(WriteWithin(writer, batch));
  StoredPosition pos = writer.ReadPosition(kTopic, kPartition);
  ASSERT_FALSE(pos.err) << pos.err.text();
  EXPECT_TRUE(pos.found);
  EXPECT_EQ(pos.next, 4);
  ASSERT_FALSE(writer.Write(Record(4, Chunk("c4")))) << log_->All();

  sqlDb& second = NewStore();
  ASSERT_FALSE(second.Init()) << log_->All();
  RecordWriter again(second);
  ASSERT_FALSE(WriteWithin(again, batch));
  EXPECT_EQ(again.ReadPosition(kTopic, kPartition).next, 5);
  EXPECT_EQ(Scalar(second, "SELECT count(*) FROM chunkEventTable"), "3");
  EXPECT_EQ(Scalar(second, "SELECT count(*) FROM rejectedEventTable WHERE recordoffset = 2"), "1");
  EXPECT_EQ(Scalar(second, "SELECT count(*) FROM consumerOffsetTable"), "1");
}

// With fencing on, a writer whose position another writer moved stores nothing of its batch.
TEST_P(StoreServerTest, FencedWriterStoresNothingAfterAnotherMovedThePosition) {
  sqlDb& store = NewStore();
  ASSERT_FALSE(store.Init()) << log_->All();
  RecordWriter a(store);
  RecordWriter b(store);
  a.SetFencing(true);
  b.SetFencing(true);
  ASSERT_FALSE(a.Write(Record(1, Chunk("a1")))) << log_->All();
  ASSERT_FALSE(b.Write(Record(2, Chunk("b2")))) << log_->All();
  Error fenced = a.Write(Record(3, Chunk("a3")));
  EXPECT_TRUE(IsFenced(fenced)) << fenced.text();
  EXPECT_EQ(b.ReadPosition(kTopic, kPartition).next, 3);
  EXPECT_EQ(Scalar(store, "SELECT count(*) FROM chunkEventTable"), "2");
}

// A table created before the column rename gets its column renamed at start-up, and the tables
// created after the rename are usable by every later connection.
TEST_P(StoreServerTest, AnOldOffsetColumnIsRenamed) {
  ASSERT_FALSE(
      server_->Exec(MSSQL() ? "CREATE DATABASE VESKReporting" : "CREATE DATABASE VESKReporting")
          .err);
  auto old = env_.Pool("VESKReporting");
  sql::ExecResult created = old->Exec(
      "CREATE TABLE fileChunkInfoTable (fileid varchar(36) NOT NULL, chunkid varchar(36) NOT "
      "NULL, " +
      std::string(MSSQL() ? "offset" : "`offset`") + " int NOT NULL)");
  ASSERT_FALSE(created.err) << created.err.text();
  old->Close();

  sqlDb& store = NewStore();
  ASSERT_FALSE(store.Init()) << log_->All();
  RecordWriter writer(store);
  const events::Message batch[] = {
      Record(1, R"({"file_id":"f","chunkids":[{"chunkid":"a","offset":7}]})")};
  ASSERT_FALSE(WriteWithin(writer, batch));
  EXPECT_EQ(Scalar(store, "SELECT chunkoffset FROM fileChunkInfoTable WHERE fileid = 'f'"), "7");
  EXPECT_EQ(Scalar(store, "SELECT count(*) FROM consumerOffsetTable"), "1");
}

// Records whose values a table refuses are rejected, never retried; the others are stored with
// their values as sent, in both dialects.
TEST_P(StoreServerTest, RecordsAreStoredOrRejectedForTheirValues) {
  sqlDb& store = NewStore();
  ASSERT_FALSE(store.Init()) << log_->All();
  RecordWriter writer(store);
  const std::string longText(60, 'n');  // longer than targetname (50)
  struct Case {
    const char* name;
    std::string value;
    const char* query;  // a row the record leaves, or "" when rejected
    const char* want;
  };
  const Case cases[] = {
      {"non-ASCII text",
       R"({"chunkid":"u","objectid":"o","targetname":"Ωμέγα 漢字 🙂","bucketname":"b"})",
       "SELECT targetname FROM chunkEventTable WHERE chunkid = 'u'", "Ωμέγα 漢字 🙂"},
      {"number out of range for its column", R"({"chunkid":"big","size":9007199254740993})", "",
       ""},
      {"job run with date-times",
       R"({"ID":5,"Instance":3,"ClTierID":2,"StartTime":"2025-03-01T08:00:00.25-05:00","EndTime":"2025-03-01T02:00:00+02:00","Status":"done"})",
       "SELECT count(*) FROM jobEventTable WHERE jobid = '5' AND status = 'done'", "1"},
      {"text too long for its column", R"({"chunkid":"c","targetname":")" + longText + R"("})", "",
       ""},
      {"not JSON", "{\"chunkid\":", "", ""},
  };
  int64_t offset = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++offset;
    const events::Message batch[] = {Record(offset, c.value)};
    ASSERT_FALSE(WriteWithin(writer, batch));
    const std::string rejected =
        Scalar(store, "SELECT count(*) FROM rejectedEventTable WHERE recordoffset = " +
                          std::to_string(offset));
    if (*c.query) {
      EXPECT_EQ(rejected, "0") << log_->All();
      EXPECT_EQ(Scalar(store, c.query), c.want);
    } else {
      EXPECT_EQ(rejected, "1") << log_->All();
    }
  }
  EXPECT_EQ(writer.ReadPosition(kTopic, kPartition).next, offset + 1);
}

// While the server is away the writer waits and tries again; once it is back the batch goes in
// once, beside what was stored before. (MariaDB's outages are the fault suite's.)
TEST_P(StoreServerTest, ABatchWaitsForTheServerAndGoesInOnce) {
  if (!MSSQL()) GTEST_SKIP() << "the fault suite stops MariaDB";
  const std::string ctl = sql::testutil::Env("STELVAR_TEST_MSSQL_CTL");
  const std::string state = sql::testutil::Env("STELVAR_TEST_MSSQL_STATE");
  if (ctl.empty() || state.empty()) GTEST_SKIP() << "no script to stop this T-SQL server";
  sqlDb& store = NewStore();
  ASSERT_FALSE(store.Init()) << log_->All();
  internal::ScopedBackoff fast(std::chrono::milliseconds(50), std::chrono::milliseconds(500));
  RecordWriter writer(store);
  const events::Message first[] = {Record(1, Chunk("w1"))};
  ASSERT_FALSE(WriteWithin(writer, first));
  server_->Close();  // its connection would be gone after the restart

  ASSERT_EQ(std::system((ctl + " stop " + state).c_str()), 0);
  const events::Message batch[] = {Record(2, Chunk("w2")), Record(3, Chunk("w3"))};
  auto done = std::async(std::launch::async, [&] { return writer.WriteBatch(batch); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log_->Count("trying again") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(log_->Count("trying again"), 1) << log_->All();
  ASSERT_EQ(std::system((ctl + " restart " + state).c_str()), 0);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    writer.Stop();
    ADD_FAILURE() << "not stored a minute after the server came back:\n" << log_->All();
  }
  EXPECT_FALSE(done.get());
  EXPECT_EQ(Scalar(store, "SELECT count(*) FROM chunkEventTable"), "3");
  EXPECT_EQ(Scalar(store, "SELECT count(*) FROM rejectedEventTable"), "0");
  EXPECT_EQ(writer.ReadPosition(kTopic, kPartition).next, 4);
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoreServerTest,
                         ::testing::Values(Dialect::kMySQL, Dialect::kMSSQL),
                         [](const ::testing::TestParamInfo<Dialect>& info) {
                           return sql::testutil::DialectName(info.param);
                         });

}  // namespace
}  // namespace stelvar::store

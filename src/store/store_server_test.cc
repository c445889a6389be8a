// The store and the transactional writer on each dialect's test server: the database and its
// tables created, records stored with their position, rejected records, fencing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/log/testing/log_capture.h"
#include "src/metrics/metrics.h"
#include "src/metrics/readiness.h"
#include "src/sql/testing/mysql_server.h"
#include "src/sql/testing/test_server.h"
#include "src/store/db.h"
#include "src/store/testing/server_fixture.h"
#include "src/store/testing/sources.h"
#include "src/store/writer.h"

namespace stelvar::store {
namespace {

constexpr const char* kTopic = "ReportingEvents";

events::Message Record(int64_t offset, std::string value) {
  return events::Message{"", std::move(value), kTopic, offset, kPartition};
}
std::string Chunk(const std::string& id) {
  return R"({"chunkid":")" + id + R"(","objectid":"o","targetname":"t","bucketname":"b"})";
}

// One record, as a batch of its own.
Error WriteOne(RecordWriter& writer, const events::Message& msg) {
  return writer.WriteBatch(std::span<const events::Message>(&msg, 1));
}

class StoreServerTest : public testing::ServerTest {};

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
  ASSERT_FALSE(WriteOne(writer, Record(4, Chunk("c4")))) << log_->All();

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
  ASSERT_FALSE(WriteOne(a, Record(1, Chunk("a1")))) << log_->All();
  ASSERT_FALSE(WriteOne(b, Record(2, Chunk("b2")))) << log_->All();
  Error fenced = WriteOne(a, Record(3, Chunk("a3")));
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
  EXPECT_EQ(log_->Count("Is the table already altered"), 0) << log_->All();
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

// A batch of a thousand records of every kind fills every table in one transaction (several
// statements a table on SQL Server), and each kind of value comes back as it was sent.
TEST_P(StoreServerTest, ALargeBatchFillsEveryTableWithItsValues) {
  sqlDb& store = NewStore();
  ASSERT_FALSE(store.Init()) << log_->All();
  RecordWriter writer(store);
  std::vector<events::Message> batch;
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        batch.push_back(Record(100 + i, Chunk("c" + n)));
        break;
      case 1:
        batch.push_back(Record(
            100 + i, R"({"file_id":"f)" + n + R"(","file_job_id":7,"tier_id":1,"agentname":"a",)" +
                         R"("vol_name":"v","target_name":"t","bucket_name":"b","chunkids":[)" +
                         R"({"chunkid":"a","offset":0},{"chunkid":"b","offset":1},)" +
                         R"({"chunkid":"c","offset":2},{"chunkid":"d","offset":3}]})"));
        break;
      case 2:
        batch.push_back(Record(100 + i, R"({"fileid":"m)" + n +
                                            R"(","parentid":"p","name":"n","meta_job_id":7,)" +
                                            R"("isfile":true})"));
        break;
      default:
        batch.push_back(Record(100 + i, R"({"ID":)" + n + R"(,"Instance":1,"ClTierID":2,)" +
                                            R"("StartTime":"2025-03-01T08:00:00Z",)" +
                                            R"("EndTime":"2025-03-01T09:00:00Z","Status":"ok"})"));
    }
  }
  // Records whose values are read back below, among the others.
  batch[500] = Record(600, R"({"chunkid":"u","objectid":"o","targetname":"Ωμέγα 漢字 🙂",)"
                           R"("bucketname":"b","size":2147483647,"isupload":true})");
  batch[501] = Record(601, R"({"file_id":"big","file_job_id":7,"tier_id":1,"agentname":"a",)"
                           R"("vol_name":"v","target_name":"t","bucket_name":"b",)"
                           R"("file_size":9007199254740993,"is_upload":false,"is_delete":true,)"
                           R"("jobstarttime":"2025-03-01T08:00:00.25-05:00"})");
  batch[502] = Record(602, R"({"ID":8,"Instance":3,"ClTierID":2,)"
                           R"("StartTime":"2025-03-01T08:00:00.25-05:00",)"
                           R"("EndTime":"2025-03-01T02:30:00+02:00","Status":"done",)"
                           R"("DataSize":9223372036854775807})");
  ASSERT_FALSE(WriteWithin(writer, batch)) << log_->All();

  EXPECT_EQ(writer.ReadPosition(kTopic, kPartition).next, 1100);
  EXPECT_EQ(Scalar(store, "SELECT count(*) FROM rejectedEventTable"), "0") << log_->All();
  struct Case {
    const char* what;
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"chunk rows", "SELECT count(*) FROM chunkEventTable", "250"},
      {"file rows", "SELECT count(*) FROM fileEventTable", "250"},
      {"chunk references", "SELECT count(*), sum(chunkoffset) FROM fileChunkInfoTable", "996|1494"},
      {"metadata rows", "SELECT count(*), sum(isfile) FROM metadataEventTable", "249|249"},
      {"job rows", "SELECT count(*) FROM jobEventTable", "251"},
      {"non-ASCII text, an int's largest value, true",
       "SELECT targetname, size, isupload FROM chunkEventTable WHERE chunkid = 'u'",
       "Ωμέγα 漢字 🙂|2147483647|1"},
      {"64-bit integer, false, true",
       "SELECT size, isupload, isdelete FROM fileEventTable WHERE fileid = 'big'",
       "9007199254740993|0|1"},
      {"largest 64-bit integer", "SELECT datasize FROM jobEventTable WHERE jobid = '8'",
       "9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FirstRow(store, c.query), c.want);
  }
  // Date-times with offsets: a job's as its instant in UTC, a file's start as its text.
  const std::string job =
      FirstRow(store, "SELECT starttime, endtime FROM jobEventTable WHERE jobid = '8'");
  const std::string file =
      FirstRow(store, "SELECT jobstarttime FROM fileEventTable WHERE fileid = 'big'");
  EXPECT_EQ(job, "2025-03-01 13:00:00.25|2025-03-01 00:30:00");
  EXPECT_EQ(file, "2025-03-01T08:00:00.25-05:00");
}

// One bad record among many is rejected, whether the server refuses its statement alone or
// (Babelfish, on a conversion error) rolls the whole transaction back; the others go in with
// the batch's position.
TEST_P(StoreServerTest, BadRecordsInALargeBatchAreRejectedAlone) {
  sqlDb& store = NewStore();
  ASSERT_FALSE(store.Init()) << log_->All();
  RecordWriter writer(store);
  const std::string tooLong = R"({"chunkid":"x","targetname":")" + std::string(60, 'n') + R"("})";
  const std::string outOfRange = R"({"chunkid":"x","size":9007199254740993})";
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> bad;  // index in the batch, value
  };
  const Case cases[] = {
      {"text too long", {{300, tooLong}}},
      {"number out of range", {{300, outOfRange}}},
      {"both, in different statements", {{10, outOfRange}, {450, tooLong}}},
      {"first and last", {{0, tooLong}, {599, outOfRange}}},
  };
  constexpr int kRecords = 600;
  int64_t first = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Scalar(store, "SELECT count(*) FROM chunkEventTable");
    std::vector<events::Message> batch;
    for (int i = 0; i < kRecords; ++i) {
      batch.push_back(Record(first + i, Chunk("r" + std::to_string(first + i))));
    }
    std::string wantRejected;
    for (const auto& [at, value] : c.bad) {
      batch[static_cast<size_t>(at)] = Record(first + at, value);
      wantRejected += (wantRejected.empty() ? "" : ",") + std::to_string(first + at);
    }
    ASSERT_FALSE(WriteWithin(writer, batch));
    EXPECT_EQ(writer.ReadPosition(kTopic, kPartition).next, first + kRecords);
    sql::Rows rejected =
        store.db->Query("SELECT recordoffset FROM rejectedEventTable WHERE recordoffset >= " +
                        std::to_string(first) + " ORDER BY recordoffset");
    ASSERT_FALSE(rejected.err) << rejected.err.text();
    std::string got;
    for (const auto& row : rejected.rows) got += (got.empty() ? "" : ",") + row[0].value_or("");
    EXPECT_EQ(got, wantRejected) << log_->All();
    EXPECT_EQ(
        std::stoll(Scalar(store, "SELECT count(*) FROM chunkEventTable")) - std::stoll(before),
        kRecords - static_cast<int64_t>(c.bad.size()));
    EXPECT_EQ(Scalar(store, "SELECT count(*) FROM chunkEventTable WHERE chunkid = 'x'"), "0");
    first += kRecords;
  }
}

// A refusal after which SQL Server rolls the whole transaction back (here an error inside a
// trigger, which dooms the transaction on SQL Server and Babelfish alike): the batch is redone
// with the refused statement's rows one by one, then without the bad record, and goes in with
// the other refusal of the first try kept.
TEST_P(StoreServerTest, ARefusalThatRollsTheTransactionBackRejectsOnlyItsRecord) {
  if (!MSSQL()) GTEST_SKIP() << "MariaDB undoes only the refused statement";
  sqlDb& store = NewStore();
  ASSERT_FALSE(store.Init()) << log_->All();
  ASSERT_FALSE(store.db->Exec("CREATE TABLE doomNote (note varchar(3))").err);
  sql::ExecResult trigger = store.db->Exec(
      "CREATE TRIGGER chunkDoom ON chunkEventTable AFTER INSERT AS IF EXISTS (SELECT * FROM "
      "inserted WHERE chunkid = 'doom') INSERT INTO doomNote VALUES ('too long')");
  ASSERT_FALSE(trigger.err) << trigger.err.text();
  RecordWriter writer(store);
  std::vector<events::Message> batch;
  for (int i = 0; i < 600; ++i) batch.push_back(Record(i, Chunk("r" + std::to_string(i))));
  batch[100] = Record(100, R"({"chunkid":"x","targetname":")" + std::string(60, 'n') + R"("})");
  batch[300] = Record(300, Chunk("doom"));
  ASSERT_FALSE(WriteWithin(writer, batch));
  EXPECT_EQ(writer.ReadPosition(kTopic, kPartition).next, 600);
  EXPECT_EQ(Scalar(store, "SELECT count(*) FROM chunkEventTable"), "598");
  EXPECT_EQ(Scalar(store, "SELECT count(*) FROM chunkEventTable WHERE chunkid IN ('x', 'doom')"),
            "0");
  EXPECT_EQ(FirstRow(store,
                     "SELECT min(recordoffset), max(recordoffset), count(*) FROM "
                     "rejectedEventTable"),
            "100|300|2")
      << log_->All();
}

// A batch whose statement fails for a reason that is not its records (a table gone) is tried
// again whole, and stored once when the table is back.
TEST_P(StoreServerTest, ABatchThatFailsIsRetriedWholeAndStoredOnce) {
  sqlDb& store = NewStore();
  ASSERT_FALSE(store.Init()) << log_->All();
  RecordWriter writer(store, {std::chrono::milliseconds(20), std::chrono::milliseconds(80)});
  ASSERT_FALSE(store.db->Exec("DROP TABLE fileEventTable").err);
  log_->Clear();
  const std::vector<events::Message> batch{Record(7, Chunk("a")), Record(8, R"({"file_id":"f"})"),
                                           Record(9, Chunk("b"))};
  auto done = std::async(std::launch::async, [&] { return writer.WriteBatch(batch); });
  AwaitLog("trying again", 2);
  EXPECT_GE(log_->Count("Error while storing the records at offsets 7 to 9 of topic "
                        "ReportingEvents partition 0: " +
                        MissingTable()),
            2)
      << log_->All();
  sql::ExecResult created = store.db->Exec(getFileEventTableQuery(Kind()));
  ASSERT_FALSE(created.err) << created.err.text();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(Column(store, "SELECT chunkid FROM chunkEventTable ORDER BY chunkid"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Column(store, "SELECT fileid FROM fileEventTable"), std::vector<std::string>{"f"});
  EXPECT_EQ(Position(store), "ReportingEvents|0|10|Next Offset to consume");
  EXPECT_EQ(log_->Count("Stored the records at offsets 7 to 9 of topic ReportingEvents "
                        "partition 0 after"),
            1)
      << log_->All();
}

// A failure that is not the record's is retried with a growing pause, readiness says the
// service waits for the database, the record is stored once (never rejected), and the metrics
// count the retries and the wait.
TEST_P(StoreServerTest, AFailureThatIsNotTheRecordsIsRetriedUntilItIsStoredOnce) {
  sqlDb& store = NewStore();
  ASSERT_FALSE(store.Init()) << log_->All();
  RecordWriter writer(store, {std::chrono::milliseconds(20), std::chrono::milliseconds(80)});
  ASSERT_FALSE(store.db->Exec("DROP TABLE chunkEventTable").err);
  log_->Clear();
  const metrics::Metrics& m = metrics::Get();
  const double retries = m.dbRetries.Value();
  const double waited = m.dbWaitSeconds.Value();
  // Records stored by kind and rows by table, before.
  auto figures = [&m] {
    std::vector<double> out;
    for (const auto& x : m.recordsStored) out.push_back(x.Value());
    for (const auto& x : m.rows) out.push_back(x.Value());
    return out;
  };
  const std::vector<double> before = figures();
  metrics::Readiness& ready = metrics::Ready();
  ready.SetPhase(metrics::Readiness::Phase::kRunning);
  auto done =
      std::async(std::launch::async, [&] { return WriteOne(writer, Record(0, Chunk("a"))); });
  AwaitLog("trying again on a new connection in", 3);
  EXPECT_GE(log_->Count("Error while storing the record at offset 0 of topic ReportingEvents "
                        "partition 0: " +
                        MissingTable()),
            3)
      << log_->All();
  EXPECT_EQ(log_->Count("in 20ms"), 1) << log_->All();
  EXPECT_EQ(log_->Count("in 40ms"), 1) << log_->All();
  EXPECT_NE(
      ready.Check(metrics::Readiness::Clock::now()).reason.find("waiting for the database since "),
      std::string::npos);
  sql::ExecResult created = store.db->Exec(getChunkEventTableQuery(Kind()));
  ASSERT_FALSE(created.err) << created.err.text();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(Column(store, "SELECT chunkid FROM chunkEventTable"), std::vector<std::string>{"a"});
  EXPECT_EQ(Scalar(store, "SELECT count(*) FROM rejectedEventTable"), "0");
  EXPECT_EQ(Position(store), "ReportingEvents|0|1|Next Offset to consume");
  EXPECT_EQ(log_->Count("Stored the record at offset 0 of topic ReportingEvents partition 0 "
                        "after"),
            1);
  EXPECT_EQ(log_->Count("Error while saving"), 0) << log_->All();
  EXPECT_EQ(ready.Check(metrics::Readiness::Clock::now()).reason, "ready");
  ready.SetPhase(metrics::Readiness::Phase::kKeyPending);
  EXPECT_GE(m.dbRetries.Value() - retries, 3);
  EXPECT_GE(m.dbWaitSeconds.Value() - waited, 0.020 + 0.040 + 0.080);
  // One chunk record stored, one chunk row: nothing of any other kind or table.
  const std::vector<double> after = figures();
  ASSERT_EQ(after.size(), before.size());
  const size_t kinds = std::size(m.recordsStored);
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i] - before[i], i == 0 || i == kinds ? 1 : 0);
  }
}

// Stop ends the pause between tries at once; the record stays unstored and later writes are
// refused.
TEST_P(StoreServerTest, StopEndsTheRetriesAndTheRecordStaysUnstored) {
  sqlDb& store = NewStore();
  ASSERT_FALSE(store.Init()) << log_->All();
  RecordWriter writer(store, {std::chrono::seconds(10), std::chrono::seconds(30)});
  ASSERT_FALSE(store.db->Exec("DROP TABLE chunkEventTable").err);
  log_->Clear();
  auto done =
      std::async(std::launch::async, [&] { return WriteOne(writer, Record(3, Chunk("a"))); });
  AwaitLog("trying again", 1);
  const auto start = std::chrono::steady_clock::now();
  writer.Stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  Error err = done.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, events::kHandlerStopped)) << err.text();
  EXPECT_EQ(Position(store), "no row");
  const Error later = WriteOne(writer, Record(4, Chunk("b")));
  EXPECT_TRUE(base::Is(later, events::kHandlerStopped)) << later.text();
}

// A wrong password opens no pool, and neither the error nor the log quotes it.
TEST_P(StoreServerTest, WrongPasswordOpensNoDatabasePool) {
  sqlDb store(testing::PlainSources(env_.addr, env_.user, "not-the-password"));
  Error err = store.Init();
  ASSERT_TRUE(err);
  if (!MSSQL()) {
    EXPECT_EQ(base::PlatformNumber(err, "mysql"), 1045) << err.text();
  }
  EXPECT_EQ(log_->Count(std::string("msg=\"Unable to create Database VESKReporting, ") +
                        (MSSQL() ? "mssql: " : "Error 1045 (28000): ")),
            1)
      << log_->All();
  EXPECT_EQ(store.db, nullptr);
  EXPECT_EQ(err.text().find("not-the-password"), std::string::npos);
  EXPECT_EQ(log_->All().find("not-the-password"), std::string::npos);
}

// ShutDown closes the statements, then the pool.
TEST_P(StoreServerTest, ShutDownClosesStatementsThenThePool) {
  sqlDb& store = NewStore();
  ASSERT_FALSE(store.Init()) << log_->All();
  store.ShutDown();
  EXPECT_EQ(log_->Count("level=\"debug\" msg=\"Collector DB Connection has gone down\""), 1);
  EXPECT_EQ(log_->Count("level=\"error\""), 0) << log_->All();
  EXPECT_EQ(store.insertStmts[0]->Exec({}).err.text(), "sql: statement is closed");
  EXPECT_EQ(store.db->Ping().text(), "sql: database is closed");
  EXPECT_EQ(store.db->OpenConnections(), 0);
}

// While the server is away the writer waits and tries again; once it is back the batch goes in
// once, beside what was stored before. (MariaDB's outages are the fault suite's.)
TEST_P(StoreServerTest, ABatchWaitsForTheServerAndGoesInOnce) {
  if (!MSSQL()) GTEST_SKIP() << "the fault suite stops MariaDB";
  const std::string ctl = sql::testing::Env("STELVAR_TEST_MSSQL_CTL");
  const std::string state = sql::testing::Env("STELVAR_TEST_MSSQL_STATE");
  if (ctl.empty() || state.empty()) GTEST_SKIP() << "no script to stop this T-SQL server";
  sqlDb& store = NewStore();
  ASSERT_FALSE(store.Init()) << log_->All();
  RecordWriter writer(store, {std::chrono::milliseconds(50), std::chrono::milliseconds(500)});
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

INSTANTIATE_TEST_SUITE_P(Dialects, StoreServerTest, testing::Dialects(), testing::DialectTestName);

}  // namespace
}  // namespace stelvar::store

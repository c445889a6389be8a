// The transactional writer with the real store on each dialect's test server: batches, rejected
// records, the position per partition, fencing, and a commit of unknown outcome.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "src/metrics/metrics.h"
#include "src/sql/testing/test_server.h"
#include "src/store/collector.h"
#include "src/store/testing/server_fixture.h"
#include "src/store/writer.h"

namespace stelvar::store {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kTopic = "ReportingEvents";

events::Message Record(int64_t offset, std::string value, int32_t partition = kPartition) {
  return events::Message{"", std::move(value), kTopic, offset, partition};
}
std::string Chunk(const std::string& id) {
  return R"({"chunkid":")" + id + R"(","objectid":"o","targetname":"t","bucketname":"b"})";
}

// One record, as a batch of its own.
Error WriteOne(RecordWriter& writer, const events::Message& msg) {
  return writer.WriteBatch(std::span<const events::Message>(&msg, 1));
}

// The writer's metrics, to compare before and after a write (the registry is the process's).
struct Counts {
  std::vector<double> stored, rejected, rows;
  double retries = 0, waited = 0;

  static Counts Now() {
    const metrics::Metrics& m = metrics::Get();
    Counts c;
    for (const auto& x : m.recordsStored) c.stored.push_back(x.Value());
    for (const auto& x : m.recordsRejected) c.rejected.push_back(x.Value());
    for (const auto& x : m.rows) c.rows.push_back(x.Value());
    c.retries = m.dbRetries.Value();
    c.waited = m.dbWaitSeconds.Value();
    return c;
  }
  Counts Since(const Counts& before) const {
    Counts d = *this;
    for (size_t i = 0; i < d.stored.size(); ++i) d.stored[i] -= before.stored[i];
    for (size_t i = 0; i < d.rejected.size(); ++i) d.rejected[i] -= before.rejected[i];
    for (size_t i = 0; i < d.rows.size(); ++i) d.rows[i] -= before.rows[i];
    d.retries -= before.retries;
    d.waited -= before.waited;
    return d;
  }
};

// Each test has a store initialised and a writer on it.
class WriterTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writer_ = std::make_unique<RecordWriter>(*store_);
  }
  void TearDown() override {
    writer_.reset();
    ServerTest::TearDown();
  }

  std::vector<std::string> Column(const std::string& q) { return ServerTest::Column(*store_, q); }
  std::vector<std::string> Rows(const std::string& q) { return ServerTest::Rows(*store_, q); }
  std::string Position() { return ServerTest::Position(*store_); }
  std::vector<std::string> Positions() { return ServerTest::Positions(*store_); }
  std::vector<std::string> Chunks() { return ServerTest::Chunks(*store_); }

  // What a refusal of a too long text says in each dialect.
  std::string TooLong() const { return MSSQL() ? "mssql: " : "Error 1406"; }

  std::unique_ptr<RecordWriter> writer_;
};

TEST_P(WriterTest, RowsAndPositionGoInTogetherAndAStoredRecordIsNotWrittenAgain) {
  EXPECT_EQ(writer_->ReadPosition(kTopic, kPartition).found, false);
  for (int64_t o : {4, 5})
    ASSERT_FALSE(WriteOne(*writer_, Record(o, Chunk("c" + std::to_string(o)))));
  EXPECT_EQ(Position(), "ReportingEvents|0|6|Next Offset to consume");
  const StoredPosition p = writer_->ReadPosition(kTopic, kPartition);
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.next, 6);
  EXPECT_FALSE(writer_->ReadPosition("OtherTopic", kPartition).found);

  // Handed again (a restart from an older group offset): already in, so nothing is written.
  EXPECT_FALSE(WriteOne(*writer_, Record(5, Chunk("c5"))));
  EXPECT_THAT(Chunks(), ElementsAre("c4", "c5"));
  EXPECT_EQ(log_->Count("level=\"error\""), 0) << log_->All();
}

// A batch decoded ahead, while the one before it is written on another thread, goes in as
// decoded; records that are not the very ones prepared (a copy, or after the preparation was
// dropped) are decoded again, so the rows are always those of the records written.
TEST_P(WriterTest, ABatchPreparedAheadGoesInAsPreparedAndOtherRecordsAreDecodedAgain) {
  auto unreadable = [&] { return log_->Count("Error while unmarshalling event data"); };
  const std::vector<events::Message> first{Record(0, Chunk("c0")), Record(1, Chunk("c1"))};
  const std::vector<events::Message> second{Record(2, Chunk("c2")), Record(3, "{")};
  std::future<Error> written =
      std::async(std::launch::async, [&] { return writer_->WriteBatch(first); });
  writer_->Prepare(second);
  ASSERT_FALSE(written.get());
  EXPECT_EQ(unreadable(), 1) << log_->All();
  ASSERT_FALSE(writer_->WriteBatch(second));
  EXPECT_EQ(unreadable(), 1) << log_->All();  // decoded once, ahead

  // Prepared, then records of the same offsets and sizes in other objects: their own rows.
  const std::vector<events::Message> prepared{Record(4, Chunk("c4")), Record(5, "{")};
  const std::vector<events::Message> copy{Record(4, Chunk("x4")), Record(5, "[")};
  writer_->Prepare(prepared);
  EXPECT_EQ(unreadable(), 2) << log_->All();
  ASSERT_FALSE(writer_->WriteBatch(copy));
  EXPECT_EQ(unreadable(), 3) << log_->All();
  // Prepared, dropped, then written: decoded again.
  const std::vector<events::Message> dropped{Record(6, "{"), Record(7, Chunk("c7"))};
  writer_->Prepare(dropped);
  writer_->Prepare({});
  ASSERT_FALSE(writer_->WriteBatch(dropped));
  EXPECT_EQ(unreadable(), 5) << log_->All();

  EXPECT_THAT(Chunks(), ElementsAre("c0", "c1", "c2", "c7", "x4"));
  EXPECT_THAT(Column("SELECT recordoffset FROM rejectedEventTable ORDER BY recordoffset"),
              ElementsAre("3", "5", "6"));
  EXPECT_EQ(Position(), "ReportingEvents|0|8|Next Offset to consume");
}

// A commit whose outcome the writer cannot know (its connection cut at the COMMIT) is followed
// by reading the position back on a new connection: a batch the server applied is not written
// again, one it never got is written again, and one whose position another session moved past
// meanwhile is left out.
TEST_P(WriterTest, ACommitOfUnknownOutcomeIsFollowedByReadingThePositionBack) {
  using Cut = sql::testing::HookedDriver::Cut;
  sql::testing::HookedDriver hooked;
  sqlDb& store = NewStore(&hooked);
  ASSERT_FALSE(store.Init()) << log_->All();
  RecordWriter writer(store, {10ms, 20ms});
  ASSERT_FALSE(WriteOne(writer, Record(0, Chunk("c0"))));

  // Another session moves the position to `to`, once the cut transaction is rolled back (it
  // waits for the cut one's lock on the position row until the server has seen it go).
  auto moveTo = [&](int64_t to) {
    return [this, to] {
      sql::ExecResult moved =
          store_->db->Exec("UPDATE consumerOffsetTable SET nextoffset = " + std::to_string(to));
      EXPECT_FALSE(moved.err) << moved.err.text();
    };
  };
  struct Case {
    const char* name;
    Cut cut;
    int64_t movedTo;  // by another session after the cut; 0: not moved
    std::vector<events::Message> batch;
    std::vector<std::string> chunks;  // after the batch
    const char* position;
  };
  const Case cases[] = {
      {"applied, its answer lost",
       Cut::kAfter,
       0,
       {Record(1, Chunk("c1")), Record(2, "not JSON")},
       {"c0", "c1"},
       "ReportingEvents|0|3|Next Offset to consume"},
      {"never arrived",
       Cut::kBefore,
       0,
       {Record(3, Chunk("c3")), Record(4, Chunk("c4"))},
       {"c0", "c1", "c3", "c4"},
       "ReportingEvents|0|5|Next Offset to consume"},
      {"never arrived, and the position moved past it",
       Cut::kBefore,
       8,
       {Record(5, Chunk("c5")), Record(6, Chunk("c6"))},
       {"c0", "c1", "c3", "c4"},
       "ReportingEvents|0|8|Next Offset to consume"},
  };
  int cuts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    hooked.CutNextCommit(c.cut, c.movedTo ? std::function<void()>(moveTo(c.movedTo)) : nullptr);
    ASSERT_FALSE(WriteWithin(writer, c.batch));
    EXPECT_EQ(hooked.Cuts(), ++cuts);
    EXPECT_EQ(Chunks(), c.chunks);
    EXPECT_EQ(Position(), c.position);
    EXPECT_EQ(log_->Count("trying again on a new connection"), 1) << log_->All();
    EXPECT_EQ(log_->Count("after 1 failed attempts"), 1) << log_->All();
  }
  // The rejected record of the applied batch is in once.
  EXPECT_EQ(Rows("SELECT recordoffset FROM rejectedEventTable"), std::vector<std::string>{"2"});
  ASSERT_FALSE(WriteOne(writer, Record(8, Chunk("c8"))));
  EXPECT_EQ(Position(), "ReportingEvents|0|9|Next Offset to consume");
}

TEST_P(WriterTest, RecordsThatCannotBeStoredAreKeptOnceInTheRejectedTable) {
  const std::string longText(60, 'n');  // longer than targetname varchar(50)
  const std::string longId(37, 'x');    // longer than chunkid varchar(36)
  struct Case {
    const char* name;
    std::string value;
    const char* rows;    // the rows the record left, one text per table
    std::string reason;  // a part of the rejection's text; empty when not rejected
  };
  const Case cases[] = {
      {"not JSON", std::string("{\"chunkid\":\"a\"\0\xff", 17), "", "UnknownEventType"},
      {"no known kind", R"({"colour":"blue"})", "", "UnknownEventType"},
      {"chunk refused for its values", R"({"chunkid":"c","targetname":")" + longText + R"("})", "",
       TooLong()},
      {"file with one refused chunk reference",
       R"({"file_id":"f","chunkids":[{"chunkid":"a","offset":1},{"chunkid":")" + longId +
           R"(","offset":2}]})",
       "fileChunkInfoTable:f/a fileEventTable:f", TooLong()},
      {"wrong type: stored by the rules, not rejected", R"({"chunkid":"w","size":"big"})",
       "chunkEventTable:w", ""},
      {"file with more chunk references than a record may hold",
       R"({"file_id":"big","chunkids":[)" +
           [] {
             std::string refs;
             for (size_t i = 0; i <= kMaxChunkReferences; ++i) refs += i ? ",{}" : "{}";
             return refs;
           }() +
           "]}",
       "", "the file event big names more than the 10000 chunk references"},
      {"job run whose time in UTC is past year 9999",
       R"({"ID":1,"StartTime":"9999-12-31T23:00:00-05:00"})", "",
       MSSQL() ? "is a date-time outside the years 1 to 9999 in UTC" : "Error 1292"},
  };
  int64_t offset = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* t :
         {"chunkEventTable", "fileChunkInfoTable", "fileEventTable", "rejectedEventTable"}) {
      ASSERT_FALSE(store_->db->Exec(std::string("DELETE FROM ") + t).err);
    }
    log_->Clear();
    ++offset;
    ASSERT_FALSE(WriteOne(*writer_, Record(offset, c.value)));
    std::string rows;
    for (const auto& [table, id] : {std::pair{"chunkEventTable", "chunkid"},
                                    {"fileChunkInfoTable", "concat(fileid,'/',chunkid)"},
                                    {"fileEventTable", "fileid"}}) {
      for (const std::string& r :
           Column(std::string("SELECT ") + id + " FROM " + table + " ORDER BY 1")) {
        rows += (rows.empty() ? "" : " ") + std::string(table) + ":" + r;
      }
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(Position(),
              "ReportingEvents|0|" + std::to_string(offset + 1) + "|Next Offset to consume");
    const auto rejected = Rows(
        "SELECT topicname, partitionid, recordoffset, rawlength, CASE WHEN rawvalue = " +
        testing::HexLiteral(c.value) + " THEN 1 ELSE 0 END, errortext FROM rejectedEventTable");
    if (c.reason.empty()) {
      EXPECT_TRUE(rejected.empty()) << rejected.front();
      continue;
    }
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_THAT(rejected[0], ::testing::StartsWith("ReportingEvents|0|" + std::to_string(offset) +
                                                   "|" + std::to_string(c.value.size()) + "|1|"));
    EXPECT_THAT(rejected[0], HasSubstr(c.reason));
    EXPECT_EQ(log_->Count("The record at offset " + std::to_string(offset) +
                          " of topic ReportingEvents partition 0 was rejected"),
              1)
        << log_->All();
  }

  // A value beyond the limit is kept cut to it (a blob of 1 MiB), with its full length.
  const std::string huge(kRejectedValueLimit + 5000, 'z');
  ASSERT_FALSE(WriteOne(*writer_, Record(500, huge)));
  EXPECT_THAT(Rows("SELECT " + ByteLength("rawvalue") +
                   ", rawlength FROM rejectedEventTable WHERE recordoffset=500"),
              ElementsAre(std::to_string(kRejectedValueLimit) + "|" + std::to_string(huge.size())));
  EXPECT_EQ(ServerTest::Scalar(*store_,
                               "SELECT count(*) FROM rejectedEventTable WHERE recordoffset=500 "
                               "AND rawvalue = " +
                                   testing::HexLiteral(huge.substr(0, kRejectedValueLimit))),
            "1");
}

// What the Kafka client could not deliver comes as one message for a whole batch of offsets: it
// is kept as one rejected row at its first offset, beside the records around it, and the
// position moves past its last offset, in the batch's transaction.
TEST_P(WriterTest, AnUndeliverableBatchIsOneRejectedRowAndThePositionMovesPastIt) {
  const Counts before = Counts::Now();
  events::Message lost = Record(11, "");
  lost.LastOffset = 15;
  lost.Undeliverable = "Local: Invalid compressed data: Decompression (codec 0x4) failed";
  const std::vector<events::Message> batch{Record(10, Chunk("c10")), lost};
  ASSERT_FALSE(writer_->WriteBatch(batch));
  EXPECT_EQ(Position(), "ReportingEvents|0|16|Next Offset to consume");
  EXPECT_THAT(Chunks(), ElementsAre("c10"));
  EXPECT_THAT(Rows("SELECT recordoffset, errortext, " + ByteLength("rawvalue") +
                   ", rawlength FROM rejectedEventTable"),
              ElementsAre("11|the Kafka client could not deliver offsets 11 to 15: Local: "
                          "Invalid compressed data: Decompression (codec 0x4) failed|0|0"));
  EXPECT_EQ(log_->Count("The record at offset 11 of topic ReportingEvents partition 0 was "
                        "rejected and kept in rejectedEventTable: the Kafka client could not "
                        "deliver offsets 11 to 15"),
            1)
      << log_->All();
  // Written again (a retry after an unknown outcome): already in, nothing doubles.
  ASSERT_FALSE(writer_->WriteBatch(std::span<const events::Message>(&lost, 1)));
  ASSERT_FALSE(WriteOne(*writer_, Record(16, Chunk("c16"))));
  EXPECT_EQ(Position(), "ReportingEvents|0|17|Next Offset to consume");
  const Counts d = Counts::Now().Since(before);
  EXPECT_THAT(d.rejected, ElementsAre(0, 0, 0, 1));
  EXPECT_THAT(d.rows, ElementsAre(2, 0, 0, 0, 0, 1));
}

TEST_P(WriterTest, ABatchGoesInTogetherAndARefusedRowRejectsOnlyItsRecord) {
  // Some rows are refused without the server saying which, so that they must be searched for:
  // on MySQL through a trigger (as for a NULL into a NOT NULL column); SQL Server never names
  // the row of a multi-row INSERT, so there a too long object id does.
  if (!MSSQL()) {
    ASSERT_FALSE(store_->db
                     ->Exec("CREATE TRIGGER refuse BEFORE INSERT ON chunkEventTable FOR EACH ROW "
                            "IF NEW.chunkid LIKE 'refuse%' THEN SIGNAL SQLSTATE '22001' SET "
                            "MYSQL_ERRNO=1406, MESSAGE_TEXT='refused without a row'; END IF")
                     .err);
  }
  auto refusedWithoutRow = [&](int64_t o) {
    const std::string id = "refuse" + std::to_string(o);
    if (!MSSQL()) return Chunk(id);
    return R"({"chunkid":")" + id + R"(","objectid":")" + std::string(37, 'o') +
           R"(","targetname":"t","bucketname":"b"})";
  };
  ASSERT_FALSE(WriteOne(*writer_, Record(2, Chunk("c2"))));
  log_->Clear();
  const Counts before = Counts::Now();

  std::vector<events::Message> batch;
  std::set<std::string> expected{"c2"};
  for (int64_t o = 0; o < 600; ++o) {
    std::string value = Chunk("c" + std::to_string(o));
    switch (o) {
      case 300:  // MySQL names the row
        value = R"({"chunkid":"c300","targetname":")" + std::string(60, 't') + R"("})";
        break;
      case 420:
      case 421:
        value = refusedWithoutRow(o);
        break;
      case 450:  // one of the file's chunk references is refused
        value = R"({"file_id":"f450","chunkids":[{"chunkid":"a","offset":1},{"chunkid":")" +
                std::string(37, 'x') + R"(","offset":2}]})";
        break;
      case 460:
        value = "not JSON";
        break;
      default:
        if (o > 2) expected.insert("c" + std::to_string(o));
    }
    batch.push_back(Record(o, value));
  }
  ASSERT_FALSE(writer_->WriteBatch(batch));

  const std::vector<std::string> chunks = Column("SELECT chunkid FROM chunkEventTable");
  EXPECT_EQ(std::set<std::string>(chunks.begin(), chunks.end()), expected);
  EXPECT_EQ(chunks.size(), expected.size());  // nothing twice
  EXPECT_THAT(Column("SELECT concat(fileid,'/',chunkid) FROM fileChunkInfoTable"),
              ElementsAre("f450/a"));
  EXPECT_THAT(Column("SELECT fileid FROM fileEventTable"), ElementsAre("f450"));
  EXPECT_THAT(Column("SELECT recordoffset FROM rejectedEventTable ORDER BY 1"),
              ElementsAre("300", "420", "421", "450", "460"));
  EXPECT_EQ(Position(), "ReportingEvents|0|600|Next Offset to consume");
  EXPECT_EQ(log_->Count("was rejected and kept in rejectedEventTable"), 5) << log_->All();
  EXPECT_EQ(log_->Count("Error while saving Chunk event : " + TooLong()), 3) << log_->All();
  EXPECT_EQ(log_->Count("Error while saving fileChunkInfo for file event f450 : " + TooLong()), 1)
      << log_->All();
  EXPECT_EQ(log_->Count("trying again"), 0) << log_->All();
  // Each line about a record carries its partition and offset after the message.
  struct Line {
    const char* offset;
    std::string message;
  };
  const Line lines[] = {
      {"450", "msg=\"Error while saving fileChunkInfo for file event f450 : " + TooLong()},
      {"450", "msg=\"The record at offset 450 of topic ReportingEvents partition 0 was rejected"},
      {"460", "msg=\"Error while unmarshalling event data: "},
      {"460", "msg=\"The record at offset 460 of topic ReportingEvents partition 0 was rejected"},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.message);
    int found = 0;
    for (const std::string& line : log_->Lines()) {
      if (line.find(l.message) == std::string::npos) continue;
      ++found;
      EXPECT_NE(line.find(fmt::format("\" offset=\"{}\" partition=\"0\"", l.offset)),
                std::string::npos)
          << line;
    }
    EXPECT_EQ(found, 1) << log_->All();
  }

  // Offsets 0 to 2 were in already; of the 597 new records five are rejected, four of them for
  // a refused row, and the file's stored rows count although its record is rejected.
  const Counts d = Counts::Now().Since(before);
  EXPECT_THAT(d.stored, ElementsAre(592, 0, 0, 0));  // chunk, file, metadata, job
  EXPECT_THAT(d.rejected, ElementsAre(1, 0, 4, 0));  // no kind, too large, refused, undeliverable
  // chunk, file chunk, file, metadata, job, rejected
  EXPECT_THAT(d.rows, ElementsAre(592, 1, 1, 0, 0, 5));
  EXPECT_EQ(d.retries, 0);
}

// Retries of a failure that is not the records', and Stop during them: store_server_test.cc.

// Batches of partitions in any order each start from their own partition's position, with and
// without fencing.
TEST_P(WriterTest, InterleavedPartitionsKeepOnePositionEach) {
  for (const bool fenced : {false, true}) {
    SCOPED_TRACE(fenced ? "fenced" : "plain");
    for (const char* t : {"chunkEventTable", "rejectedEventTable", "consumerOffsetTable"}) {
      ASSERT_FALSE(store_->db->Exec(std::string("DELETE FROM ") + t).err);
    }
    log_->Clear();
    RecordWriter writer(*store_);
    writer.SetFencing(fenced);
    using Batch = std::vector<events::Message>;
    const std::vector<Batch> batches{
        {Record(0, Chunk("p0-0"), 0), Record(1, Chunk("p0-1"), 0)},
        {Record(0, Chunk("p1-0"), 1)},
        {Record(5, Chunk("p2-5"), 2), Record(6, "not an event", 2)},
        {Record(1, Chunk("p1-1"), 1), Record(2, Chunk("p1-2"), 1)},
        {Record(2, Chunk("p0-2"), 0)},
        // Handed again after a rebalance: what is below each partition's position stays out.
        {Record(0, Chunk("p1-0"), 1), Record(1, Chunk("p1-1"), 1), Record(2, Chunk("p1-2"), 1)},
        {Record(6, "not an event", 2), Record(7, Chunk("p2-7"), 2)},
        {Record(2, Chunk("p0-2"), 0), Record(3, Chunk("p0-3"), 0)},
    };
    for (const Batch& b : batches) {
      ASSERT_FALSE(writer.WriteBatch(b)) << b.front().Partition << " " << b.front().Offset;
    }
    EXPECT_THAT(Chunks(), ElementsAre("p0-0", "p0-1", "p0-2", "p0-3", "p1-0", "p1-1", "p1-2",
                                      "p2-5", "p2-7"));
    EXPECT_THAT(Positions(), ElementsAre("0|4", "1|3", "2|8"));
    EXPECT_EQ(writer.ReadPosition(kTopic, 2).next, 8);
    EXPECT_THAT(Rows("SELECT partitionid, recordoffset FROM rejectedEventTable"),
                ElementsAre("2|6"));
    EXPECT_EQ(log_->Count("The record at offset 6 of topic ReportingEvents partition 2 was "
                          "rejected"),
              1)
        << log_->All();
    // The record's lines carry its own partition.
    EXPECT_GE(log_->Count("offset=\"6\" partition=\"2\""), 3) << log_->All();
    EXPECT_EQ(log_->Count("offset=\"6\" partition=\"2\""), log_->Count("offset=\"6\""))
        << log_->All();

    // Records of two partitions never share a transaction.
    const Error mixed =
        writer.WriteBatch(Batch{Record(4, Chunk("x"), 0), Record(3, Chunk("y"), 1)});
    EXPECT_THAT(mixed.text(), HasSubstr("a batch holds records of one topic partition"));
    EXPECT_FALSE(IsFenced(mixed));
    EXPECT_THAT(Positions(), ElementsAre("0|4", "1|3", "2|8"));
    EXPECT_EQ(log_->Count("level=\"warning\""), 0) << log_->All();
  }
}

// Two instances that both believe they own partition 1: the one whose expected position is
// stale gets its batch back untouched, and goes on from the stored position.
TEST_P(WriterTest, AFencedWriterDropsItsBatchAndGoesOnFromTheStoredPosition) {
  sqlDb& second = NewStore();  // another instance's
  ASSERT_FALSE(second.Init());
  log_->Clear();
  RecordWriter other(second);
  writer_->SetFencing(true);
  other.SetFencing(true);
  using Batch = std::vector<events::Message>;

  ASSERT_FALSE(writer_->WriteBatch(Batch{Record(0, Chunk("a0"), 1), Record(1, Chunk("a1"), 1)}));
  // Reads the position and finds both in.
  ASSERT_FALSE(other.WriteBatch(Batch{Record(0, Chunk("b0"), 1), Record(1, Chunk("b1"), 1)}));
  ASSERT_FALSE(writer_->WriteBatch(Batch{Record(2, Chunk("a2"), 1), Record(3, Chunk("a3"), 1)}));
  log_->Clear();

  // The other expects 2: the position has moved to 4 meanwhile.
  const Error fenced =
      other.WriteBatch(Batch{Record(2, Chunk("b2"), 1), Record(3, Chunk("b3"), 1)});
  ASSERT_TRUE(IsFenced(fenced)) << fenced.text();
  EXPECT_EQ(fenced.text(),
            "the position of topic ReportingEvents partition 1 moved to another instance's (this "
            "one expected next offset 2): the batch at offsets 2 to 3 was dropped");
  EXPECT_EQ(log_->Count("level=\"warning\""), 1) << log_->All();
  EXPECT_EQ(log_->Count("level=\"error\""), 0) << log_->All();
  EXPECT_THAT(Chunks(), ElementsAre("a0", "a1", "a2", "a3"));
  EXPECT_THAT(Positions(), ElementsAre("1|4"));

  // Handed the batch again from there, it reads the position back: 2 and 3 are in, 4 goes in.
  ASSERT_FALSE(other.WriteBatch(
      Batch{Record(2, Chunk("b2"), 1), Record(3, Chunk("b3"), 1), Record(4, Chunk("b4"), 1)}));
  EXPECT_THAT(Positions(), ElementsAre("1|5"));

  // Now the first one is behind: fenced at its next batch.
  EXPECT_TRUE(IsFenced(writer_->WriteBatch(Batch{Record(4, Chunk("a4"), 1)})));
  ASSERT_FALSE(writer_->WriteBatch(Batch{Record(4, Chunk("a4"), 1), Record(5, Chunk("a5"), 1)}));
  EXPECT_THAT(Positions(), ElementsAre("1|6"));

  // Given the partition back, the other forgets what it kept and is not fenced.
  other.ForgetPosition(kTopic, 1);
  ASSERT_FALSE(other.WriteBatch(Batch{Record(5, Chunk("b5"), 1), Record(6, Chunk("b6"), 1)}));
  EXPECT_THAT(Chunks(), ElementsAre("a0", "a1", "a2", "a3", "a5", "b4", "b6"));
  EXPECT_THAT(Positions(), ElementsAre("1|7"));
  EXPECT_THAT(Column("SELECT count(*) FROM rejectedEventTable"), ElementsAre("0"));
}

// Two instances that both find no position for a partition: the first row goes to the one that
// inserts it first; the other waits for it and is fenced, with nothing of its batch stored.
TEST_P(WriterTest, TheFirstPositionOfAPartitionGoesToOneWriter) {
  // The statements begun on the hooked connections, by text.
  std::mutex mu;
  std::condition_variable began;
  std::multiset<std::string> statements;
  sql::testing::HookedDriver hooked;
  hooked.OnStatement([&](std::string_view query) {
    std::lock_guard lock(mu);
    statements.insert(std::string(query.substr(0, query.find('('))));
    began.notify_all();
  });
  auto awaitBegun = [&](const std::string& insert, size_t n) {
    std::unique_lock lock(mu);
    return began.wait_for(lock, 30s, [&] { return statements.count(insert) >= n; });
  };
  const std::string chunkInsert = "INSERT INTO chunkEventTable ";
  const std::string positionInsert = "INSERT INTO consumerOffsetTable ";
  sqlDb& first = NewStore(&hooked);
  sqlDb& second = NewStore(&hooked);
  ASSERT_FALSE(first.Init());
  ASSERT_FALSE(second.Init());
  log_->Clear();
  RecordWriter one(first);
  RecordWriter other(second);
  one.SetFencing(true);
  other.SetFencing(true);
  using Batch = std::vector<events::Message>;

  // The first writer inserts the position row, then waits to insert a chunk id that another
  // session holds uncommitted under a unique index, with its position row uncommitted.
  ASSERT_FALSE(store_->db->Exec("CREATE UNIQUE INDEX chunkOnce ON chunkEventTable (chunkid)").err);
  sql::Began holder = store_->db->Begin();
  ASSERT_FALSE(holder.err) << holder.err.text();
  ASSERT_FALSE(holder.tx
                   ->Exec("INSERT INTO chunkEventTable (chunkid,objectid,targetname,target,"
                          "bucket,timestamp,isupload) VALUES ('a0','o','t',0,'b','',0)")
                   .err);
  const Batch batchOne{Record(0, Chunk("a0"), 3), Record(1, Chunk("a1"), 3)};
  std::future<Error> a = std::async(std::launch::async, [&] { return one.WriteBatch(batchOne); });
  // Lets the first writer go on, whatever fails, before it is waited for.
  struct Release {
    sql::Tx& tx;
    ~Release() { (void)tx.Rollback(); }
  } release{*holder.tx};
  ASSERT_TRUE(awaitBegun(chunkInsert, 1));
  // The second one also finds no row, and waits on the first one's. (On SQL Server itself its
  // locking read of the positions waits instead, then finds the row.)
  const bool lockingRead = MSSQL() && !env_.babelfish;
  const Batch batchOther{Record(0, Chunk("b0"), 3)};
  std::future<Error> b =
      std::async(std::launch::async, [&] { return other.WriteBatch(batchOther); });
  if (!lockingRead) {
    ASSERT_TRUE(awaitBegun(positionInsert, 2));
  }
  ASSERT_FALSE(holder.tx->Rollback());

  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(a.get());
  const Error fenced = b.get();
  if (!lockingRead) {
    EXPECT_TRUE(IsFenced(fenced)) << fenced.text();
    EXPECT_EQ(fenced.text(),
              "the position of topic ReportingEvents partition 3 moved to another instance's "
              "(this one expected no row): the record at offset 0 was dropped");
    EXPECT_EQ(log_->Count("level=\"warning\""), 1) << log_->All();
  }
  EXPECT_THAT(Chunks(), ElementsAre("a0", "a1"));
  EXPECT_THAT(Positions(), ElementsAre("3|2"));
  EXPECT_EQ(log_->Count("level=\"error\""), 0) << log_->All();

  // Sent back to the stored position, it goes on from there.
  ASSERT_FALSE(other.WriteBatch(Batch{Record(2, Chunk("b2"), 3)}));
  EXPECT_THAT(Chunks(), ElementsAre("a0", "a1", "b2"));
  EXPECT_THAT(Positions(), ElementsAre("3|3"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, WriterTest, testing::Dialects(), testing::DialectTestName);

TEST(CleanText, ReplacesInvalidUTF8AndCutsAtACharacterBoundary) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"plain", 100, "plain"},
      {"a\xff"
       "b",
       100,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3\xA9\xE2\x82", 100, "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut sequence
      {"\xED\xA0\x80", 100, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC0\xAF", 100, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"ab\xC3\xA9", 3, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::CleanText(c.in, c.limit), c.want);
  }
}

}  // namespace
}  // namespace stelvar::store

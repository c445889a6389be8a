// Dispatch: the rows a decoded record makes, and the lines logged about it.
#include "src/store/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "src/log/testing/log_capture.h"

namespace stelvar::store {
namespace {

using sql::DateTime;
using sql::Value;

// Text as owned text, so that values compare by kind and content.
Value Owned(const Value& v) {
  // A view does not own its characters, and Handle's decoded record and rows are locals, so text
  // is copied before they end. A view and a string also have different variant indexes, so
  // expected text is written as std::string.
  if (const auto* s = std::get_if<std::string_view>(&v)) return Value{std::string(*s)};
  return v;
}

struct Call {
  std::string op;
  std::vector<Value> values;
};

// Indexed by the number of the EventTable, so the order here must follow that enum. A table added
// without a name would leave a null pointer, from which Call::op cannot be built.
const char* const kOps[kEventTables] = {"chunk", "fileChunk", "file", "meta", "job"};

// What dispatch made of a record: its rows, table by table in insert order, each as owned
// values; and its result.
struct Made {
  std::vector<Call> calls;
  Dispatched dispatched;
};

// The 7 is the offset that the log checks look for as offset="7"; no partition is given, and those
// lines show it as 0.
events::Message Record(std::string value) {
  return events::Message{"k", std::move(value), "ReportingEvents", 7};
}

// Decodes, dispatches and logs the record as the writer does, keeping the rows made.
Made Handle(const events::Message& msg) {
  Made out;
  events::DecodeResult decoded;
  TableValues rows;
  out.dispatched = HandleRecord(msg, decoded, rows);
  for (const EventTableSpec& t : EventTables()) {
    const std::vector<Value>& values = rows[static_cast<size_t>(t.id)];
    // A table's rows lie end to end in one flat vector, so its size must be a multiple of
    // columns(), or the inner loop would read past the end. With the 9 columns of a chunk, 18
    // values would make two calls, starting at 0 and 9.
    for (size_t at = 0; at < values.size(); at += t.columns()) {
      Call c{kOps[static_cast<size_t>(t.id)], {}};
      for (size_t i = at; i < at + t.columns(); ++i) c.values.push_back(Owned(values[i]));
      out.calls.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<std::string> Ops(const Made& s) {
  std::vector<std::string> out;
  for (const Call& c : s.calls) out.push_back(c.op);
  return out;
}

// Each record makes exactly one row, checked column by column for kind as well as content: the
// right number in the wrong integer type fails.
TEST(Dispatch, ValuesTakeTheKindsOfTheirColumns) {
  struct Case {
    const char* record;
    const char* op;
    std::vector<Value> want;
  };
  const DateTime zero{};
  // Sparse records show the defaults of absent fields, full ones the limits: 4294967295 must stay
  // positive as an int64_t, and 18446744073709551615 needs a uint64_t. Booleans become int64_t 0
  // or 1. Times keep their own offset instead of moving to UTC, so 08:00:00.25-05:00 stays at hour
  // 8, with 250000000 nanoseconds and an offset of -5 * 3600 = -18000 seconds.
  const Case cases[] = {
      {R"({"chunkid":"c1","isupload":true})",
       "chunk",
       {std::string("c1"), std::string(), std::string(), int64_t{0}, std::string(), uint64_t{0},
        int64_t{0}, std::string(), int64_t{1}}},
      {R"({"chunkid":"c","objectid":"o","targetid":4294967295,"targetname":"tn","bucketname":"b",)"
       R"("size":18446744073709551615,"usecount":-3,"timestamp":"ts","isupload":false})",
       "chunk",
       {std::string("c"), std::string("o"), std::string("tn"), int64_t{4294967295},
        std::string("b"), uint64_t{18446744073709551615u}, int64_t{-3}, std::string("ts"),
        int64_t{0}}},
      {R"({"file_id":"f","tier_id":2,"target_id":3,"agentname":"a","vol_name":"v",)"
       R"("target_name":"t","bucket_name":"b","file_size":9,"file_job_id":8,"jobstarttime":"s",)"
       R"("jobendtime":"e","is_upload":false,"is_delete":true,"time_stamp":"ts"})",
       "file",
       {std::string("f"), uint64_t{8}, std::string("s"), std::string("e"), int64_t{2},
        std::string("a"), std::string("v"), std::string("t"), int64_t{3}, std::string("b"),
        uint64_t{9}, std::string("ts"), int64_t{0}, int64_t{1}}},
      {R"({"fileid":"f","parentid":"p","name":"n","meta_job_id":5,"isfile":true})",
       "meta",
       {std::string("f"), std::string("p"), std::string("n"), uint64_t{5}, int64_t{1}}},
      {R"({"ID":7})",
       "job",
       {uint64_t{7}, int64_t{0}, int64_t{0}, zero, zero, std::string(), std::string(),
        std::string(), uint64_t{0}, uint64_t{0}, zero}},
      {R"({"ID":18446744073709551615,"Instance":1,"ClTierID":2,)"
       R"("StartTime":"2025-03-01T08:00:00.25-05:00","EndTime":"2025-03-01T13:00:00Z",)"
       R"("Status":"done","ErrorDetails":"e","TriggerSource":"cron","StopSource":"x",)"
       R"("FilesMigrated":3,"DataSize":4,"LastUpdateTime":"2025-03-01T15:00:00+02:00"})",
       "job",
       {uint64_t{18446744073709551615u}, int64_t{1}, int64_t{2},
        DateTime{2025, 3, 1, 8, 0, 0, 250000000, -5 * 3600}, DateTime{2025, 3, 1, 13, 0, 0, 0, 0},
        std::string("done"), std::string("e"), std::string("cron"), uint64_t{3}, uint64_t{4},
        DateTime{2025, 3, 1, 15, 0, 0, 0, 2 * 3600}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    log::testing::LogCapture log;
    const Made store = Handle(Record(c.record));
    EXPECT_FALSE(store.dispatched.noKind);
    // The size checks are ASSERTs because the lines after them index into the vectors.
    ASSERT_EQ(store.calls.size(), 1u);
    EXPECT_EQ(store.calls[0].op, c.op);
    ASSERT_EQ(store.calls[0].values.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(store.calls[0].values[i].index(), c.want[i].index()) << "kind";
      EXPECT_TRUE(store.calls[0].values[i] == c.want[i]);
    }
    EXPECT_EQ(log.Count("level=\"error\""), 0) << log.All();
  }
}

// A record with the keys of several kinds is stored as one: chunkid beats file_id, and both fileid
// and file_id beat ID. fileid and file_id are different keys, the first marking a metadata event
// and the second a file event.
TEST(Dispatch, FirstKindInOrderWins) {
  struct Case {
    const char* record;
    std::vector<std::string> ops;
    const char* debug;
  };
  // An empty chunkids list makes no fileChunk row, just like a missing one. A job without a start
  // time is printed with year 1, the zero time.
  const Case cases[] = {
      {R"({"file_id":"f","chunkid":"c"})", {"chunk"}, "***Stelvar*** Chunk Event {ChunkID:c "},
      {R"({"ID":1,"fileid":"f"})", {"meta"}, "***Stelvar*** Metadata Event  {FileID:f "},
      {R"({"ID":1,"file_id":"f","chunkids":[]})",
       {"file"},
       "***Stelvar*** file Event {FileID:f ChunkIDs:[] "},
      {R"({"file_id":"f"})", {"file"}, "***Stelvar*** file Event {FileID:f ChunkIDs:[] "},
      {R"({"ID":1})",
       {"job"},
       "***Stelvar*** Job Event  {ID:1 Instance:0 ClTierID:0 StartTime:0001-01-01 00:00:00 +0000 "
       "UTC "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    log::testing::LogCapture log;
    const Made store = Handle(Record(c.record));
    EXPECT_EQ(Ops(store), c.ops);
    EXPECT_EQ(log.Count(c.debug), 1) << log.All();
    EXPECT_EQ(log.Count("level=\"debug\""), 1) << "only the chosen kind is shown";
  }
}

// A file event's chunk references come before its file row, in the record's order.
TEST(Dispatch, FileEventMakesItsChunkReferencesFirst) {
  log::testing::LogCapture log;
  const Made store =
      Handle(Record(R"({"file_id":"f-3","chunkids":[{"chunkid":"a","offset":0},)"
                    R"({"chunkid":"b","offset":512},{"chunkid":"c","offset":1024}]})"));
  EXPECT_EQ(Ops(store), (std::vector<std::string>{"fileChunk", "fileChunk", "fileChunk", "file"}));
  // Call 2 is the third reference: its values are the file's id, the chunk's id and the offset, so
  // c at 1024 belongs here if the record's order a, b, c was kept.
  EXPECT_TRUE(store.calls[2].values[0] == Value{std::string("f-3")});
  EXPECT_TRUE(store.calls[2].values[1] == Value{std::string("c")});
  EXPECT_TRUE(store.calls[2].values[2] == Value{int64_t{1024}});
  EXPECT_EQ(store.dispatched.kind, RecordKind::kFile);
  EXPECT_EQ(log.Count("level=\"error\""), 0) << log.All();
}

// A file event naming more chunk references than a record may hold makes no rows; its line is
// the one of a refused file row.
TEST(Dispatch, TooManyChunkReferencesMakeNoRows) {
  std::string refs;
  // The <= makes one reference more than the limit, the smallest count over it: were the limit 2,
  // i would run 0, 1, 2. No comma goes before the first, which keeps the list valid JSON.
  for (size_t i = 0; i <= kMaxChunkReferences; ++i) {
    refs += std::string(i == 0 ? "" : ",") + R"({"chunkid":"c"})";
  }
  log::testing::LogCapture log;
  const Made store = Handle(Record(R"({"file_id":"f-9","chunkids":[)" + refs + "]}"));
  EXPECT_TRUE(store.calls.empty());
  // The file_id would otherwise make this a file event, but the refusal leaves kind unset and sets
  // unstorable instead.
  EXPECT_EQ(store.dispatched.kind, std::nullopt);
  ASSERT_TRUE(store.dispatched.unstorable);
  EXPECT_EQ(log.Count("level=\"error\" msg=\"Error while saving File event : the file event f-9 "
                      "names more than the " +
                      std::to_string(kMaxChunkReferences) +
                      " chunk references a record may hold\" offset=\"7\" partition=\"0\""),
            1)
      << log.All();
  EXPECT_EQ(log.Count("***Stelvar***"), 0);
}

// The line of a row the server refused, by table: a chunk reference's names its file.
TEST(Tables, RefusedRowLines) {
  const Value fileChunk[] = {Value{std::string_view("f-3")}, Value{std::string_view("a")},
                             Value{int64_t{0}}};
  struct Case {
    EventTable table;
    std::span<const Value> row;
    const char* line;
  };
  // An empty row still has to give a line: for a chunk reference the file id is then blank, which
  // leaves two spaces before the colon.
  const Case cases[] = {
      {EventTable::kChunk, {}, "Error while saving Chunk event : refused"},
      {EventTable::kFileChunk, fileChunk,
       "Error while saving fileChunkInfo for file event f-3 : refused"},
      {EventTable::kFileChunk, {}, "Error while saving fileChunkInfo for file event  : refused"},
      {EventTable::kFile, {}, "Error while saving File event : refused"},
      {EventTable::kMetadata, {}, "Error while saving Metadata event : refused"},
      {EventTable::kJob, {}, "Error while saving Job event : refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log::testing::LogCapture log;
    // Called directly, outside a record, so the line goes from msg straight to source with no
    // offset or partition between them.
    TableOf(c.table).logRefused(c.row, base::Text("refused"));
    EXPECT_EQ(log.Count(std::string("level=\"error\" msg=\"") + c.line + "\" source=\""), 1)
        << log.All();
  }
}

TEST(Dispatch, RecordsWithoutAKind) {
  struct Case {
    const char* record;
    bool decodeError;
  };
  // The first three fail to decode; the last two decode but have no key that marks a kind,
  // chunk_id not being chunkid. All five log the line about matching no event, while the
  // unmarshalling error appears for the first three alone.
  const Case cases[] = {{"", true},
                        {"{", true},
                        {"[]", true},
                        {"{}", false},
                        {R"({"other":1,"chunk_id":"x"})", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    log::testing::LogCapture log;
    const Made store = Handle(Record(c.record));
    EXPECT_TRUE(store.dispatched.noKind);
    EXPECT_EQ(store.dispatched.kind, std::nullopt);
    EXPECT_EQ(static_cast<bool>(store.dispatched.decodeErr), c.decodeError);
    EXPECT_TRUE(store.calls.empty());
    EXPECT_EQ(log.Count("msg=\"Error while unmarshalling event data: "), c.decodeError ? 1 : 0);
    EXPECT_EQ(
        log.Count("level=\"error\" msg=\"Stelvar: Couldn't unmarshall to any of the events.\""), 1);
  }
}

TEST(Dispatch, DecodeErrorStillStoresThePresentParts) {
  log::testing::LogCapture log;
  // size is a string where a number is wanted, so it raises the error and its value, at index 5,
  // is 0. chunkid comes after it in the record and is still read, so the row is made.
  const Made store = Handle(Record(R"({"size":"10","chunkid":"c1"})"));
  EXPECT_TRUE(store.dispatched.decodeErr);
  ASSERT_EQ(Ops(store), std::vector<std::string>{"chunk"});
  EXPECT_TRUE(store.calls[0].values[0] == Value{std::string("c1")});
  EXPECT_TRUE(store.calls[0].values[5] == Value{uint64_t{0}});
  EXPECT_EQ(log.Count("level=\"error\" msg=\"Error while unmarshalling event data: "), 1);
  // The record's partition and offset follow the message.
  const std::vector<std::string> lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\" offset=\"7\" partition=\"0\" source=\""));
  // Lines after the record carry them no more.
  log.Clear();
  // The earlier lines were cleared first, so an offset= found now could only come from this one.
  log::Error("next");
  EXPECT_EQ(log.Count("offset="), 0) << log.All();
}

}  // namespace
}  // namespace stelvar::store

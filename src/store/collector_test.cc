// The dispatcher against an in-memory store.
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
  if (const auto* s = std::get_if<std::string_view>(&v)) return Value{std::string(*s)};
  return v;
}

struct Call {
  std::string op;
  std::vector<Value> values;
};

// Records every insert; the inserts listed in `fail` (by op and its 1-based call number) fail.
class MemoryStore final : public store::Store {
 public:
  std::vector<Call> calls;
  std::map<std::pair<std::string, int>, std::string> fail;
  // When set, failures are this database error instead of a plain text.
  std::optional<std::pair<std::string, long long>> failAs;

  sql::ExecResult SaveChunkEvent(std::span<const Value> a) override { return Save("chunk", a); }
  sql::ExecResult SaveFileChunkInfoEvent(std::span<const Value> a) override {
    return Save("fileChunk", a);
  }
  sql::ExecResult SaveFileEvent(std::span<const Value> a) override { return Save("file", a); }
  sql::ExecResult SaveMetadataEvent(std::span<const Value> a) override { return Save("meta", a); }
  sql::ExecResult SaveJobEvent(std::span<const Value> a) override { return Save("job", a); }

 private:
  sql::ExecResult Save(const std::string& op, std::span<const Value> a) {
    const int n = ++counts_[op];
    auto it = fail.find({op, n});
    if (it != fail.end()) {
      if (failAs) return {0, base::Platform(failAs->first, failAs->second, it->second)};
      return {0, base::Text(it->second)};
    }
    std::vector<Value> owned;
    for (const Value& v : a) owned.push_back(Owned(v));  // the views die with the call
    calls.push_back({op, std::move(owned)});
    return {1, {}};
  }
  std::map<std::string, int> counts_;
};

events::Message Record(std::string value) {
  return events::Message{"k", std::move(value), "ReportingEvents", 7};
}

std::vector<std::string> Ops(const MemoryStore& s) {
  std::vector<std::string> out;
  for (const Call& c : s.calls) out.push_back(c.op);
  return out;
}

TEST(ProcessConsumed, ValuesTakeTheKindsOfTheirColumns) {
  struct Case {
    const char* record;
    const char* op;
    std::vector<Value> want;
  };
  const DateTime zero{};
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
    MemoryStore store;
    EXPECT_FALSE(ProcessConsumedTo(store, Record(c.record)));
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

TEST(ProcessConsumed, FirstKindInOrderWins) {
  struct Case {
    const char* record;
    std::vector<std::string> ops;
    const char* debug;
  };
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
    MemoryStore store;
    EXPECT_FALSE(ProcessConsumedTo(store, Record(c.record)));
    EXPECT_EQ(Ops(store), c.ops);
    EXPECT_EQ(log.Count(c.debug), 1) << log.All();
    EXPECT_EQ(log.Count("level=\"debug\""), 1) << "only the chosen kind is shown";
  }
}

TEST(ProcessConsumed, FailedChunkReferenceIsLoggedNotReturned) {
  log::testing::LogCapture log;
  MemoryStore store;
  store.fail[{"fileChunk", 2}] = "Data too long for column 'chunkid'";
  Error err = ProcessConsumedTo(
      store, Record(R"({"file_id":"f-3","chunkids":[{"chunkid":"a","offset":0},)"
                    R"({"chunkid":"b","offset":512},{"chunkid":"c","offset":1024}]})"));
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(Ops(store), (std::vector<std::string>{"fileChunk", "fileChunk", "file"}));
  EXPECT_TRUE(store.calls[1].values[1] == Value{std::string("c")});
  EXPECT_TRUE(store.calls[1].values[2] == Value{int64_t{1024}});
  EXPECT_EQ(log.Count("level=\"error\" msg=\"Error while saving fileChunkInfo for file event f-3 : "
                      "Data too long for column 'chunkid'\" offset=\"7\" partition=\"0\""),
            1)
      << log.All();
  EXPECT_EQ(log.Count("level=\"error\""), 1);
}

TEST(ProcessConsumed, FailedRowIsLoggedAndReturned) {
  struct Case {
    const char* record;
    const char* op;
    const char* message;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {R"({"chunkid":"c"})", "chunk", "Error while saving Chunk event : refused", {}},
      {R"({"file_id":"f","chunkids":[{"chunkid":"a"}]})",
       "file",
       "Error while saving File event : refused",
       {"fileChunk"}},
      {R"({"fileid":"f"})", "meta", "Error while saving Metadata event : refused", {}},
      {R"({"ID":1})", "job", "Error while saving Job event : refused", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    log::testing::LogCapture log;
    MemoryStore store;
    store.fail[{c.op, 1}] = "refused";
    Error err = ProcessConsumedTo(store, Record(c.record));
    EXPECT_EQ(err.text(), "refused");
    EXPECT_EQ(Ops(store), c.stored);
    EXPECT_EQ(log.Count(std::string("level=\"error\" msg=\"") + c.message +
                        "\" offset=\"7\" partition=\"0\" source=\""),
              1)
        << log.All();
  }
}

// A failure of the server or the connection is returned without a line: the caller retries the
// record and reports each pause; a refusal of the record's values keeps its line.
TEST(ProcessConsumed, OnlyTheRecordsOwnFaultsAreLogged) {
  struct Case {
    const char* library;
    long long number;
    int lines;
  };
  const Case cases[] = {
      {"mysql", 2013, 0},  // lost connection
      {"mysql", 1146, 0},  // no such table
      {"mssql", 1205, 0},  // deadlock
      {"mysql", 1406, 1},  // too long
      {"mssql", 8152, 1},  // truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.library) + " " + std::to_string(c.number));
    log::testing::LogCapture log;
    MemoryStore store;
    store.failAs = {c.library, c.number};
    store.fail[{"fileChunk", 1}] = "boom";
    store.fail[{"file", 1}] = "boom";
    Error err = ProcessConsumedTo(store, Record(R"({"file_id":"f","chunkids":[{"chunkid":"a"}]})"));
    EXPECT_EQ(err.text(), "boom");
    EXPECT_EQ(log.Count("Error while saving File event : boom"), c.lines) << log.All();
    EXPECT_EQ(log.Count("Error while saving fileChunkInfo for file event f : boom"), c.lines);
  }
}

TEST(ProcessConsumed, RecordsWithoutAKind) {
  struct Case {
    const char* record;
    bool decodeError;
  };
  const Case cases[] = {{"", true},
                        {"{", true},
                        {"[]", true},
                        {"{}", false},
                        {R"({"other":1,"chunk_id":"x"})", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    log::testing::LogCapture log;
    MemoryStore store;
    Error err = ProcessConsumedTo(store, Record(c.record));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "UnknownEventType");
    EXPECT_NE(err.As<base::constError>(), nullptr);
    EXPECT_TRUE(store.calls.empty());
    EXPECT_EQ(log.Count("msg=\"Error while unmarshalling event data: "), c.decodeError ? 1 : 0);
    EXPECT_EQ(
        log.Count("level=\"error\" msg=\"Stelvar: Couldn't unmarshall to any of the events.\""), 1);
  }
}

TEST(ProcessConsumed, DecodeErrorStillStoresThePresentParts) {
  log::testing::LogCapture log;
  MemoryStore store;
  EXPECT_FALSE(ProcessConsumedTo(store, Record(R"({"size":"10","chunkid":"c1"})")));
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
  log::Error("next");
  EXPECT_EQ(log.Count("offset="), 0) << log.All();
}

}  // namespace
}  // namespace stelvar::store

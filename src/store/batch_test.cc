// The steps of the writer's transaction, and the writer's tries, over a fake SQL driver that
// records what it is asked and answers as told; both dialects' branches.
#include "src/store/batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/log/testing/log_capture.h"
#include "src/store/db.h"
#include "src/store/writer.h"

namespace stelvar::store {
namespace {

// Views of kept texts stay valid while more are kept, across blocks and for texts too large for
// one, until Clear; the blocks kept are filled again after it.
TEST(TextStore, ViewsStayValidUntilClear) {
  internal::TextStore store;
  std::vector<std::string> texts;
  for (size_t n : {0, 1, 15, 100, 16 * 1024, 16 * 1024 + 1, 200 * 1024}) {
    texts.push_back(std::string(n, static_cast<char>('a' + texts.size())));
  }
  for (int i = 0; i < 3000; ++i) texts.push_back("text " + std::to_string(i));  // past a block
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string_view> kept;
    for (const std::string& t : texts) kept.push_back(store.Keep(t));
    for (size_t i = 0; i < texts.size(); ++i) {
      ASSERT_EQ(kept[i], texts[i]) << i;
      if (!texts[i].empty()) {
        EXPECT_NE(kept[i].data(), texts[i].data());
      }
    }
    store.Clear();
  }
}

using sql::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kTopic = "ReportingEvents";

// What the fake server answers, and the calls it saw ("begin", "exec <query>", "batch <table>
// rows=<n not skipped>", "query <text>", "commit", "rollback").
struct FakeServer {
  std::vector<std::string> calls;
  bool batches = true;  // false: the driver takes no arrays
  // Answers to a statement's execution and to an array of rows; none: success.
  std::function<sql::ExecResult(std::string_view query, std::span<const Value> args)> exec;
  std::function<sql::BatchResult(std::string_view query, std::span<const Value> values,
                                 size_t columns, std::span<const uint8_t> skip)>
      batch;
  std::map<std::string, sql::Rows, std::less<>> queries;  // by text; none: no rows
  Error commit;                                           // the answer to the next COMMIT

  // The calls that touch the given table's insert.
  std::vector<std::string> CallsOf(std::string_view table) const {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      if (c.find(table) != std::string::npos) out.push_back(c);
    }
    return out;
  }
};

// The table a query inserts into, for short call texts.
std::string TableIn(std::string_view query) {
  const size_t into = query.find("INTO ");
  if (into == std::string_view::npos) return std::string(query.substr(0, 30));
  const std::string_view rest = query.substr(into + 5);
  return std::string(rest.substr(0, rest.find(' ')));
}

class FakeStmt final : public sql::ConnStmt {
 public:
  FakeStmt(FakeServer& s, std::string query) : s_(s), query_(std::move(query)) {}
  sql::ExecResult Exec(std::span<const Value> args) override {
    s_.calls.push_back("exec " + TableIn(query_));
    return s_.exec ? s_.exec(query_, args) : sql::ExecResult{1, {}};
  }
  sql::BatchResult ExecBatch(std::span<const Value> values, size_t columns,
                             std::span<const uint8_t> skip) override {
    if (!s_.batches) return {0, base::Of(sql::kBatchUnsupported)};
    const size_t rows = values.size() / columns;
    const size_t sent = rows - static_cast<size_t>(std::count(skip.begin(), skip.end(), 1));
    s_.calls.push_back("batch " + TableIn(query_) + " rows=" + std::to_string(sent));
    if (s_.batch) return s_.batch(query_, values, columns, skip);
    return {static_cast<int64_t>(sent), {}};
  }

 private:
  FakeServer& s_;
  const std::string query_;
};

class FakeConn final : public sql::Conn {
 public:
  explicit FakeConn(FakeServer& s) : s_(s) {}
  Error Ping() override { return {}; }
  sql::ExecResult Exec(std::string_view query) override {
    s_.calls.push_back("exec " + std::string(query));
    return {0, {}};
  }
  sql::Rows Query(std::string_view query) override {
    s_.calls.push_back("query " + std::string(query));
    const auto it = s_.queries.find(query);
    return it == s_.queries.end() ? sql::Rows{} : it->second;
  }
  Prepared Prepare(std::string_view query) override {
    return {std::make_unique<FakeStmt>(s_, std::string(query)), {}};
  }
  Error Begin() override {
    s_.calls.push_back("begin");
    return {};
  }
  Error Commit() override {
    s_.calls.push_back("commit");
    return std::exchange(s_.commit, Error());
  }
  Error Rollback() override {
    s_.calls.push_back("rollback");
    return {};
  }
  sql::ConnState State() const override { return sql::ConnState::kGood; }
  void Interrupt() override {}

 private:
  FakeServer& s_;
};

class FakeDriver final : public sql::Driver {
 public:
  explicit FakeDriver(FakeServer& s) : s_(s) {}
  Error Validate() const override { return {}; }
  Opened Connect(const sql::AbortSignal&) const override {
    return {std::make_unique<FakeConn>(s_), {}};
  }

 private:
  FakeServer& s_;
};

Error DataError(bool mssql) {
  return mssql ? base::Platform("mssql", 8152, "String or binary data would be truncated.")
               : base::Platform("mysql", 1406, "Data too long for column 'chunkid' at row 1");
}
Error Lost() { return base::Platform("mysql", 2013, "Lost connection to server during query"); }

events::Message Record(int64_t offset, std::string value) {
  return events::Message{"", std::move(value), kTopic, offset, kPartition};
}
std::string Chunk(const std::string& id) { return R"({"chunkid":")" + id + R"("})"; }
std::string File(int refs) {
  std::string chunks;
  for (int i = 0; i < refs; ++i) {
    chunks += std::string(i ? "," : "") + R"({"chunkid":"r)" + std::to_string(i) + R"("})";
  }
  return R"({"file_id":"f","chunkids":[)" + chunks + "]}";
}

sql::Rows Trancount(const char* n) { return sql::Rows{{sql::Row{std::string(n)}}, {}}; }

// A store on the fake driver, with the statements of the dialect prepared, and a transaction.
class StepsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server_.queries["SELECT @@TRANCOUNT"] = Trancount("1");
    store_.db = std::make_shared<sql::DB>(std::make_shared<FakeDriver>(server_));
    store_.dbType = mssql() ? DatastoreMSSQL : DatastoreMySQL;
    for (const EventTableSpec& t : EventTables()) {
      store_.insertStmts[static_cast<size_t>(t.id)] = store_.db->PrepareInsert(t.insert).stmt;
      st_.inserts[static_cast<size_t>(t.id)] = store_.insertStmts[static_cast<size_t>(t.id)].get();
    }
    auto prepare = [this](std::string query, std::unique_ptr<sql::Stmt>& into) {
      into = store_.db->Prepare(query).stmt;
      return into.get();
    };
    st_.positionSave = prepare(getPositionUpsertQuery(store_.dbType), store_.positionSaveStmt);
    st_.positionUpdate = prepare(getPositionUpdateQuery(store_.dbType), store_.positionUpdateStmt);
    st_.positionInsert = prepare(getPositionInsertQuery(store_.dbType), store_.positionInsertStmt);
    st_.rejectedInsert = prepare(getRejectedInsertQuery(store_.dbType), store_.rejectedInsertStmt);
    st_.mssql = mssql();
  }
  void TearDown() override { store_.db->Close(); }

  bool mssql() const { return GetParam(); }
  // Dispatches the records into the batch and begins a transaction.
  sql::Tx& Begin(std::vector<events::Message> msgs) {
    msgs_ = std::move(msgs);
    batch_.Reset(msgs_);
    sql::Began b = store_.db->Begin();
    EXPECT_FALSE(b.err);
    tx_ = std::move(b.tx);
    server_.calls.clear();
    return *tx_;
  }

  log::testing::LogCapture log_;
  FakeServer server_;
  sqlDb store_{Sources{}};
  internal::Statements st_;
  std::vector<events::Message> msgs_;
  internal::Batch batch_;
  std::unique_ptr<sql::Tx> tx_;
};

// The position of the batch's own topic partition among every stored one; a position that is no
// number and a failed read are errors.
TEST_P(StepsTest, ReadPositionFindsTheBatchsPartition) {
  sql::Tx& tx = Begin({Record(3, Chunk("a"))});
  auto row = [](const char* t, const char* p, const char* n) {
    return sql::Row{std::string(t), std::string(p), std::string(n)};
  };
  server_.queries[std::string(kPositionSelect)] =
      sql::Rows{{row("other", "0", "9"), row(kTopic, "1", "4"), row(kTopic, "0", "7")}, {}};
  StoredPosition p = internal::ReadPosition(tx, batch_);
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.next, 7);

  server_.queries[std::string(kPositionSelect)] = sql::Rows{{row(kTopic, "1", "4")}, {}};
  p = internal::ReadPosition(tx, batch_);
  EXPECT_FALSE(p.found);
  EXPECT_FALSE(p.err);

  server_.queries[std::string(kPositionSelect)] = sql::Rows{{row(kTopic, "0", "x")}, {}};
  EXPECT_EQ(internal::ReadPosition(tx, batch_).err.text(),
            "the stored position of topic ReportingEvents partition 0 is not a number");
  server_.queries[std::string(kPositionSelect)] = sql::Rows{{}, Lost()};
  EXPECT_EQ(internal::ReadPosition(tx, batch_).err.text(), Lost().text());
}

// Fenced, the position moves from the one expected (or its first row goes in); when another
// writer moved it, or inserted the first row, the transaction is rolled back and the batch
// given up with an error IsFenced recognises.
TEST_P(StepsTest, FenceMovesThePositionFromTheExpectedOne) {
  enum Answer { kDone, kDuplicate, kLost };
  struct Case {
    const char* name;
    int64_t position;
    int64_t affected;
    Answer answer;
    const char* statement;
    bool fenced;
    std::string error;
  };
  const Case cases[] = {
      {"first row", -1, 1, kDone, "exec consumerOffsetTable", false, "<nil>"},
      {"first row taken", -1, 0, kDuplicate, "exec consumerOffsetTable", true,
       "the position of topic ReportingEvents partition 0 moved to another instance's (this one "
       "expected no row): the batch at offsets 5 to 6 was dropped"},
      {"moved", 5, 1, kDone, "exec UPDATE consumerOffsetTable SET", false, "<nil>"},
      {"moved by another", 5, 0, kDone, "exec UPDATE consumerOffsetTable SET", true,
       "the position of topic ReportingEvents partition 0 moved to another instance's (this one "
       "expected next offset 5): the batch at offsets 5 to 6 was dropped"},
      {"failed", 5, 0, kLost, "exec UPDATE consumerOffsetTable SET", false, Lost().text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql::Tx& tx = Begin({Record(5, Chunk("a")), Record(6, Chunk("b"))});
    std::vector<Value> args;
    server_.exec = [&](std::string_view, std::span<const Value> a) {
      args.assign(a.begin(), a.end());
      const Error duplicate = mssql() ? base::Platform("mssql", 2627, "Violation of PRIMARY KEY")
                                      : base::Platform("mysql", 1062, "Duplicate entry");
      return sql::ExecResult{c.affected, c.answer == kDuplicate ? duplicate
                                         : c.answer == kLost    ? Lost()
                                                                : Error()};
    };
    const internal::Step s = internal::Fence(tx, st_, batch_, c.position);
    EXPECT_EQ(s.fenced, c.fenced);
    EXPECT_EQ(IsFenced(s.err), c.fenced);
    EXPECT_EQ(s.err.text(), c.error);
    ASSERT_FALSE(server_.calls.empty());
    EXPECT_THAT(server_.calls[0], HasSubstr(c.statement));
    EXPECT_EQ(server_.calls.back() == "rollback", c.fenced);
    // The new position is the one after the batch's last record.
    const Value next{int64_t{7}};
    EXPECT_TRUE(args.at(c.position < 0 ? 2 : 0) == next);
    if (c.position >= 0) {
      EXPECT_TRUE(args.at(4) == Value{int64_t{c.position}});
    }
  }
}

// Rows of records below the position stay out; so do rows refused before a rollback, which are
// refused again.
TEST_P(StepsTest, SkipStoredLeavesOutStoredRecordsAndCarriedRefusals) {
  Begin({Record(3, Chunk("a")), Record(4, File(2)), Record(5, Chunk("c"))});
  batch_.carried.push_back({4, 1, DataError(mssql())});  // the record's second chunk reference
  std::vector<internal::RowRefusal> refused;
  internal::SkipStored(batch_, 4, refused);
  EXPECT_THAT(batch_.skip[static_cast<size_t>(EventTable::kChunk)], ElementsAre(1, 0));
  EXPECT_THAT(batch_.skip[static_cast<size_t>(EventTable::kFileChunk)], ElementsAre(0, 1));
  EXPECT_THAT(batch_.skip[static_cast<size_t>(EventTable::kFile)], ElementsAre(0));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].table, EventTable::kFileChunk);
  EXPECT_EQ(refused[0].row, 1u);
}

// Each table's rows go in as one array, in table order; a refused row is left out (the one the
// server names, else the one found by halving) and the rest go in again.
TEST_P(StepsTest, WriteRowsLeavesOutTheRefusedRowOfAnArray) {
  struct Case {
    const char* name;
    bool names;  // the server names the refused row
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"named", true, {"batch chunkEventTable rows=4", "batch chunkEventTable rows=3"}},
      {"found by halving",
       false,
       {"batch chunkEventTable rows=4", "batch chunkEventTable rows=2",
        "batch chunkEventTable rows=1", "batch chunkEventTable rows=1",
        "batch chunkEventTable rows=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql::Tx& tx = Begin({Record(0, Chunk("a")), Record(1, Chunk("bad")), Record(2, Chunk("c")),
                         Record(3, Chunk("d")), Record(4, File(2))});
    // "bad" is refused wherever it is sent.
    server_.batch = [&](std::string_view, std::span<const Value> values, size_t columns,
                        std::span<const uint8_t> skip) -> sql::BatchResult {
      for (size_t r = 0; r < values.size() / columns; ++r) {
        if (skip.empty() || skip[r] == 0) {
          if (sql::TextOf(values[r * columns]) == "bad") {
            return {0, DataError(mssql()), c.names ? static_cast<int64_t>(r) : -1};
          }
        }
      }
      return {1, {}};
    };
    std::vector<internal::RowRefusal> refused;
    internal::SkipStored(batch_, 0, refused);
    const internal::Step s = internal::WriteRows(tx, st_, batch_, refused);
    EXPECT_FALSE(s.err) << s.err.text();
    EXPECT_EQ(server_.CallsOf("chunkEventTable"), c.calls);
    // The file event's chunk references before its file row.
    EXPECT_THAT(server_.CallsOf("file"),
                ElementsAre("batch fileChunkInfoTable rows=2", "batch fileEventTable rows=1"));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].table, EventTable::kChunk);
    EXPECT_EQ(refused[0].row, 1u);
    EXPECT_THAT(batch_.skip[0], ElementsAre(0, 1, 0, 0));
  }
}

// Where the driver takes no arrays the rows go one by one: a refused row is left out, any other
// failure ends the try.
TEST_P(StepsTest, WriteRowsOneByOneWithoutArrays) {
  server_.batches = false;
  sql::Tx& tx = Begin({Record(0, Chunk("a")), Record(1, Chunk("bad")), Record(2, Chunk("c"))});
  server_.exec = [&](std::string_view, std::span<const Value> args) -> sql::ExecResult {
    if (sql::TextOf(args[0]) == "bad") return {0, DataError(mssql())};
    return {1, {}};
  };
  std::vector<internal::RowRefusal> refused;
  internal::SkipStored(batch_, 0, refused);
  const internal::Step s = internal::WriteRows(tx, st_, batch_, refused);
  EXPECT_FALSE(s.err) << s.err.text();
  EXPECT_EQ(server_.CallsOf("chunkEventTable").size(), 3u);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].row, 1u);

  sql::Tx& again = Begin({Record(0, Chunk("a"))});
  server_.exec = [](std::string_view, std::span<const Value>) {
    return sql::ExecResult{0, Lost()};
  };
  refused.clear();
  internal::SkipStored(batch_, 0, refused);
  const internal::Step lost = internal::WriteRows(again, st_, batch_, refused);
  EXPECT_EQ(lost.err.text(), Lost().text());
  EXPECT_FALSE(lost.retryNow);
}

// SQL Server may roll the whole transaction back on a refusal: the try ends at once (retryNow)
// with the array's rows marked to go one by one, then with the refused row carried, so that the
// third try stores the rest. MySQL keeps the transaction open and is not asked.
TEST_P(StepsTest, ARefusalThatRolledTheTransactionBackIsRedoneWithoutIt) {
  const std::vector<events::Message> msgs{Record(0, Chunk("a")), Record(1, Chunk("bad")),
                                          Record(2, Chunk("c"))};
  server_.queries["SELECT @@TRANCOUNT"] = Trancount("0");
  server_.batch = [](std::string_view, std::span<const Value> values, size_t columns,
                     std::span<const uint8_t> skip) -> sql::BatchResult {
    for (size_t r = 0; r < values.size() / columns; ++r) {
      if ((skip.empty() || skip[r] == 0) && sql::TextOf(values[r * columns]) == "bad") {
        return {0, DataError(true), -1};
      }
    }
    return {1, {}};
  };
  server_.exec = [&](std::string_view, std::span<const Value> args) -> sql::ExecResult {
    if (sql::TextOf(args[0]) == "bad") return {0, DataError(true)};
    return {1, {}};
  };
  Begin(msgs);
  auto tryOnce = [&] {
    sql::Began b = store_.db->Begin();
    EXPECT_FALSE(b.err);
    server_.calls.clear();
    std::vector<internal::RowRefusal> refused;
    internal::SkipStored(batch_, 0, refused);
    const internal::Step s = internal::WriteRows(*b.tx, st_, batch_, refused);
    return std::make_pair(s, refused);
  };
  if (!mssql()) {
    auto [only, refused] = tryOnce();
    EXPECT_FALSE(only.err) << only.err.text();
    EXPECT_TRUE(server_.CallsOf("TRANCOUNT").empty());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].row, 1u);
    EXPECT_TRUE(batch_.alone.empty());
    return;
  }
  auto [first, none] = tryOnce();
  EXPECT_TRUE(first.retryNow);
  EXPECT_EQ(first.err.text(), "the server rolled the transaction back after refusing a statement");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(batch_.alone.size(), 3u);

  auto [second, refusedSecond] = tryOnce();
  EXPECT_TRUE(second.retryNow);
  EXPECT_THAT(server_.CallsOf("chunkEventTable"),
              ElementsAre("exec chunkEventTable", "exec chunkEventTable"));
  ASSERT_EQ(batch_.carried.size(), 1u);
  EXPECT_EQ(batch_.carried[0].offset, 1);

  server_.queries["SELECT @@TRANCOUNT"] = Trancount("1");
  auto [third, refusedThird] = tryOnce();
  EXPECT_FALSE(third.err) << third.err.text();
  EXPECT_THAT(server_.CallsOf("chunkEventTable"),
              ElementsAre("exec chunkEventTable", "exec chunkEventTable"));
  ASSERT_EQ(refusedThird.size(), 1u);
  EXPECT_EQ(refusedThird[0].row, 1u);
}

// A record is rejected when it is undeliverable, makes no rows or had a row refused; records
// below the position are not. A rejection refused for its values is logged and left out.
TEST_P(StepsTest, WriteRejectionsKeepsEachRejectedRecordOnce) {
  events::Message lost = Record(4, "");
  lost.Undeliverable = "Local: Bad compression";
  lost.LastOffset = 6;
  sql::Tx& tx = Begin({Record(1, "{}"), Record(2, "{}"), Record(3, Chunk("bad")), lost,
                       Record(7, Chunk("ok")), Record(8, File(kMaxChunkReferences + 1))});
  std::vector<internal::RowRefusal> refused;
  internal::SkipStored(batch_, 2, refused);
  refused.push_back({EventTable::kChunk, 0, DataError(mssql())});  // record 3's row
  std::vector<std::string> texts;
  server_.exec = [&](std::string_view, std::span<const Value> args) -> sql::ExecResult {
    texts.emplace_back(*sql::TextOf(args[3]));
    if (args[2] == Value{int64_t{8}}) return {0, DataError(mssql())};
    return {1, {}};
  };
  const internal::Rejections r = internal::WriteRejections(tx, st_, batch_, 2, refused);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.rows, 3u);
  EXPECT_EQ(texts.size(), 4u);
  EXPECT_THAT(r.texts, ElementsAre("", "UnknownEventType", DataError(mssql()).text(),
                                   "the Kafka client could not deliver offsets 4 to 6: Local: "
                                   "Bad compression",
                                   "", HasSubstr("the file event f names more than the")));
  EXPECT_EQ(log_.Count("msg=\"Error while keeping the rejected record at offset 8 of topic "
                       "ReportingEvents partition 0 in rejectedEventTable: "),
            1)
      << log_.All();

  server_.exec = [](std::string_view, std::span<const Value>) {
    return sql::ExecResult{0, Lost()};
  };
  EXPECT_EQ(internal::WriteRejections(tx, st_, batch_, 2, refused).err.text(), Lost().text());
}

// Without fencing the position is upserted to the one after the batch.
TEST_P(StepsTest, MovePositionUpsertsTheNextOffset) {
  sql::Tx& tx = Begin({Record(5, Chunk("a")), Record(6, Chunk("b"))});
  std::vector<Value> args;
  server_.exec = [&](std::string_view query, std::span<const Value> a) {
    EXPECT_EQ(query, getPositionUpsertQuery(store_.dbType));
    args.assign(a.begin(), a.end());
    return sql::ExecResult{1, {}};
  };
  EXPECT_FALSE(internal::MovePosition(tx, st_, batch_));
  ASSERT_EQ(args.size(), 4u);
  EXPECT_TRUE(args[0] == Value{std::string_view(kTopic)});
  EXPECT_TRUE(args[1] == Value{int64_t{kPartition}});
  EXPECT_TRUE(args[2] == Value{int64_t{7}});
  EXPECT_TRUE(args[3] == Value{kPositionMetadata});
}

// The writer runs the steps in order in one transaction; a COMMIT that failed is followed by
// reading the position back on a new connection before the batch is written again, and
// records already below the position are not written again.
TEST_P(StepsTest, WriterRunsTheStepsAndReadsThePositionBackAfterAFailedCommit) {
  RecordWriter writer(store_, {std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  const std::vector<events::Message> msgs{Record(5, Chunk("a")), Record(6, "{}")};
  server_.queries[std::string(kPositionSelect)] = sql::Rows{{}, {}};
  server_.commit = Lost();
  server_.calls.clear();
  ASSERT_FALSE(writer.WriteBatch(msgs)) << log_.All();
  const std::vector<std::string> once{"begin",
                                      "query " + std::string(kPositionSelect),
                                      "batch chunkEventTable rows=1",
                                      "exec rejectedEventTable",
                                      "exec " + TableIn(getPositionUpsertQuery(store_.dbType)),
                                      "commit"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(server_.calls, twice);
  EXPECT_EQ(log_.Count("Error while storing the records at offsets 5 to 6 of topic "
                       "ReportingEvents partition 0: " +
                       Lost().text()),
            1)
      << log_.All();

  // The position known from the last commit: no read; a stored record is not written again.
  server_.calls.clear();
  ASSERT_FALSE(writer.WriteBatch(std::vector<events::Message>{Record(6, "{}"), Record(7, "{}")}));
  EXPECT_EQ(server_.calls,
            (std::vector<std::string>{"begin", "exec rejectedEventTable",
                                      "exec " + TableIn(getPositionUpsertQuery(store_.dbType)),
                                      "commit"}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, StepsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "MSSQL" : "MySQL";
                         });

}  // namespace
}  // namespace stelvar::store

/*
 * Prepares a database server for each parameterised test and reads back what the stores under test
 * have written. SetUp drops the reporting database through a pool of its own, and NewStore builds
 * stores that live in stores_ until the fixture goes. The query helpers go through the given
 * store's own connection, and turn rows into strings that a test can compare directly. TearDown
 * has to cope with a SetUp that stopped halfway, since GoogleTest runs it after a skip or a failed
 * assertion too.
 */
#include "src/store/testing/server_fixture.h"

#include <fmt/format.h>

#include <future>
#include <thread>

#include "src/store/testing/sources.h"

namespace stelvar::store::testing {

void ServerTest::SetUp() {
  log_ = std::make_unique<log::testing::LogCapture>();
  env_ = sql::testing::TestServerFor(GetParam());
  // A skip reason ends the test as skipped, while the next check turns a missing prerequisite into
  // a failure.
  if (!env_.skip.empty()) GTEST_SKIP() << env_.skip;
  ASSERT_TRUE(env_.missing.empty()) << env_.missing;
  server_ = env_.Pool("");
  ASSERT_TRUE(server_);
  const std::string drop = MSSQL()
                               ? "IF DB_ID('VESKReporting') IS NOT NULL DROP DATABASE VESKReporting"
                               : "DROP DATABASE IF EXISTS VESKReporting";
  sql::ExecResult dropped = server_->Exec(drop);
  ASSERT_FALSE(dropped.err) << dropped.err.text();
}

void ServerTest::TearDown() {
  for (auto& s : stores_) {
    if (s->db) s->ShutDown();
  }
  if (server_) server_->Close();
}

void StoreTest::SetUp() {
  ServerTest::SetUp();
  // GTEST_SKIP and a failed ASSERT return only from the base SetUp, so without this check a store
  // would be built with no server.
  if (IsSkipped() || HasFatalFailure()) return;
  store_ = &NewStore();
  ASSERT_FALSE(store_->Init()) << log_->All();
  log_->Clear();
}

sqlDb& ServerTest::NewStore(const sql::testing::HookedDriver* hooked) {
  Sources sources = PlainSources(env_.addr, env_.user, env_.password);
  if (hooked != nullptr) {
    sources.WrapDriver = [hooked](std::shared_ptr<const sql::Driver> d) {
      return hooked->Wrap(std::move(d));
    };
  }
  // The vector holds pointers, so references returned earlier stay valid when it grows.
  stores_.push_back(std::make_unique<sqlDb>(std::move(sources)));
  return *stores_.back();
}

Error ServerTest::WriteWithin(RecordWriter& writer, std::span<const events::Message> msgs,
                              std::chrono::seconds limit) {
  auto done = std::async(std::launch::async, [&] { return writer.WriteBatch(msgs); });
  if (done.wait_for(limit) != std::future_status::ready) {
    // Stop makes WriteBatch return; without it the get() below could block for ever, and the
    // lambda's references must outlive the call.
    writer.Stop();
    ADD_FAILURE() << "still retrying after " << limit.count() << " s:\n" << log_->All();
  }
  return done.get();
}

std::vector<std::string> ServerTest::Rows(sqlDb& store, const std::string& query) {
  std::vector<std::string> out;
  if (!store.db) {
    ADD_FAILURE() << "the store is not initialised";
    return out;
  }
  sql::Rows r = store.db->Query(query);
  EXPECT_FALSE(r.err) << query << ": " << r.err.text();
  for (const sql::Row& row : r.rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "|";
      // A row of t, NULL and 5 becomes "t|NULL|5".
      line += row[i] ? *row[i] : "NULL";
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::string ServerTest::FirstRow(sqlDb& store, const std::string& query) {
  const std::vector<std::string> rows = Rows(store, query);
  return rows.empty() ? "no row" : rows.front();
}

std::string ServerTest::Scalar(sqlDb& store, const std::string& query) {
  if (!store.db) return "no store";
  sql::Rows r = store.db->Query(query);
  EXPECT_FALSE(r.err) << query << ": " << r.err.text();
  // An error, no row and a NULL all read as "NULL", but only the error fails the test.
  if (r.err || r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return "NULL";
  return *r.rows[0][0];
}

std::vector<std::string> ServerTest::Column(sqlDb& store, const std::string& query) {
  std::vector<std::string> out;
  if (!store.db) return out;
  sql::Rows r = store.db->Query(query);
  EXPECT_FALSE(r.err) << query << ": " << r.err.text();
  for (const auto& row : r.rows) out.push_back(row[0] ? *row[0] : "NULL");
  return out;
}

std::string ServerTest::Position(sqlDb& store) {
  return FirstRow(store,
                  "SELECT topicname, partitionid, nextoffset, metadata FROM consumerOffsetTable");
}

std::vector<std::string> ServerTest::Positions(sqlDb& store) {
  return Rows(store,
              "SELECT partitionid, nextoffset FROM consumerOffsetTable ORDER BY partitionid");
}

std::vector<std::string> ServerTest::Chunks(sqlDb& store) {
  return Column(store, "SELECT chunkid FROM chunkEventTable ORDER BY chunkid");
}

std::string ServerTest::ByteLength(const std::string& column) const {
  return (MSSQL() ? "DATALENGTH(" : "length(") + column + ")";
}

void ServerTest::AwaitLog(const std::string& text, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Running out of time is not reported here, so the caller still has to check the log.
  while (log_->Count(text) < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string HexLiteral(std::string_view bytes) {
  std::string hex = "0x";
  // The unsigned type keeps high bytes positive: 0xE9 gives "E9", where a signed char would give
  // "-17".
  for (unsigned char c : bytes) hex += fmt::format("{:02X}", c);
  return hex;
}

std::string DialectTestName(const ::testing::TestParamInfo<Dialect>& info) {
  return sql::testing::DialectName(info.param);
}

}  // namespace stelvar::store::testing

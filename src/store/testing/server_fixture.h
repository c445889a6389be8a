#pragma once

// Test helper: the fixture of the store's tests on each dialect's test server
// (sql::testing::TestServerFor). Each test starts from a server without the database
// "VESKReporting", with the log captured; the stores it makes are shut down at its end. A
// dialect without a server here skips its cases.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/events/event.h"
#include "src/log/testing/log_capture.h"
#include "src/sql/testing/test_server.h"
#include "src/store/db.h"
#include "src/store/writer.h"

namespace stelvar::store::testing {

using sql::testing::Dialect;

class ServerTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool MSSQL() const { return GetParam() == Dialect::kMSSQL; }
  DatastoreType Kind() const { return MSSQL() ? DatastoreMSSQL : DatastoreMySQL; }

  // A store on the test server's privileged login, not initialised; its connections go
  // through `hooked` when one is given (asked at Init).
  sqlDb& NewStore(const sql::testing::HookedDriver* hooked = nullptr);

  // Writes `msgs` and fails, rather than waiting for ever, when the writer is still retrying
  // after `limit` (it retries every failure that is not the record's own).
  Error WriteWithin(RecordWriter& writer, std::span<const events::Message> msgs,
                    std::chrono::seconds limit = std::chrono::seconds(30));

  // The first column of the first row of `query` in the store's database, "NULL" for a NULL.
  std::string Scalar(sqlDb& store, const std::string& query);
  // The columns of the first row of `query`, "NULL" for a NULL, joined with "|"; "no row".
  std::string FirstRow(sqlDb& store, const std::string& query);
  // Every row of `query`'s first column, "NULL" for a NULL.
  std::vector<std::string> Column(sqlDb& store, const std::string& query);
  // Every row of `query`, its columns joined with "|", "NULL" for a NULL.
  std::vector<std::string> Rows(sqlDb& store, const std::string& query);
  // The position row as "topic|partition|next offset|metadata"; "no row".
  std::string Position(sqlDb& store);
  // Every position row as "partition|next offset", in partition order.
  std::vector<std::string> Positions(sqlDb& store);
  // The chunk ids of chunkEventTable, in order.
  std::vector<std::string> Chunks(sqlDb& store);

  // The dialect's length in bytes of a binary column.
  std::string ByteLength(const std::string& column) const;
  // The number a missing table's error carries in the log (MySQL's; the T-SQL servers' differ:
  // SQL Server 208, Babelfish its catch-all).
  std::string MissingTable() const { return MSSQL() ? "" : "Error 1146"; }

  // Waits until the log holds `n` lines with `text`, for up to 30 s.
  void AwaitLog(const std::string& text, int n);

  std::unique_ptr<log::testing::LogCapture> log_;
  sql::testing::TestServer env_;
  // The server's privileged login, without a database.
  std::shared_ptr<sql::DB> server_;
  std::vector<std::unique_ptr<sqlDb>> stores_;
};

// A ServerTest whose tests start with a store initialised (store_), and the log cleared.
class StoreTest : public ServerTest {
 protected:
  void SetUp() override;

  sqlDb* store_ = nullptr;
};

// A binary literal of `bytes` in both dialects (0x...); `bytes` must not be empty.
std::string HexLiteral(std::string_view bytes);

// Both dialects, for INSTANTIATE_TEST_SUITE_P, and the instances' names ("mysql", "mssql").
inline auto Dialects() { return ::testing::Values(Dialect::kMySQL, Dialect::kMSSQL); }
std::string DialectTestName(const ::testing::TestParamInfo<Dialect>& info);

}  // namespace stelvar::store::testing

// The ingest benchmark on the T-SQL server: records/s of the same records stored three ways.
//
//   ingest_bench records WORKLOAD N | tds_ingest_bench [ROUNDS]
//
//   single   the rows the records make, one prepared INSERT execute per row, autocommit, on
//            one connection of the SQL Server driver (FreeTDS ODBC) with no pool or writer
//   multi    the same rows as multi-row INSERTs of the size that stores fastest (about 200
//            parameters a statement, sql::mssql::RowsPerInsert; STELVAR_BENCH_TDS_PARAMS=N caps a
//            statement at N parameters instead, to compare sizes), one transaction per 1,000
//            records, on the same connection: what the server takes at most
//   stelvar  the records through the service's writer (RecordWriter::WriteBatch) in batches of
//            1,000, the service's largest, with their rejections and positions
//
// The rows are made by the service's own dispatch of each record (collector.h), so that all
// three store the same rows. The tables are emptied before each measurement; within a round the
// three run one after the other in an order that turns with the round. Prints one JSON object a
// measurement. Reads STELVAR_TEST_MSSQL_ADDR/USER/PASSWORD and never prints the password.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/log/log.h"
#include "src/sql/mssql.h"
#include "src/sql/sql.h"
#include "src/store/collector.h"
#include "src/store/db.h"
#include "src/store/testing/sources.h"
#include "src/store/writer.h"

namespace {

using namespace stelvar;

constexpr size_t kBatch = 1000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "tds_ingest_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) Fail(fmt::format("{} is not set", name));
  return v;
}

// The rows of the records by table, with their texts owned.
struct Rows {
  std::array<std::vector<sql::Value>, store::kEventTables> values;
  std::array<size_t, store::kEventTables> columns{};
  // Per record, the end of its rows in each table.
  std::vector<std::array<size_t, store::kEventTables>> ends;
};

// Adds the rows of one record, with their texts owned.
void Collect(Rows& rows, const store::TableValues& made) {
  for (size_t t = 0; t < store::kEventTables; ++t) {
    rows.columns[t] = store::EventTables()[t].columns();
    for (const sql::Value& v : made[t]) {
      if (const auto s = sql::TextOf(v)) {
        rows.values[t].push_back(std::string(*s));
      } else {
        rows.values[t].push_back(v);
      }
    }
  }
}

// The insert of each table, in the order of store::EventTable.
const sql::Insert& InsertOf(size_t t) { return store::EventTables()[t].insert; }

std::unique_ptr<sql::Conn> Connect(sql::mssql::Config cfg) {
  static sql::AbortSignal never;
  sql::Driver::Opened o = sql::mssql::NewDriver(std::move(cfg))->Connect(never);
  if (o.err) Fail("connecting: " + o.err.text());
  return std::move(o.conn);
}

void Check(const Error& err, const char* what) {
  if (err) Fail(fmt::format("{}: {}", what, err.text()));
}

double Single(sql::Conn& c, const Rows& rows) {
  std::array<std::unique_ptr<sql::ConnStmt>, store::kEventTables> stmts;
  for (size_t t = 0; t < stmts.size(); ++t) {
    sql::Conn::Prepared p = c.Prepare(InsertOf(t).Text());
    Check(p.err, "preparing");
    stmts[t] = std::move(p.stmt);
  }
  const auto start = std::chrono::steady_clock::now();
  std::array<size_t, store::kEventTables> at{};
  for (const auto& end : rows.ends) {
    for (size_t t = 0; t < stmts.size(); ++t) {
      const size_t cols = rows.columns[t];
      for (; at[t] < end[t]; ++at[t]) {
        Check(stmts[t]
                  ->Exec(std::span<const sql::Value>(rows.values[t]).subspan(at[t] * cols, cols))
                  .err,
              "inserting");
      }
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// STELVAR_BENCH_TDS_PARAMS caps the parameters a multi-row INSERT (to try smaller statements).
size_t MaxParams() {
  const char* v = std::getenv("STELVAR_BENCH_TDS_PARAMS");
  return v != nullptr && std::atoi(v) > 0 ? static_cast<size_t>(std::atoi(v)) : SIZE_MAX;
}

double Multi(sql::Conn& c, const Rows& rows) {
  std::map<std::pair<size_t, size_t>, std::unique_ptr<sql::ConnStmt>> stmts;
  auto stmt = [&](size_t t, size_t n) -> sql::ConnStmt& {
    auto& s = stmts[{t, n}];
    if (!s) {
      sql::Conn::Prepared p = c.Prepare(InsertOf(t).Text(n));
      Check(p.err, "preparing");
      s = std::move(p.stmt);
    }
    return *s;
  };
  const auto start = std::chrono::steady_clock::now();
  std::array<size_t, store::kEventTables> begin{};
  for (size_t first = 0; first < rows.ends.size(); first += kBatch) {
    const auto& end = rows.ends[std::min(rows.ends.size(), first + kBatch) - 1];
    Check(c.Begin(), "beginning");
    for (size_t t = 0; t < begin.size(); ++t) {
      const size_t cols = rows.columns[t];
      if (cols == 0) continue;  // the workload has no rows for this table
      const size_t per =
          std::min(sql::mssql::RowsPerInsert(cols), std::max<size_t>(1, MaxParams() / cols));
      for (size_t r = begin[t]; r < end[t]; r += per) {
        const size_t n = std::min(per, end[t] - r);
        Check(stmt(t, n)
                  .Exec(std::span<const sql::Value>(rows.values[t]).subspan(r * cols, n * cols))
                  .err,
              "inserting");
      }
    }
    Check(c.Commit(), "committing");
    begin = end;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Stelvar(store::sqlDb& db, const std::vector<events::Message>& msgs) {
  store::RecordWriter writer(db);
  const auto start = std::chrono::steady_clock::now();
  for (size_t first = 0; first < msgs.size(); first += kBatch) {
    const size_t n = std::min(kBatch, msgs.size() - first);
    Check(writer.WriteBatch(std::span<const events::Message>(msgs).subspan(first, n)), "writing");
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  if (rounds <= 0) Fail("usage: ingest_bench records WORKLOAD N | tds_ingest_bench [ROUNDS]");
  // The service's default level: error lines only, on standard error.
  log::SetLevelSource([] { return log::LevelReading{"error", nullptr, Error()}; });
  log::ClogInit();
  const std::string addr = Env("STELVAR_TEST_MSSQL_ADDR");
  const std::string user = Env("STELVAR_TEST_MSSQL_USER");
  const std::string password = Env("STELVAR_TEST_MSSQL_PASSWORD");

  std::vector<events::Message> msgs;
  for (std::string line; std::getline(std::cin, line);) {
    msgs.push_back(events::Message{"", line, "ReportingEvents", static_cast<int64_t>(msgs.size()),
                                   store::kPartition});
  }
  if (msgs.empty()) Fail("no records on standard input");
  Rows rows;
  for (const events::Message& m : msgs) {
    events::DecodeResult decoded;
    store::TableValues made;
    if (!store::HandleRecord(m, decoded, made).kind) Fail("dispatching: a record makes no rows");
    Collect(rows, made);
    std::array<size_t, store::kEventTables> end{};
    for (size_t t = 0; t < end.size(); ++t) {
      end[t] = rows.columns[t] == 0 ? 0 : rows.values[t].size() / rows.columns[t];
    }
    rows.ends.push_back(end);
  }
  size_t total = 0;
  for (size_t n : rows.ends.back()) total += n;

  // The service's store creates the database and its tables.
  store::sqlDb db(store::testing::PlainSources(addr, user, password));
  Check(db.Init(), "setting the store up");
  sql::mssql::Config cfg;
  cfg.address = addr;
  cfg.user = user;
  cfg.password =
      std::make_shared<const base::LockedSecret>(base::LockedSecret::CopyOf(password).secret);
  cfg.database = std::string(store::kDatabaseName);
  std::unique_ptr<sql::Conn> conn = Connect(cfg);
  auto empty = [&] {
    for (const char* t :
         {"chunkEventTable", "fileChunkInfoTable", "fileEventTable", "metadataEventTable",
          "jobEventTable", "consumerOffsetTable", "rejectedEventTable"}) {
      Check(conn->Exec(fmt::format("DELETE FROM {}", t)).err, "emptying the tables");
    }
  };
  const std::array<const char*, 3> methods{"single", "multi", "stelvar"};
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < methods.size(); ++k) {
      const std::string method = methods[(k + static_cast<size_t>(round)) % methods.size()];
      empty();
      const double s = method == "single"  ? Single(*conn, rows)
                       : method == "multi" ? Multi(*conn, rows)
                                           : Stelvar(db, msgs);
      sql::Rows stored = conn->Query("SELECT count(*) FROM chunkEventTable");
      std::printf(
          "{\"round\":%d,\"method\":\"%s\",\"records\":%zu,\"rows\":%zu,\"seconds\":%.6f,"
          "\"records_per_s\":%.1f,\"chunk_rows_stored\":%s}\n",
          round + 1, method.c_str(), msgs.size(), total, s, static_cast<double>(msgs.size()) / s,
          stored.err || stored.rows.empty() ? "null" : stored.rows[0][0].value_or("null").c_str());
      std::fflush(stdout);
    }
  }
  db.ShutDown();
  return 0;
}

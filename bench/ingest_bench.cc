// The yardsticks of the ingest benchmark (scripts/bench): the rows the service's records make,
// inserted with its own INSERT texts (src/store/db.h) straight through MariaDB Connector/C, and
// the same records as JSON lines for the topic, so that every contender stores the same rows.
//
//   ingest_bench records WORKLOAD N   prints N records of the workload, one JSON text a line
//   ingest_bench single WORKLOAD N    one row per execute, autocommit: per record, the rows it
//                                     makes one after the other
//   ingest_bench bulk WORKLOAD N      the same rows as arrays of up to kBatch rows per execute
//                                     (column-wise binding), one transaction per kBatch records
//   ingest_bench schema               creates the database and the service's tables if missing
//   ingest_bench statements           prints the five INSERT texts as a JSON object
//
// WORKLOAD is "chunk", "file" (each file event names 4 chunks: 1 fileEventTable row and 4
// fileChunkInfoTable rows) or "mix" (see KindOf). `single` and `bulk` print one JSON object with
// the time of the insert loop alone (connecting and preparing are not timed; the rows are built
// before the clock starts). They read STELVAR_TEST_MYSQL_ADDR/USER/PASSWORD and never print the
// password; they do not empty the tables (the caller does between runs).
#include <fmt/format.h>
#include <mysql.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/store/db.h"

namespace {

namespace store = stelvar::store;

constexpr int kBatch = 500;
constexpr int kChunksPerFile = 4;

enum class Kind { kChunk, kFile, kMetadata, kJob };
enum class Workload { kChunk, kFile, kMix };

// The mix follows a backup job: per file, 4 chunk events, the file event and its metadata event,
// and one job progress event in place of every 50th metadata event. Per 300 records: 200 chunk,
// 50 file, 49 metadata and 1 job record, about 1.67 rows a record.
Kind KindOf(Workload w, int64_t i) {
  switch (w) {
    case Workload::kChunk:
      return Kind::kChunk;
    case Workload::kFile:
      return Kind::kFile;
    case Workload::kMix:
      break;
  }
  if (i % 300 == 299) return Kind::kJob;
  const int64_t k = i % 6;
  if (k < 4) return Kind::kChunk;
  return k == 4 ? Kind::kFile : Kind::kMetadata;
}

// In the mix, a file event names the 4 chunk events before it and a metadata event follows its
// file event; in the file workload, each file has chunks of its own.
int64_t FirstChunkOf(Workload w, int64_t i) { return w == Workload::kMix ? i - 4 : i * 4; }
int64_t FileOf(Workload w, int64_t i) { return w == Workload::kMix ? i - 1 : i; }

// The values of one record, from its workload and number alone.
std::string ChunkId(int64_t i) { return fmt::format("c-{:032x}", i); }
std::string FileId(int64_t i) { return fmt::format("f-{:032x}", i); }
constexpr std::string_view kTime = "2025-03-01T08:00:00Z";
constexpr std::string_view kJobStart = "2025-03-01T07:55:00Z";
constexpr std::string_view kJobEnd = "2025-03-01T08:05:00Z";

std::string RecordJson(Workload w, int64_t i) {
  switch (KindOf(w, i)) {
    case Kind::kChunk:
      return fmt::format(
          R"({{"chunkid":"{}","objectid":"o-{:016x}","targetid":4,"targetname":"east-target",)"
          R"("bucketname":"bucket-one","size":{},"usecount":1,"isupload":true,"timestamp":"{}"}})",
          ChunkId(i), i / 4, (1 << 20) + i % 4096, kTime);
    case Kind::kFile: {
      std::string refs;
      for (int k = 0; k < kChunksPerFile; ++k) {
        refs += fmt::format(R"({}{{"chunkid":"{}","offset":{}}})", k ? "," : "",
                            ChunkId(FirstChunkOf(w, i) + k), int64_t{k} << 20);
      }
      return fmt::format(
          R"({{"file_id":"{}","chunkids":[{}],"tier_id":1,"target_id":4,"agentname":"agent-1",)"
          R"("vol_name":"vol1","target_name":"east-target","bucket_name":"bucket-one",)"
          R"("file_size":{},"file_job_id":7,"jobstarttime":"{}","jobendtime":"{}",)"
          R"("is_upload":true,"is_delete":false,"time_stamp":"{}"}})",
          FileId(i), refs, int64_t{kChunksPerFile} << 20, kJobStart, kJobEnd, kTime);
    }
    case Kind::kMetadata:
      return fmt::format(
          R"({{"fileid":"{}","parentid":"d-{:032x}","name":"report-{}.pdf","meta_job_id":7,)"
          R"("isfile":true}})",
          FileId(FileOf(w, i)), i / 64, i);
    case Kind::kJob:
      return fmt::format(R"({{"ID":{},"Instance":1,"ClTierID":2,"StartTime":"{}","EndTime":"{}",)"
                         R"("Status":"Completed","ErrorDetails":"","TriggerSource":"schedule",)"
                         R"("FilesMigrated":{},"DataSize":{},"LastUpdateTime":"{}"}})",
                         7 + i, kJobStart, kJobEnd, i, i << 22, kJobEnd);
  }
  return {};
}

// One table's rows, column by column, in the column order of its INSERT text: texts as pointer
// and length arrays, numbers as arrays of long long, as column-wise array binding takes them.
class Columns {
 public:
  // `types` holds 'T' for a text column and 'N' for a number, per placeholder.
  Columns(std::string insert, std::string_view types) : insert_(std::move(insert)), types_(types) {
    texts_.resize(types.size());
    nums_.resize(types.size());
  }

  // Appends one row: `values` has one entry per column; numbers are given as decimal texts.
  void Add(std::initializer_list<std::string> values) {
    size_t c = 0;
    for (const std::string& v : values) {
      if (types_[c] == 'T') {
        texts_[c].push_back(v);
      } else {
        nums_[c].push_back(std::stoll(v));
      }
      ++c;
    }
    ++rows_;
  }

  // Fixes the pointer arrays; no Add afterwards.
  void Seal() {
    ptrs_.resize(types_.size());
    lens_.resize(types_.size());
    for (size_t c = 0; c < types_.size(); ++c) {
      for (const std::string& s : texts_[c]) {
        ptrs_[c].push_back(s.data());
        lens_[c].push_back(s.size());
      }
    }
  }

  // Binds rows [first, first + count) column-wise (count 1 binds a single row the plain way).
  bool Bind(MYSQL_STMT* stmt, size_t first, unsigned count) {
    binds_.assign(types_.size(), MYSQL_BIND{});
    for (size_t c = 0; c < types_.size(); ++c) {
      MYSQL_BIND& b = binds_[c];
      if (types_[c] == 'T') {
        b.buffer_type = MYSQL_TYPE_STRING;
        if (count == 1) {
          b.buffer = const_cast<char*>(ptrs_[c][first]);
          b.buffer_length = lens_[c][first];
        } else {
          b.buffer = const_cast<const char**>(&ptrs_[c][first]);
        }
        b.length = &lens_[c][first];
      } else {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &nums_[c][first];
      }
    }
    unsigned size = count == 1 ? 0 : count;
    return mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size) == 0 &&
           mysql_stmt_bind_param(stmt, binds_.data()) == 0;
  }

  std::string_view insert() const { return insert_; }
  size_t rows() const { return rows_; }

 private:
  const std::string insert_;
  const std::string_view types_;
  size_t rows_ = 0;
  std::vector<std::vector<std::string>> texts_;
  std::vector<std::vector<long long>> nums_;
  std::vector<std::vector<const char*>> ptrs_;
  std::vector<std::vector<unsigned long>> lens_;
  std::vector<MYSQL_BIND> binds_;
};

// The rows of N records in five tables, and for each record where its rows end in each table.
struct Rows {
  enum { kChunkT, kFileChunkT, kFileT, kMetaT, kJobT, kTables };
  std::array<Columns, kTables> tables{
      Columns(store::TableOf(store::EventTable::kChunk).insert.Text(), "TTTNTNNTN"),
      Columns(store::TableOf(store::EventTable::kFileChunk).insert.Text(), "TTN"),
      Columns(store::TableOf(store::EventTable::kFile).insert.Text(), "TNTTNTTTNTNTNN"),
      Columns(store::TableOf(store::EventTable::kMetadata).insert.Text(), "TTTNN"),
      Columns(store::TableOf(store::EventTable::kJob).insert.Text(), "NNNTTTTTNNT")};
  std::vector<std::array<uint32_t, kTables>> ends;  // per record
};

std::string N(int64_t v) { return std::to_string(v); }

std::unique_ptr<Rows> MakeRows(Workload w, int64_t n) {
  auto rows = std::make_unique<Rows>();
  auto& t = rows->tables;
  for (int64_t i = 0; i < n; ++i) {
    switch (KindOf(w, i)) {
      case Kind::kChunk:
        t[Rows::kChunkT].Add({ChunkId(i), fmt::format("o-{:016x}", i / 4), "east-target", "4",
                              "bucket-one", N((1 << 20) + i % 4096), "1", std::string(kTime), "1"});
        break;
      case Kind::kFile:
        for (int k = 0; k < kChunksPerFile; ++k) {
          t[Rows::kFileChunkT].Add(
              {FileId(i), ChunkId(i * kChunksPerFile + k), N(int64_t{k} << 20)});
        }
        t[Rows::kFileT].Add({FileId(i), "7", std::string(kJobStart), std::string(kJobEnd), "1",
                             "agent-1", "vol1", "east-target", "4", "bucket-one",
                             N(int64_t{kChunksPerFile} << 20), std::string(kTime), "1", "0"});
        break;
      case Kind::kMetadata:
        t[Rows::kMetaT].Add({FileId(i), fmt::format("d-{:032x}", i / 64),
                             fmt::format("report-{}.pdf", i), "7", "1"});
        break;
      case Kind::kJob:
        t[Rows::kJobT].Add({N(7 + i), "1", "2", std::string(kJobStart), std::string(kJobEnd),
                            "Completed", "", "schedule", N(i), N(i << 22), std::string(kJobEnd)});
        break;
    }
    std::array<uint32_t, Rows::kTables> end{};
    for (int k = 0; k < Rows::kTables; ++k) end[k] = static_cast<uint32_t>(t[k].rows());
    rows->ends.push_back(end);
  }
  for (Columns& c : t) c.Seal();
  return rows;
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using Conn = std::unique_ptr<MYSQL, MysqlCloser>;
using Stmt = std::unique_ptr<MYSQL_STMT, StmtCloser>;

[[noreturn]] void Fail(std::string_view what) {
  std::fprintf(stderr, "ingest_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Connects over TCP to the server of STELVAR_TEST_MYSQL_*, in database `db` (empty: none).
Conn Connect(const char* db) {
  const std::string addr = Env("STELVAR_TEST_MYSQL_ADDR");
  const std::string user = Env("STELVAR_TEST_MYSQL_USER");
  const std::string password = Env("STELVAR_TEST_MYSQL_PASSWORD");
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || user.empty() || password.empty()) {
    Fail(
        "set STELVAR_TEST_MYSQL_ADDR/USER/PASSWORD (the output of scripts/services/mariadb start)");
  }
  Conn m(mysql_init(nullptr));
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const std::string host = addr.substr(0, colon);
  const unsigned port = static_cast<unsigned>(std::stoul(addr.substr(colon + 1)));
  if (!mysql_real_connect(m.get(), host.c_str(), user.c_str(), password.c_str(), db, port, nullptr,
                          0)) {
    Fail(fmt::format("connecting to {}: {}", addr, mysql_error(m.get())));
  }
  return m;
}

void Query(MYSQL* m, const std::string& q) {
  if (mysql_real_query(m, q.data(), q.size()) != 0) Fail(mysql_error(m));
}

void Schema() {
  Conn m = Connect(nullptr);
  Query(m.get(), store::getCreateDBQuery(store::DatastoreMySQL, store::kDatabaseName));
  Query(m.get(), fmt::format("USE {}", store::kDatabaseName));
  for (auto make : {store::getChunkEventTableQuery, store::getFileChunkEventTableQuery,
                    store::getFileEventTableQuery, store::getMetadataEventTableQuery,
                    store::getJobEventTableQuery, store::getConsumerOffsetTableQuery,
                    store::getRejectedEventTableQuery}) {
    Query(m.get(), make(store::DatastoreMySQL));
  }
}

std::array<Stmt, Rows::kTables> Prepare(MYSQL* m, Rows& rows) {
  std::array<Stmt, Rows::kTables> stmts;
  for (int k = 0; k < Rows::kTables; ++k) {
    stmts[k].reset(mysql_stmt_init(m));
    const std::string_view q = rows.tables[k].insert();
    if (mysql_stmt_prepare(stmts[k].get(), q.data(), q.size()) != 0) {
      Fail(mysql_stmt_error(stmts[k].get()));
    }
  }
  return stmts;
}

void Execute(MYSQL_STMT* stmt, Columns& table, size_t first, unsigned count) {
  if (!table.Bind(stmt, first, count) || mysql_stmt_execute(stmt) != 0) {
    Fail(mysql_stmt_error(stmt));
  }
}

// Per record, its rows one by one (in the service's order: a file's chunk references first).
void SingleLoop(MYSQL*, Rows& rows, std::array<Stmt, Rows::kTables>& stmts) {
  std::array<uint32_t, Rows::kTables> begin{};
  for (const auto& end : rows.ends) {
    for (int k = 0; k < Rows::kTables; ++k) {
      for (uint32_t r = begin[k]; r < end[k]; ++r) Execute(stmts[k].get(), rows.tables[k], r, 1);
    }
    begin = end;
  }
}

// Per kBatch records, each table's rows in arrays of up to kBatch rows, in one transaction.
void BulkLoop(MYSQL* m, Rows& rows, std::array<Stmt, Rows::kTables>& stmts) {
  if (mysql_autocommit(m, 0) != 0) Fail(mysql_error(m));
  std::array<uint32_t, Rows::kTables> begin{};
  for (size_t first = 0; first < rows.ends.size(); first += kBatch) {
    const auto& end = rows.ends[std::min(rows.ends.size(), first + kBatch) - 1];
    for (int k = 0; k < Rows::kTables; ++k) {
      for (uint32_t r = begin[k]; r < end[k]; r += kBatch) {
        Execute(stmts[k].get(), rows.tables[k], r, std::min<uint32_t>(kBatch, end[k] - r));
      }
    }
    if (mysql_commit(m) != 0) Fail(mysql_error(m));
    begin = end;
  }
}

int Insert(std::string_view loop, std::string_view workloadName, Workload w, int64_t n) {
  std::unique_ptr<Rows> rows = MakeRows(w, n);
  size_t total = 0;
  for (const Columns& c : rows->tables) total += c.rows();
  Conn m = Connect(std::string(store::kDatabaseName).c_str());
  std::array<Stmt, Rows::kTables> stmts = Prepare(m.get(), *rows);
  const auto start = std::chrono::steady_clock::now();
  if (loop == "single") {
    SingleLoop(m.get(), *rows, stmts);
  } else {
    BulkLoop(m.get(), *rows, stmts);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "{\"loop\":\"%.*s\",\"workload\":\"%.*s\",\"records\":%lld,\"rows\":%zu,"
      "\"seconds\":%.6f,\"records_per_s\":%.1f}\n",
      static_cast<int>(loop.size()), loop.data(), static_cast<int>(workloadName.size()),
      workloadName.data(), static_cast<long long>(n), total, seconds, n / seconds);
  return 0;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int Usage() {
  std::fprintf(stderr,
               "usage: ingest_bench records|single|bulk chunk|file|mix N\n"
               "       ingest_bench schema|statements\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "schema" && argc == 2) {
    Schema();
    return 0;
  }
  if (cmd == "statements" && argc == 2) {
    std::printf("{\"chunk\":%s,\"filechunk\":%s,\"file\":%s,\"metadata\":%s,\"job\":%s}\n",
                JsonString(store::TableOf(store::EventTable::kChunk).insert.Text()).c_str(),
                JsonString(store::TableOf(store::EventTable::kFileChunk).insert.Text()).c_str(),
                JsonString(store::TableOf(store::EventTable::kFile).insert.Text()).c_str(),
                JsonString(store::TableOf(store::EventTable::kMetadata).insert.Text()).c_str(),
                JsonString(store::TableOf(store::EventTable::kJob).insert.Text()).c_str());
    return 0;
  }
  if (argc != 4) return Usage();
  const std::string_view name = argv[2];
  Workload w;
  if (name == "chunk") {
    w = Workload::kChunk;
  } else if (name == "file") {
    w = Workload::kFile;
  } else if (name == "mix") {
    w = Workload::kMix;
  } else {
    return Usage();
  }
  const int64_t n = std::atoll(argv[3]);
  if (n <= 0) return Usage();
  if (cmd == "records") {
    std::string line;
    for (int64_t i = 0; i < n; ++i) {
      line = RecordJson(w, i);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (cmd == "single" || cmd == "bulk") return Insert(cmd, name, w, n);
  return Usage();
}

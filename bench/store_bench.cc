// One chunk insert at a time through the store's prepared statement and the SQL layer against a raw
// Connector/C prepared-insert loop on the same server, in the same run; prints the throughput ratio
// (layer / raw; the target is at least 0.97). Reads STELVAR_TEST_MYSQL_ADDR/USER/PASSWORD (the test
// server of scripts/services/mariadb); it drops and recreates the database "VESKReporting" there.
//
// The raw loop is the yardstick, so this program speaks Connector/C directly.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "src/base/locked_secret.h"
#include "src/log/log.h"
#include "src/sql/mysql.h"
#include "src/store/db.h"

namespace {

using stelvar::sql::Value;

struct Target {
  std::string addr, user, password, host;
  unsigned port = 0;
};

Target& Server() {
  static Target t = [] {
    Target t;
    auto env = [](const char* n) {
      const char* v = std::getenv(n);
      return std::string(v ? v : "");
    };
    t.addr = env("STELVAR_TEST_MYSQL_ADDR");
    t.user = env("STELVAR_TEST_MYSQL_USER");
    t.password = env("STELVAR_TEST_MYSQL_PASSWORD");
    const auto colon = t.addr.rfind(':');
    if (colon != std::string::npos) {
      t.host = t.addr.substr(0, colon);
      t.port = static_cast<unsigned>(std::stoul(t.addr.substr(colon + 1)));
    }
    return t;
  }();
  return t;
}

stelvar::store::sqlDb& Store() {
  static stelvar::store::sqlDb* store = [] {
    const Target& t = Server();
    stelvar::store::Sources s;
    s.GetDBCreds = [t] {
      return stelvar::store::DBCreds{
          t.addr, t.user, stelvar::base::LockedSecret::CopyOf(t.password).secret, {}};
    };
    s.GetDBSecureInfo = [] { return stelvar::store::DBSecureInfo{"no", "", "", "", {}}; };
    s.GetDBConnParam = [] { return stelvar::store::DBConnParam{"", {}}; };
    s.GetMinVersion = [](std::string_view) { return uint16_t{771}; };
    s.GetMaxVersion = [](std::string_view) { return uint16_t{772}; };
    auto* db = std::make_unique<stelvar::store::sqlDb>(s).release();  // lives until exit
    if (stelvar::Error err = db->Init()) {
      std::fprintf(stderr, "store_bench: the store did not start: %s\n", err.text().c_str());
      std::exit(1);
    }
    return db;
  }();
  return *store;
}

void Truncate() {
  if (stelvar::Error err = Store().db->Exec("TRUNCATE TABLE chunkEventTable").err) {
    std::fprintf(stderr, "store_bench: %s\n", err.text().c_str());
    std::exit(1);
  }
}

// The fields of one chunk event, as the dispatcher has them (it passes texts as views).
struct Chunk {
  std::string id = "c-0123456789abcdef0123456789abcdef";
  std::string object = "o-0123456789abcdef";
  std::string target = "east-target";
  uint32_t targetId = 4;
  std::string bucket = "bucket-one";
  uint64_t size = 1 << 20;
  int64_t usecount = 1;
  std::string timestamp = "2025-03-01T08:00:00Z";
  bool upload = true;
};

// The fields of one chunk event as the store's insert takes them.
std::array<Value, 9> ChunkValues(const Chunk& c) {
  return {std::string_view(c.id),
          std::string_view(c.object),
          std::string_view(c.target),
          Value{static_cast<int64_t>(c.targetId)},
          std::string_view(c.bucket),
          Value{c.size},
          Value{c.usecount},
          std::string_view(c.timestamp),
          Value{int64_t{c.upload ? 1 : 0}}};
}

// Connects `m` (from mysql_init) over TCP to "VESKReporting" on the test server.
bool RawConnect(MYSQL* m) {
  const Target& t = Server();
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  return mysql_real_connect(m, t.host.c_str(), t.user.c_str(), t.password.c_str(), "VESKReporting",
                            t.port, nullptr, 0) != nullptr;
}

// One raw insert of `c` through the prepared chunk insert, bound afresh per row as a loop taking
// each event's fields would.
bool RawInsertChunk(MYSQL_STMT* stmt, const Chunk& c) {
  MYSQL_BIND b[9];
  std::memset(b, 0, sizeof b);
  unsigned long len[9];
  const std::string* texts[9] = {&c.id,   &c.object, &c.target,    nullptr, &c.bucket,
                                 nullptr, nullptr,   &c.timestamp, nullptr};
  for (int i = 0; i < 9; ++i) {
    if (!texts[i]) continue;
    b[i].buffer_type = MYSQL_TYPE_STRING;
    b[i].buffer = const_cast<char*>(texts[i]->data());
    b[i].buffer_length = len[i] = texts[i]->size();
    b[i].length = &len[i];
  }
  long long target = c.targetId, usecount = c.usecount, upload = c.upload ? 1 : 0;
  unsigned long long size = c.size;
  b[3].buffer_type = MYSQL_TYPE_LONGLONG;
  b[3].buffer = &target;
  b[5].buffer_type = MYSQL_TYPE_LONGLONG;
  b[5].buffer = &size;
  b[5].is_unsigned = 1;
  b[6].buffer_type = MYSQL_TYPE_LONGLONG;
  b[6].buffer = &usecount;
  b[8].buffer_type = MYSQL_TYPE_LONGLONG;
  b[8].buffer = &upload;
  return mysql_stmt_bind_param(stmt, b) == 0 && mysql_stmt_execute(stmt) == 0;
}

// Keeps its name, under which docs/benchmarks holds its figures.
void BM_StoreSaveChunkEvent(benchmark::State& state) {
  Store();
  Truncate();
  const Chunk c;
  for (auto _ : state) {
    stelvar::sql::ExecResult r = Store().insertStmts[0]->Exec(ChunkValues(c));
    if (r.err) {
      state.SkipWithError(r.err.text().c_str());
      break;
    }
  }
}

void BM_RawPreparedInsert(benchmark::State& state) {
  Store();
  Truncate();
  MYSQL* m = mysql_init(nullptr);
  if (!RawConnect(m)) {
    state.SkipWithError(mysql_error(m));
    mysql_close(m);
    return;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(m);
  const std::string q = stelvar::store::TableOf(stelvar::store::EventTable::kChunk).insert.Text();
  if (mysql_stmt_prepare(stmt, q.data(), q.size()) != 0) {
    state.SkipWithError(mysql_stmt_error(stmt));
    mysql_stmt_close(stmt);
    mysql_close(m);
    return;
  }
  const Chunk c;
  for (auto _ : state) {
    if (!RawInsertChunk(stmt, c)) {
      state.SkipWithError(mysql_stmt_error(stmt));
      break;
    }
  }
  mysql_stmt_close(stmt);
  mysql_close(m);
}

BENCHMARK(BM_StoreSaveChunkEvent)->MinTime(1.0)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_RawPreparedInsert)->MinTime(1.0)->Repetitions(5)->UseRealTime();

// The paired measurement: rounds of a block of store inserts and a block of raw inserts (in
// alternating order), each round giving the ratio of the two blocks' times; the median of the
// rounds is robust against load that other processes put on the machine meanwhile.
double PairedRatio(int rounds, int block) {
  MYSQL* m = mysql_init(nullptr);
  if (!RawConnect(m)) {
    std::fprintf(stderr, "store_bench: %s\n", mysql_error(m));
    mysql_close(m);
    return 0;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(m);
  const std::string q = stelvar::store::TableOf(stelvar::store::EventTable::kChunk).insert.Text();
  mysql_stmt_prepare(stmt, q.data(), q.size());
  const Chunk c;
  auto raw = [&] { return RawInsertChunk(stmt, c); };
  auto layer = [&] { return !Store().insertStmts[0]->Exec(ChunkValues(c)).err; };
  using Clock = std::chrono::steady_clock;
  auto timeBlock = [&](auto&& insert) {
    const auto start = Clock::now();
    for (int i = 0; i < block; ++i) {
      if (!insert()) return -1.0;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double tl, tr;
    if (r % 2 == 0) {
      tl = timeBlock(layer);
      tr = timeBlock(raw);
    } else {
      tr = timeBlock(raw);
      tl = timeBlock(layer);
    }
    if (tl <= 0 || tr <= 0) {
      std::fprintf(stderr, "store_bench: an insert failed\n");
      break;
    }
    ratios.push_back(tr / tl);
  }
  mysql_stmt_close(stmt);
  mysql_close(m);
  if (ratios.empty()) return 0;
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// Keeps the medians of the two benchmarks to print their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Median(const std::string& name) const {
    auto it = medians_.find(name);
    return it == medians_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  const Target& t = Server();
  if (t.addr.empty() || t.user.empty() || t.password.empty() || t.port == 0) {
    std::fprintf(stderr,
                 "store_bench: set STELVAR_TEST_MYSQL_ADDR/USER/PASSWORD (source the output of "
                 "scripts/services/mariadb start)\n");
    return 1;
  }
  // The store logs its start-up at debug; keep the benchmark's output to its table.
  stelvar::log::SetOutput([](std::string_view) { return stelvar::Error(); });

  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  {
    stelvar::sql::mysql::Config cfg;
    cfg.addr = t.addr;
    cfg.user = t.user;
    cfg.password = std::make_shared<const stelvar::base::LockedSecret>(
        stelvar::base::LockedSecret::CopyOf(t.password).secret);
    auto drop = stelvar::sql::Open(stelvar::sql::mysql::NewDriver(cfg));
    if (!drop.err) (void)drop.db->Exec("DROP DATABASE IF EXISTS VESKReporting");
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double layer = reporter.Median("BM_StoreSaveChunkEvent");
  const double raw = reporter.Median("BM_RawPreparedInsert");
  if (layer > 0 && raw > 0) {
    std::printf("\nmedian rows/s through the store: %.0f, raw Connector/C: %.0f, ratio %.3f\n",
                1e9 / layer, 1e9 / raw, raw / layer);
  }
  Truncate();
  const double paired = PairedRatio(101, 200);
  std::printf(
      "paired ratio (store / raw throughput, median of 101 rounds of 200 rows each): %.3f "
      "(target >= 0.97)\n",
      paired);
  return paired > 0 ? 0 : 1;
}

// Decoding cost per record: the full decode into an Event (the single pass that checks the grammar,
// looks keys up, converts fields and fills strings and lists) beside simdjson's DOM parse of the
// same bytes, a bare parse that fills no record. The target is the full decode within twice the
// bare parse. BM_Paired gives that ratio directly: it alternates blocks of both on the same
// record, so that a load change on a shared machine hits both sides alike.

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/events/decode.h"
#include "src/events/json_scanner.h"

namespace {

const std::string kChunk =
    R"({"chunkid":"3f2a9c1e7b5d4e8fa0b1c2d3e4f5a6b7c8d9e0f1",)"
    R"("objectid":"obj-7f3e2a1b-9c8d-4e5f-a6b7-c8d9e0f1a2b3",)"
    R"("targetid":3,"targetname":"s3-east-primary","bucketname":"tier-archive-01","size":4194304,)"
    R"("usecount":1,"isupload":true,"timestamp":"2025-03-01T08:00:00.123456Z"})";

const std::string kFile =
    R"({"file_id":"vol1:/projects/2025/reports/q1/summary-final.pdf","chunkids":[)"
    R"({"chunkid":"3f2a9c1e7b5d4e8fa0b1c2d3e4f5a6b7c8d9e0f1","offset":0},)"
    R"({"chunkid":"8b1d6e2f4a9c3e7d5b0a1f2e3d4c5b6a7f8e9d0c","offset":4194304},)"
    R"({"chunkid":"c4e8a2f6b0d3e7a1c5f9b2d6e0a4c8f1b5d9e3a7","offset":8388608},)"
    R"({"chunkid":"e1f2a3b4c5d6e7f8a9b0c1d2e3f4a5b6c7d8e9f0","offset":12582912}],)"
    R"("tier_id":2,"target_id":3,"agentname":"agent-node-04","vol_name":"vol1",)"
    R"("target_name":"s3-east-primary","bucket_name":"tier-archive-01","file_size":16777216,)"
    R"("file_job_id":884213,"jobstarttime":"2025-03-01T08:00:00Z",)"
    R"("jobendtime":"2025-03-01T08:05:12Z",)"
    R"("is_upload":true,"is_delete":false,"time_stamp":"2025-03-01T08:05:12.5Z"})";

const std::string kJob =
    R"({"ID":884213,"Instance":1,"ClTierID":2,"StartTime":"2025-03-01T08:00:00.25-05:00",)"
    R"("EndTime":"2025-03-01T13:00:00Z","Status":"Completed","ErrorDetails":"",)"
    R"("TriggerSource":"Scheduler","StopSource":"","FilesMigrated":1532,"DataSize":8589934592,)"
    R"("FilesDeleted":0,"DataSizeDeleted":0,"LastUpdateTime":"2025-03-01T13:00:00Z",)"
    R"("EstimatedSpace":0,"EstimateForRecall":0,"PolicyID":7})";

const std::string& Record(int which) {
  switch (which) {
    case 0:
      return kChunk;
    case 1:
      return kFile;
    default:
      return kJob;
  }
}

const char* Name(int which) {
  static const char* const kNames[] = {"chunk", "file", "job"};
  return kNames[which];
}

void BM_Decode(benchmark::State& state) {
  const std::string& rec = Record(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    stelvar::events::DecodeResult r = stelvar::events::Decode(rec);
    if (r.err) state.SkipWithError(r.err.text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(Name(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.size()));
}

// The grammar check alone: the steps of the single pass without anything applied, the share of
// BM_Decode that guarantees nothing is taken from a broken text.
void BM_CheckOnly(benchmark::State& state) {
  const std::string& rec = Record(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const char* p = rec.data();
    const char* bad = stelvar::events::json::detail::CheckValue(p, rec.data() + rec.size(), 0);
    if (bad) state.SkipWithError(bad);
    benchmark::DoNotOptimize(p);
  }
  state.SetLabel(Name(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.size()));
}

void BM_SimdjsonDom(benchmark::State& state) {
  const std::string& rec = Record(static_cast<int>(state.range(0)));
  const simdjson::padded_string padded(rec);
  simdjson::dom::parser parser;  // reused, as a consumer would
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetLabel(Name(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.size()));
}

double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Rounds of a block of decodes and a block of simdjson parses of the same record, in alternating
// order, timed in thread CPU time; a round counts as kBlock iterations, so the time per iteration
// is one decode plus one parse. Reports the median over the rounds of the per-record times and
// of the ratio decode / simdjson.
void BM_Paired(benchmark::State& state) {
  constexpr int kBlock = 100;
  const std::string& rec = Record(static_cast<int>(state.range(0)));
  const simdjson::padded_string padded(rec);
  simdjson::dom::parser parser;
  auto decode = [&] {
    const double start = ThreadSeconds();
    for (int i = 0; i < kBlock; ++i) {
      stelvar::events::DecodeResult r = stelvar::events::Decode(rec);
      benchmark::DoNotOptimize(r);
    }
    return ThreadSeconds() - start;
  };
  auto bare = [&] {
    const double start = ThreadSeconds();
    for (int i = 0; i < kBlock; ++i) {
      simdjson::dom::element doc;
      auto err = parser.parse(padded).get(doc);
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(doc);
    }
    return ThreadSeconds() - start;
  };
  std::vector<double> ratios, decode_ns, bare_ns;
  bool decode_first = true;
  while (state.KeepRunningBatch(kBlock)) {
    double d, b;
    if (decode_first) {
      d = decode();
      b = bare();
    } else {
      b = bare();
      d = decode();
    }
    decode_first = !decode_first;
    if (b <= 0) continue;
    ratios.push_back(d / b);
    decode_ns.push_back(d * 1e9 / kBlock);
    bare_ns.push_back(b * 1e9 / kBlock);
  }
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  state.counters["decode_ns"] = median(decode_ns);
  state.counters["simdjson_ns"] = median(bare_ns);
  state.counters["ratio"] = median(ratios);
  state.SetLabel(Name(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_Decode)->DenseRange(0, 2);
BENCHMARK(BM_CheckOnly)->DenseRange(0, 2);
BENCHMARK(BM_SimdjsonDom)->DenseRange(0, 2);
BENCHMARK(BM_Paired)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();

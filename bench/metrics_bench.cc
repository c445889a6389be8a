// What counting costs on the consumption thread and what a scrape costs: one counter increment
// and one histogram observation (the writer makes a handful of each per batch, none per row),
// the same from two threads at once (the consumption thread and the offset committer), and the
// whole /metrics page with the process figures.

#include <benchmark/benchmark.h>

#include <string>

#include "src/metrics/metrics.h"

namespace {

void BM_CounterAdd(benchmark::State& state) {
  const stelvar::metrics::Counter& c = stelvar::metrics::Get().recordsConsumed;
  for (auto _ : state) c.Add();
}
BENCHMARK(BM_CounterAdd);
BENCHMARK(BM_CounterAdd)->Threads(2);

void BM_HistogramObserve(benchmark::State& state) {
  const stelvar::metrics::Histogram& h = stelvar::metrics::Get().transactionSeconds;
  double v = 0.0005;
  for (auto _ : state) {
    h.Observe(v);
    v = v < 20 ? v * 1.5 : 0.0005;
  }
}
BENCHMARK(BM_HistogramObserve);

void BM_Page(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = stelvar::metrics::Page();
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Page)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

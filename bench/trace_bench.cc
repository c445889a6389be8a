// The cost of a span: while no trace is taken it must be indistinguishable from the empty loop
// (one relaxed load); while a trace is taken it is one lock and one append.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "src/base/trace.h"

namespace {

using stelvar::base::Span;

void BM_EmptyLoop(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EmptyLoop);

void BM_SpanNoTrace(benchmark::State& state) {
  for (auto _ : state) {
    Span span("bench span");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SpanNoTrace);
BENCHMARK(BM_SpanNoTrace)->Threads(2);

// Recording, with a cap high enough that every span of the run is kept until the cap is hit;
// after that a span is counted as dropped, which costs the same lock.
void BM_SpanWhileTracing(benchmark::State& state) {
  std::stop_source stop;
  std::future<stelvar::base::TraceResult> trace;
  if (state.thread_index() == 0) {
    trace = std::async(std::launch::async, [&] {
      return stelvar::base::Collect(std::chrono::hours(1), stop.get_token());
    });
  }
  while (!stelvar::base::Tracing()) std::this_thread::yield();
  for (auto _ : state) {
    Span span("bench span");
    benchmark::ClobberMemory();
  }
  if (state.thread_index() == 0) {
    stop.request_stop();
    state.counters["trace_bytes"] = static_cast<double>(trace.get().json.size());
  }
}
BENCHMARK(BM_SpanWhileTracing);

}  // namespace

BENCHMARK_MAIN();

// The cost of the log gate. At level error a Debug/Debugf call must stop at the gate (two relaxed
// loads, no formatting, no allocation), so it should sit next to the empty loop; an Error line
// that passes is formatted, quoted and handed whole to the output under the logger's lock. The
// output here discards the line, so the emitted cases measure the logger, not the terminal.
//
// The level comes from a fixed source instead of the configuration tree, so no server is needed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/log/log.h"
#include "src/log/testing/level_source.h"

namespace {

namespace slog = stelvar::log;

// Counts the bytes handed to the output, so the optimiser cannot drop the write.
std::atomic<std::size_t> discarded{0};

// Starts logging at level error with the discarding output. Run by thread 0 only: the other
// threads wait at the start of the timed loop until it is done.
void StartAtError(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  slog::testing::Reset();
  slog::SetLevelSource([] { return slog::LevelReading{"error", nullptr, stelvar::base::Error()}; });
  slog::SetOutput([](std::string_view line) {
    discarded.fetch_add(line.size(), std::memory_order_relaxed);
    return stelvar::base::Error();
  });
  slog::ClogInit();
  discarded.store(0);
}

// Thread 0 reports a run whose output contradicts the level.
void CheckOutput(benchmark::State& state, bool expectLines) {
  if (state.thread_index() != 0) return;
  if (!slog::testing::Started()) {
    state.SkipWithError("logging did not start");
  } else if ((discarded.load() != 0) != expectLines) {
    state.SkipWithError(expectLines ? "no line reached the output"
                                    : "a suppressed line was written");
  }
}

void BM_EmptyLoop(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EmptyLoop);

// The common case in service: a debug line while the level is error.
void BM_DebugSuppressed(benchmark::State& state) {
  StartAtError(state);
  for (auto _ : state) {
    slog::Debug("Read DB info from ZK");
    benchmark::ClobberMemory();
  }
  CheckOutput(state, false);
}
BENCHMARK(BM_DebugSuppressed);
BENCHMARK(BM_DebugSuppressed)->Threads(2);

// A formatted debug line with arguments that would need formatting if the gate let it through.
void BM_DebugfSuppressed(benchmark::State& state) {
  StartAtError(state);
  const std::string metadata = "Next Offset to consume";
  std::int64_t offset = 41;
  for (auto _ : state) {
    slog::Debugf("Next offset to consume %v: %v\n", metadata, offset);
    benchmark::ClobberMemory();
  }
  CheckOutput(state, false);
}
BENCHMARK(BM_DebugfSuppressed);

// An error line that is written: format, quote and escape, one locked write to the discarding
// output.
void BM_ErrorfEmitted(benchmark::State& state) {
  StartAtError(state);
  const stelvar::base::Error err =
      stelvar::base::New("ErrInitDBFailed", "Failed to get DB details", stelvar::base::Error());
  for (auto _ : state) {
    slog::Errorf("Error while saving Chunk event : %s", err);
  }
  CheckOutput(state, true);
}
BENCHMARK(BM_ErrorfEmitted);
BENCHMARK(BM_ErrorfEmitted)->Threads(2);

// A plain error line with a fixed text.
void BM_ErrorEmitted(benchmark::State& state) {
  StartAtError(state);
  for (auto _ : state) {
    slog::Error("Stelvar: Couldn't unmarshall to any of the events.");
  }
  CheckOutput(state, true);
}
BENCHMARK(BM_ErrorEmitted);

}  // namespace

BENCHMARK_MAIN();

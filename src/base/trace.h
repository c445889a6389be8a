#pragma once

// Spans of the service's own work (a record handled, an insert, an offset commit), recorded
// only while someone takes a trace, and serialised as Chrome trace-event JSON.
//
//   void WriteChunkRows(...) {
//     base::Span span("insert chunk");
//     ...
//   }
//
// While no trace is being taken a Span costs one relaxed atomic load in its constructor and a
// test of a member in its destructor. While a trace is being taken, a span that both starts and
// ends within it is recorded under one process-wide lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "src/base/error.h"

namespace stelvar::base {

// The name of a span. It must be a constant expression (a string literal, in practice): spans
// keep only the pointer, and the name is read when the trace is serialised, long after the span.
class SpanName {
 public:
  consteval SpanName(const char* name) : name_(name) {}  // NOLINT: implicit from literals
  const char* get() const { return name_; }

 private:
  const char* name_;
};

namespace internal {
// The id of the trace being taken, 0 when none.
extern std::atomic<std::uint64_t> activeTrace;
std::int64_t NowNs();
void Finish(std::uint64_t trace, const char* name, std::int64_t startNs);
}  // namespace internal

// Records the time from its construction to its destruction as one complete event, if a trace
// was being taken at its construction and is still the same trace at its destruction.
class Span {
 public:
  explicit Span(SpanName name) noexcept
      : name_(name.get()), trace_(internal::activeTrace.load(std::memory_order_relaxed)) {
    if (trace_ != 0) [[unlikely]] {
      startNs_ = internal::NowNs();
    }
  }
  ~Span() {
    if (trace_ != 0) [[unlikely]] {
      internal::Finish(trace_, name_, startNs_);
    }
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  const char* name_;
  std::uint64_t trace_;
  std::int64_t startNs_ = 0;
};

// True while a trace is being taken (a relaxed load: a hint, for skipping work done only for a
// span's benefit).
inline bool Tracing() { return internal::activeTrace.load(std::memory_order_relaxed) != 0; }

// The most spans one trace keeps; later ones are counted as dropped.
inline constexpr std::size_t kMaxSpans = 100000;

struct [[nodiscard]] TraceResult {
  // {"traceEvents":[{"name":..,"ph":"X","ts":µs,"dur":µs,"pid":..,"tid":..},...],
  //  "displayTimeUnit":"ms","otherData":{"max_spans":N,"dropped_spans":N}}
  // with ts counted from the start of the trace. Empty when err is set.
  std::string json;
  Error err;
};

// Takes one trace: records spans for `duration` (less if `stop` is requested first) and returns
// them as Chrome trace-event JSON, which Perfetto and chrome://tracing open. At most `maxSpans`
// spans are kept; the output says how many more were dropped. One trace at a time: a call made
// while another is in progress returns an error at once. Blocks the calling thread.
TraceResult Collect(std::chrono::nanoseconds duration, std::stop_token stop = {},
                    std::size_t maxSpans = kMaxSpans);

// Waits for `duration` or until `stop` is requested, whichever comes first. Returns false when
// stopped early.
bool SleepFor(std::chrono::nanoseconds duration, std::stop_token stop);

}  // namespace stelvar::base

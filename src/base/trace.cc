/*
 * Gathers timed spans from any thread into one process-wide buffer and turns them into JSON.
 * Collect opens a trace under a new id and publishes it in activeTrace; a Span copies that id when
 * it starts and passes it to Finish when it ends. The atomic is only a cheap hint: Finish compares
 * the id with the mutex-guarded state before storing anything. Collect then closes the trace,
 * takes the buffer and formats it with the lock released.
 */
#include "src/base/trace.h"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "src/base/mutex.h"

namespace stelvar::base {

namespace internal {
std::atomic<std::uint64_t> activeTrace{0};

std::int64_t NowNs() {
  // A steady clock, so setting the system time during a trace cannot distort durations.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace internal

namespace {

struct Recorded {
  const char* name;
  std::int64_t startNs;
  std::int64_t endNs;
  long tid;
};

struct State {
  Mutex mu;
  std::uint64_t current GUARDED_BY(mu) = 0;  // the trace being taken, 0 when none
  // Only ever incremented, so a span left over from an earlier trace cannot match a later one.
  std::uint64_t lastId GUARDED_BY(mu) = 0;
  std::size_t maxSpans GUARDED_BY(mu) = 0;
  std::size_t dropped GUARDED_BY(mu) = 0;
  std::int64_t originNs GUARDED_BY(mu) = 0;
  std::vector<Recorded> spans GUARDED_BY(mu);
};

// Spans may end on threads that outlive static destruction at exit, so the state is never
// destroyed.
template <class T>
union NoDestructor {
  T value;
  NoDestructor() : value() {}
  // A union does not destroy its members by itself, so this empty body leaves `value` alive.
  ~NoDestructor() {}
};

State& state() {
  static NoDestructor<State> s;
  return s.value;
}

long ThreadId() {
  // Cached per thread, so the system call is made once for each thread that finishes a span.
  thread_local const long tid = static_cast<long>(::syscall(SYS_gettid));
  return tid;
}

void AppendJsonString(std::string& out, const char* s) {
  out += '"';
  // A null name yields an empty string; bytes from 0x80 up pass through unchanged, which keeps
  // UTF-8 intact.
  for (; s != nullptr && *s != '\0'; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string Serialise(const std::vector<Recorded>& spans, std::int64_t originNs,
                      std::size_t maxSpans, std::size_t dropped) {
  const long pid = static_cast<long>(::getpid());
  std::string out;
  out.reserve(64 + spans.size() * 100);
  out += "{\"traceEvents\":[";
  bool first = true;
  for (const Recorded& r : spans) {
    if (!first) out += ',';
    first = false;
    out += "\n{\"name\":";
    AppendJsonString(out, r.name);
    // Nanoseconds become microseconds with three decimals, so none are lost in print: 1234567 ns
    // is written 1234.567.
    fmt::format_to(std::back_inserter(out),
                   ",\"ph\":\"X\",\"ts\":{:.3f},\"dur\":{:.3f},\"pid\":{},\"tid\":{}}}",
                   static_cast<double>(r.startNs - originNs) / 1000.0,
                   static_cast<double>(r.endNs - r.startNs) / 1000.0, pid, r.tid);
  }
  fmt::format_to(std::back_inserter(out),
                 "],\n\"displayTimeUnit\":\"ms\",\n"
                 "\"otherData\":{{\"max_spans\":{},\"dropped_spans\":{}}}}}\n",
                 maxSpans, dropped);
  return out;
}

}  // namespace

namespace internal {
void Finish(std::uint64_t trace, const char* name, std::int64_t startNs) {
  // Read before taking the lock, so that time spent waiting for it is not counted in the span.
  const std::int64_t endNs = NowNs();
  const long tid = ThreadId();
  State& s = state();
  MutexLock lock(s.mu);
  // Such a span is ignored without being counted as dropped.
  if (s.current != trace) return;
  if (s.spans.size() >= s.maxSpans) {
    ++s.dropped;
    return;
  }
  s.spans.push_back(Recorded{name, startNs, endNs, tid});
}
}  // namespace internal

bool SleepFor(std::chrono::nanoseconds duration, std::stop_token stop) {
  // Nothing notifies this local condition and its predicate is always false, so only the timeout
  // or a stop request ends the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

TraceResult Collect(std::chrono::nanoseconds duration, std::stop_token stop, std::size_t maxSpans) {
  State& s = state();
  {
    MutexLock lock(s.mu);
    if (s.current != 0) return {{}, base::Text("a trace is already being taken")};
    s.current = ++s.lastId;
    s.maxSpans = maxSpans;
    s.dropped = 0;
    s.spans.clear();
    // Caps the memory reserved up front; the vector grows if more spans arrive.
    s.spans.reserve(std::min<std::size_t>(maxSpans, 4096));
    s.originNs = internal::NowNs();
    internal::activeTrace.store(s.current, std::memory_order_relaxed);
  }

  (void)SleepFor(duration, stop);

  std::vector<Recorded> spans;
  std::int64_t originNs = 0;
  std::size_t dropped = 0;
  {
    MutexLock lock(s.mu);
    internal::activeTrace.store(0, std::memory_order_relaxed);
    s.current = 0;
    // The swap empties the shared buffer. With the origin and drop count copied too, another trace
    // may start while this one is being serialised.
    spans.swap(s.spans);
    originNs = s.originNs;
    dropped = s.dropped;
  }
  return {Serialise(spans, originNs, maxSpans, dropped), {}};
}

}  // namespace stelvar::base

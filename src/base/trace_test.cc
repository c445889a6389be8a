/*
 * Takes real traces on a background thread while the test thread creates spans, then parses the
 * JSON and checks what was kept. BackgroundTrace asks for an hour and ends it through a stop
 * request, so the tests control when recording closes. Recording state is shared by the whole
 * process, so each test finishes its trace before the next begins.
 */
#include "src/base/trace.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace stelvar::base {
namespace {

using namespace std::chrono_literals;

// A trace taken on another thread, from construction (once recording is on) until Finish().
class BackgroundTrace {
 public:
  explicit BackgroundTrace(std::size_t maxSpans = kMaxSpans) {
    // The async policy is required: a deferred task would run only at get(), and the loop below
    // would wait forever for tracing to start.
    result_ = std::async(std::launch::async,
                         [this, maxSpans] { return Collect(1h, stop_.get_token(), maxSpans); });
    while (!Tracing()) std::this_thread::sleep_for(1ms);
  }
  TraceResult Finish() {
    // The stop must precede get(), which otherwise blocks until the hour is over. Call this once
    // per object, since get() uses up the future.
    stop_.request_stop();
    return result_.get();
  }

 private:
  // Declared before the future so that it is destroyed after it: that future's destructor waits
  // for the task, which uses this source.
  std::stop_source stop_;
  std::future<TraceResult> result_;
};

struct Event {
  std::string name;
  std::string ph;
  double ts;
  double dur;
  int64_t pid;
  int64_t tid;
};

struct Parsed {
  std::vector<Event> events;
  // -1 cannot be a real count, so a field that was not read stands out from a true 0.
  int64_t maxSpans = -1;
  int64_t droppedSpans = -1;
};

// Parses the trace with a full JSON parser, so malformed output fails here.
Parsed Parse(const std::string& json) {
  Parsed out;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  auto err = parser.parse(json).get(doc);
  EXPECT_EQ(err, simdjson::SUCCESS) << simdjson::error_message(err) << "\n" << json;
  // The document is unusable after a parse error, so the empty result goes back to the caller.
  if (err) return out;
  simdjson::dom::array events;
  EXPECT_EQ(doc["traceEvents"].get(events), simdjson::SUCCESS);
  for (simdjson::dom::element e : events) {
    Event ev;
    // These views point into the parser's memory, so they are copied into the event's strings
    // before the parser goes.
    std::string_view name, ph;
    EXPECT_EQ(e["name"].get(name), simdjson::SUCCESS);
    EXPECT_EQ(e["ph"].get(ph), simdjson::SUCCESS);
    EXPECT_EQ(e["ts"].get(ev.ts), simdjson::SUCCESS);
    EXPECT_EQ(e["dur"].get(ev.dur), simdjson::SUCCESS);
    EXPECT_EQ(e["pid"].get(ev.pid), simdjson::SUCCESS);
    EXPECT_EQ(e["tid"].get(ev.tid), simdjson::SUCCESS);
    ev.name = name;
    ev.ph = ph;
    out.events.push_back(ev);
  }
  EXPECT_EQ(doc["otherData"]["max_spans"].get(out.maxSpans), simdjson::SUCCESS);
  EXPECT_EQ(doc["otherData"]["dropped_spans"].get(out.droppedSpans), simdjson::SUCCESS);
  return out;
}

TEST(TraceTest, RecordsOnlySpansThatStartAndEndWithinTheTrace) {
  { Span before("before any trace"); }
  auto straddlingStart = std::make_unique<Span>(SpanName("started before the trace"));
  BackgroundTrace trace;
  // Ends during the trace but stored id 0 when it started, so its destructor records nothing.
  straddlingStart.reset();
  std::unique_ptr<Span> straddlingEnd;
  {
    Span inner("inner \"quoted\"\\name");
    Span outer("outer");
    // The jthread joins at the end of this block, so its span is recorded before the trace is
    // finished.
    std::jthread other([] { Span s("other thread"); });
    straddlingEnd = std::make_unique<Span>(SpanName("ends after the trace"));
  }
  TraceResult r = trace.Finish();
  // This span holds the trace's id, but the trace has closed, so Finish discards it.
  straddlingEnd.reset();
  ASSERT_FALSE(r.err) << r.err.text();

  Parsed p = Parse(r.json);
  std::set<std::string> names;
  std::set<int64_t> tids;
  for (const Event& e : p.events) {
    SCOPED_TRACE(e.name);
    names.insert(e.name);
    tids.insert(e.tid);
    EXPECT_EQ(e.ph, "X");
    EXPECT_GE(e.ts, 0);
    EXPECT_GE(e.dur, 0);
    EXPECT_EQ(e.pid, ::getpid());
  }
  EXPECT_EQ(names, (std::set<std::string>{"inner \"quoted\"\\name", "outer", "other thread"}));
  // One id for the test thread, which ended two spans, and one for the jthread.
  EXPECT_EQ(tids.size(), 2u);
  EXPECT_EQ(p.maxSpans, static_cast<int64_t>(kMaxSpans));
  EXPECT_EQ(p.droppedSpans, 0);
}

TEST(TraceTest, KeepsAtMostTheCapAndCountsTheRest) {
  BackgroundTrace trace(3);
  // Each span ends within its own iteration: the first three fill the cap and the other two are
  // counted as dropped.
  for (int i = 0; i < 5; ++i) Span s("work");
  TraceResult r = trace.Finish();
  ASSERT_FALSE(r.err) << r.err.text();
  Parsed p = Parse(r.json);
  EXPECT_EQ(p.events.size(), 3u);
  EXPECT_EQ(p.maxSpans, 3);
  EXPECT_EQ(p.droppedSpans, 2);
}

TEST(TraceTest, OneTraceAtATime) {
  BackgroundTrace trace;
  TraceResult second = Collect(1ms);
  EXPECT_EQ(second.err.text(), "a trace is already being taken");
  EXPECT_TRUE(second.json.empty());
  ASSERT_FALSE(trace.Finish().err);

  // The next one may start once the first has ended, and holds no span of the first.
  TraceResult next = Collect(1ms);
  ASSERT_FALSE(next.err) << next.err.text();
  EXPECT_TRUE(Parse(next.json).events.empty());
  EXPECT_FALSE(Tracing());
}

TEST(TraceTest, SleepForEndsEarlyOnStop) {
  // A default stop token can never be triggered, so the full wait elapses.
  EXPECT_TRUE(SleepFor(1ms, {}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(SleepFor(1h, stop.get_token()));
}

}  // namespace
}  // namespace stelvar::base

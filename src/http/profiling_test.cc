/*
 * Tests the profiling endpoints through real HTTP requests to a server on the loopback address,
 * and calls ParseSeconds and SplitStopOutput directly with tables. The server runs inside the test
 * process, so the tests can compare its answers with their own view of that process. Tests about
 * overlap start a long profile or trace elsewhere, wait until it is seen running, and then act on
 * it. The profiler and the tracer are shared by the whole process, so a test has to end what it
 * started before the next one can use them.
 */
#include "src/http/profiling.h"

#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "src/base/fd.h"
#include "src/base/trace.h"
#include "src/http/server.h"

// Outside any anonymous namespace, so the executable exports it and dladdr can name it.
namespace stelvar_symbol_probe {
// noinline and the empty asm statement keep this a real function with code of its own. The symbol
// test looks up addresses up to four bytes past its start, which must still lie inside it.
[[gnu::noinline]] int KnownFunction(int x) {
  asm volatile("" ::: "memory");
  return x * 3 + 1;
}
}  // namespace stelvar_symbol_probe

namespace stelvar::http {
namespace {

using namespace std::chrono_literals;

class ProfilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port; Client asks the server which one it got.
    StartResult r = StartProfiling("127.0.0.1", 0);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // server_.
    ASSERT_FALSE(r.err) << r.err.text();
    server_ = std::move(r.server);
  }
  httplib::Client Client() const {
    httplib::Client cli("127.0.0.1", server_->port());
    // A profile is answered only after its full length, so the client has to wait longer than the
    // one-second requests take.
    cli.set_read_timeout(60s);
    return cli;
  }
  // Polls without a limit of its own; a caller that needs one puts it into the predicate, as the
  // hang-up test does.
  template <class Pred>
  static void AwaitTrue(Pred pred) {
    while (!pred()) std::this_thread::sleep_for(1ms);
  }

  // gtest builds a new fixture for each test, so each test has its own server and can stop it
  // freely.
  std::unique_ptr<Server> server_;
};

TEST_F(ProfilingTest, IndexListsTheEndpoints) {
  auto res = Client().Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The links are relative, so they resolve properly only from a page whose path ends in a slash.
  for (const char* link : {"href=\"cmdline\"", "href=\"profile?seconds=30\"", "href=\"symbol\"",
                           "href=\"trace?seconds=1\""}) {
    EXPECT_NE(res->body.find(link), std::string::npos) << link;
  }
}

TEST_F(ProfilingTest, CmdlineIsTheProcessCommandLine) {
  // Server and test are one process, so /proc/self names the same command line for both.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  std::string expected = want.str();
  ASSERT_FALSE(expected.empty());
  expected.pop_back();  // the NUL after the last argument

  auto res = Client().Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, expected);
}

TEST_F(ProfilingTest, SymbolSpeaksPprofsRemoteProtocol) {
  auto cli = Client();
  auto count = cli.Get("/debug/pprof/symbol");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->status, 200);
  // pprof sends a GET first to learn whether symbols can be had; a count other than zero says yes.
  EXPECT_EQ(count->body, "num_symbols: 1\n");

  const auto pc = reinterpret_cast<std::uintptr_t>(&stelvar_symbol_probe::KnownFunction);
  // Five words go in and three lines are expected: 0x1 names no symbol and "not-an-address" is no
  // number, so both are skipped without an error. The last address is sent in decimal and comes
  // back in hex, and the answers keep the order of the request.
  const std::string body = fmt::format("{:#x}+0x1+not-an-address+{:#x}+{}", pc, pc + 4, pc + 1);
  auto res = cli.Post("/debug/pprof/symbol", body, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string name = "stelvar_symbol_probe::KnownFunction(int)";
  EXPECT_EQ(res->body,
            fmt::format("{:#x} {}\n{:#x} {}\n{:#x} {}\n", pc, name, pc + 4, name, pc + 1, name));
  EXPECT_EQ(stelvar_symbol_probe::KnownFunction(1), 4);
}

TEST_F(ProfilingTest, ProfileReturnsAGperftoolsProfile) {
  ::testing::internal::CaptureStderr();
  auto res = Client().Get("/debug/pprof/profile?seconds=1");
  // The profiler's report of the stop stays out of standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // The legacy CPU profile header: words 0, 3 (header length), 0 (version), period, 0.
  ASSERT_GE(res->body.size(), 5 * sizeof(std::uintptr_t));
  // The header is made of words the size of a pointer in native byte order, so it can be copied
  // straight into this array. The size check above keeps the copy within the body.
  std::uintptr_t header[5];
  std::memcpy(header, res->body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  // The process's mappings follow the samples, for pprof to symbolise against.
  EXPECT_NE(res->body.find("r-xp"), std::string::npos);
}

TEST_F(ProfilingTest, OneProfileAtATime) {
  std::stop_source stop;
  // One hour is far longer than the test should last, so this profile ends through the stop token.
  auto first =
      std::async(std::launch::async, [&] { return profiling::CpuProfile(1h, stop.get_token()); });
  // Without this wait the HTTP request could take the profiler first, and the call above would be
  // the one refused.
  AwaitTrue([] { return ProfilingIsEnabledForAllThreads() != 0; });

  auto res = Client().Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "Could not enable CPU profiling: a CPU profile is already being taken\n");

  // The stop has to come before get(), which would otherwise wait for the full hour.
  stop.request_stop();
  // A profile cut short by a stop counts as a success, not as an error.
  EXPECT_FALSE(first.get().err);
}

TEST_F(ProfilingTest, StopEndsAProfileInProgress) {
  // 300 seconds is the longest length accepted and exceeds the client's 60-second read timeout, so
  // a Stop that failed to end the profile would show as a failed request.
  auto pending = std::async(std::launch::async,
                            [this] { return Client().Get("/debug/pprof/profile?seconds=300"); });
  AwaitTrue([] { return ProfilingIsEnabledForAllThreads() != 0; });
  server_->Stop();
  auto res = pending.get();
  // The client still gets a complete answer: stopping the server shortens the profile but does not
  // drop its response.
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->body.empty());
}

// A profile or trace whose client hangs up ends then, not at its length, and the next one is
// taken as usual.
TEST_F(ProfilingTest, AClientThatHangsUpEndsItsProfileOrTrace) {
  // Lambdas without captures convert to plain function pointers, so each row can carry its own
  // test for "running".
  const struct {
    const char* path;
    bool (*running)();
  } cases[] = {
      {"/debug/pprof/profile?seconds=300", [] { return ProfilingIsEnabledForAllThreads() != 0; }},
      {"/debug/pprof/trace?seconds=300", [] { return base::Tracing(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      // A raw socket lets the test send a request and leave without reading any answer.
      base::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", c.path);
      ASSERT_EQ(::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(req.size()));
      // The handler must be at work before the socket goes at the end of this block, since the
      // hang-up is meant to hit a profile or trace in progress.
      AwaitTrue(c.running);
    }
    const auto hungUp = std::chrono::steady_clock::now();
    // The 30-second limit is well below the 300 seconds asked for, so an end seen here cannot come
    // from the length running out.
    AwaitTrue([&] { return !c.running() || std::chrono::steady_clock::now() - hungUp > 30s; });
    EXPECT_FALSE(c.running()) << "still running 30 s after its client hung up";
  }
  // The hung-up profile's handler lets go of the profiler a moment after it stopped it; a
  // request in between is refused as one already being taken, and is asked again.
  const auto refusedAsTaken = [](const httplib::Result& r) {
    // Matches just the refusal for a profile already being taken; any other failure leaves the
    // retry loop and is reported below.
    return r && r->status == 500 && r->body.find("already being taken") != std::string::npos;
  };
  auto res = Client().Get("/debug/pprof/profile?seconds=1");
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       refusedAsTaken(res) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    res = Client().Get("/debug/pprof/profile?seconds=1");
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

TEST_F(ProfilingTest, TraceHoldsTheSpansRecordedMeanwhile) {
  auto pending = std::async(std::launch::async,
                            [this] { return Client().Get("/debug/pprof/trace?seconds=1"); });
  // The span has to be made while tracing is on, or it would not be among the recorded ones.
  AwaitTrue([] { return base::Tracing(); });
  { base::Span span("profiling test span"); }
  auto res = pending.get();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(res->body).get(doc), simdjson::SUCCESS) << res->body;
  simdjson::dom::array events;
  ASSERT_EQ(doc["traceEvents"].get(events), simdjson::SUCCESS);
  int found = 0;
  // Other spans may have been recorded in the same second, so the test counts its own by name
  // instead of expecting a single event.
  for (simdjson::dom::element e : events) {
    std::string_view name, ph;
    ASSERT_EQ(e["name"].get(name), simdjson::SUCCESS);
    ASSERT_EQ(e["ph"].get(ph), simdjson::SUCCESS);
    // In the Chrome trace format "X" marks a complete event, one record with both start and
    // duration, so one span must give exactly one match.
    if (name == "profiling test span" && ph == "X") ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST_F(ProfilingTest, OneTraceAtATime) {
  std::stop_source stop;
  // Holds the tracer directly, without HTTP, until the stop token is used; the request below then
  // meets a tracer in use.
  auto first = std::async(std::launch::async, [&] { return base::Collect(1h, stop.get_token()); });
  AwaitTrue([] { return base::Tracing(); });
  auto res = Client().Get("/debug/pprof/trace?seconds=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "Could not take a trace: a trace is already being taken\n");
  stop.request_stop();
  EXPECT_FALSE(first.get().err);
}

TEST_F(ProfilingTest, NothingElseIsServed) {
  auto cli = Client();
  // Paths have to match exactly, so a missing or an extra trailing slash gives 404, and so does a
  // known path with the wrong method. A length above 300 seconds gives 400 instead, and fractions
  // count for traces: 300.5 is already too long.
  const struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/", 404},
      {"GET", "/debug/pprof", 404},
      {"GET", "/debug/pprof/heap", 404},
      {"GET", "/debug/pprof/profile/", 404},
      {"GET", "/debug/pprof/cmdline/extra", 404},
      {"POST", "/debug/pprof/cmdline", 404},
      {"DELETE", "/debug/pprof/", 404},
      {"GET", "/debug/pprof/profile?seconds=301", 400},
      {"GET", "/debug/pprof/profile?seconds=86400", 400},
      {"GET", "/debug/pprof/trace?seconds=300.5", 400},
      {"GET", "/debug/pprof/trace?seconds=1e9", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The request is built by hand because the method differs from row to row.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

TEST(ParseSecondsTest, Table) {
  // Malformed text gives the fallback, while a readable number above the limit gives an error. The
  // two modes part on huge input: twenty digits overflow the integer parser and count as
  // malformed, but "1e400" becomes infinity for the fractional one and is over the limit.
  const struct {
    const char* text;  // nullptr: the parameter is absent
    bool fractional;
    std::chrono::nanoseconds want;
    // When false, an error is expected and want is not compared.
    bool ok;
  } cases[] = {
      {nullptr, false, 30s, true}, {"", false, 30s, true},
      {"5", false, 5s, true},      {"0", false, 30s, true},
      {"-3", false, 30s, true},    {"2.5", false, 30s, true},
      {"x", false, 30s, true},     {"99999999999999999999", false, 30s, true},
      {"300", false, 300s, true},  {"301", false, {}, false},
      {"300.5", true, {}, false},  {"86400", true, {}, false},
      {"0.25", true, 250ms, true}, {"nan", true, 30s, true},
      {"1e400", true, {}, false},  {" 1", true, 30s, true},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be used as trace text, so the absent case gets a label.
    SCOPED_TRACE(c.text ? c.text : "(absent)");
    auto text = c.text ? std::optional<std::string_view>(c.text) : std::nullopt;
    profiling::Duration d = profiling::ParseSeconds(text, c.fractional, 30s);
    EXPECT_EQ(d.err.ok(), c.ok) << d.err.text();
    if (c.ok) {
      EXPECT_EQ(d.value, c.want);
    }
  }
}

TEST(StopOutputTest, OnlyTheProfilersReportIsLeftOut) {
  struct Case {
    const char* captured;
    const char* profiler;
    const char* others;
  };
  // In each row the two expected parts together hold every byte of the input, so nothing may be
  // lost in the split.
  const Case cases[] = {
      {"", "", ""},
      {"PROFILE: interrupts/evictions/bytes = 12/0/1184\n",
       "PROFILE: interrupts/evictions/bytes = 12/0/1184\n", ""},
      // Another thread wrote meanwhile, before, after and without a line feed at the end.
      {"before\nPROFILE: interrupts/evictions/bytes = 0/0/64\nafter\nno end",
       "PROFILE: interrupts/evictions/bytes = 0/0/64\n", "before\nafter\nno end"},
      // Only the report's own opening counts.
      {"a PROFILE: interrupts/evictions/bytes = 1/1/1\nPROFILE: other\n", "",
       "a PROFILE: interrupts/evictions/bytes = 1/1/1\nPROFILE: other\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.captured);
    const profiling::StopOutput out = profiling::SplitStopOutput(c.captured);
    EXPECT_EQ(out.profiler, c.profiler);
    EXPECT_EQ(out.others, c.others);
  }
}

}  // namespace
}  // namespace stelvar::http

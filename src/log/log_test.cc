/*
 * Checks the logger's line format, level gates, start-up, live level changes, scoped fields and
 * write failures, and QualifiedName on its own. ClogTest replaces the process-wide output with one
 * that appends to lines_, and the level source with one that counts reads_ and answers from
 * treeLevel_ and channel_. A typical test calls StartWith, logs something and compares Take(),
 * which also empties the buffer for the next step. Texts sent through channel_ are applied
 * asynchronously, so those tests wait for the effect or send a second text to know that the first
 * is done.
 */
#include "src/log/log.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/log/testing/level_source.h"

namespace stelvar::log {

// Logs from a function whose qualified name the test knows.
int LogFromNamespace() {
  // `__LINE__ + 1` is the line of the Debugf call, so the two must stay adjacent; a line put
  // between them makes the returned number wrong.
  const int line = __LINE__ + 1;
  Debugf("Before Decrypt: %d\n", 28);
  return line;
}

namespace {

struct Record {
  int Id;
  std::string Name;
};

}  // namespace
}  // namespace stelvar::log

// A template can be specialised only in a namespace that encloses it, hence the closing and
// reopening of stelvar::log around this. parse() comes from the string_view formatter. The doubled
// braces print as single ones: Record{5, "x"} gives {Id:5 Name:x}.
template <>
struct fmt::formatter<stelvar::log::Record> : fmt::formatter<std::string_view> {
  auto format(const stelvar::log::Record& r, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{Id:{} Name:{}}}", r.Id, r.Name);
  }
};

namespace stelvar::log {
namespace {

class ClogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is one per process, so whatever level and start-up state an earlier test left
    // must go before this one installs its lambdas.
    testing::Reset();
    SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return base::Error();
    });
    SetLevelSource([this] {
      std::lock_guard lock(mu_);
      ++reads_;
      // An empty treeLevel_ plays the unreadable tree: the reading carries an error and no
      // channel, and the logger stays not started.
      if (!treeLevel_) return LevelReading{{}, nullptr, base::Text("no tree")};
      return LevelReading{*treeLevel_, channel_, {}};
    });
  }
  void TearDown() override {
    channel_->Close();
    // Both lambdas capture `this`, so they are replaced here, while the fixture's members still
    // exist.
    SetLevelSource({});
    SetOutput({});
    testing::Reset();
  }

  // Starts logging as if the tree held `level`.
  void StartWith(std::string level) {
    treeLevel_ = std::move(level);
    ClogInit();
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(testing::Started());
    // Drops whatever the start-up itself logged, so that the test begins with an empty buffer.
    Take();
  }

  std::vector<std::string> Take() {
    // The swap happens under the lock: a line that another thread writes meanwhile lands either in
    // this result or in the next one, and is not lost.
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

  // Waits until at least `n` lines are kept.
  bool AwaitLines(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        // The inner block frees mu_ before the sleep; otherwise the output lambda could not append
        // the line being waited for.
        std::lock_guard lock(mu_);
        if (lines_.size() >= n) return true;
      }
      // Checked after the lines, so the buffer is looked at once more before giving up.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Guards lines_ and reads_, which the lambdas change on whichever thread is logging.
  std::mutex mu_;
  std::vector<std::string> lines_;
  // How often the logger has asked the level source; the start-up tests count on it.
  int reads_ = 0;
  std::optional<std::string> treeLevel_;
  // Shared with the logger through LevelReading; the test keeps this end to send level texts.
  std::shared_ptr<LevelChannel> channel_ = std::make_shared<LevelChannel>();
};

TEST_F(ClogTest, QuotesAndEscapesEveryValue) {
  struct Case {
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"Read DB info from ZK", R"(level="error" msg="Read DB info from ZK")"},
      {"", R"(level="error")"},
      {R"(a"b\c)", R"(level="error" msg="a\"b\\c")"},
      {R"(x" source="forged)", R"(level="error" msg="x\" source=\"forged")"},
      {"\n\r\t\a\b\f\v", R"(level="error" msg="\n\r\t\a\b\f\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"(level="error" msg="\x00\x01\x1f\x7f")"},
      {"\xff\xfe", R"(level="error" msg="\xff\xfe")"},
      {"\xc0\xaf", R"(level="error" msg="\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"(level="error" msg="\xed\xa0\x80")"},          // surrogate
      {"\xe6\x97", R"(level="error" msg="\xe6\x97")"},                  // truncated
      {"\xf4\x90\x80\x80", R"(level="error" msg="\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"é 日本 😀 ½", "level=\"error\" msg=\"é 日本 😀 ½\""},
      {"\xc2\xa0", R"(level="error" msg="\u00a0")"},              // no-break space
      {"\xc2\x85", R"(level="error" msg="\u0085")"},              // C1 control
      {"\xe2\x80\x8b", R"(level="error" msg="\u200b")"},          // zero-width space
      {"\xee\x80\x80", R"(level="error" msg="\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"(level="error" msg="\U000e0001")"},  // language tag
      {"\xef\xbf\xbd", "level=\"error\" msg=\"\xef\xbf\xbd\""},   // U+FFFD itself is printable
  };
  // At this level no source pair is added, so whole lines can be compared.
  StartWith("error");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Error(c.message);
    EXPECT_EQ(Take(), std::vector<std::string>{c.line + "\n"});
  }
}

TEST_F(ClogTest, LevelGates) {
  struct Case {
    const char* level;
    bool error, debug, source;
  };
  // Names are accepted in any case, and "Warning" as well as "warn". Errors show from "error"
  // downwards, debug lines at "debug" and "trace". The source pair belongs to "debug" alone;
  // "trace" shows as many lines but without it.
  const Case cases[] = {
      {"panic", false, false, false},  {"fatal", false, false, false},
      {"error", true, false, false},   {"warn", true, false, false},
      {"Warning", true, false, false}, {"info", true, false, false},
      {"debug", true, true, true},     {"DEBUG", true, true, true},
      {"trace", true, true, false},
  };
  StartWith("error");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    ASSERT_TRUE(SetLogLevel(c.level).ok());
    // Two calls for each severity, plain and formatted, hence the 2u expected below.
    Error("e");
    Errorf("e%s", "f");
    Debug("d");
    Debugf("d%d", 1);
    const auto lines = Take();
    std::size_t errors = 0, debugs = 0, sources = 0;
    for (const auto& l : lines) {
      if (l.starts_with(R"(level="error")")) ++errors;
      if (l.starts_with(R"(level="debug")")) ++debugs;
      if (l.find(" source=\"") != std::string::npos) ++sources;
    }
    EXPECT_EQ(errors, c.error ? 2u : 0u);
    EXPECT_EQ(debugs, c.debug ? 2u : 0u);
    // At "debug" the error lines carry a source too, so all four lines count, not just the two
    // debug ones.
    EXPECT_EQ(sources, c.source ? lines.size() : 0u);
  }
}

TEST_F(ClogTest, SourceNamesFileFunctionAndLineOfTheCall) {
  StartWith("debug");
  const int line = LogFromNamespace();
  // In the raw literal \n is a backslash and an n, the escaped newline of the message; the
  // separate "\n" literal is the real end of the line.
  EXPECT_EQ(Take(), std::vector<std::string>{fmt::format(
                        R"(level="debug" msg="Before Decrypt: 28\n" source="log_test.cc:)"
                        R"(stelvar::log::LogFromNamespace:{}")"
                        "\n",
                        line)});
  // Bound to the next line in the same way as in LogFromNamespace.
  const int errorLine = __LINE__ + 1;
  Error(base::Text("boom"));
  // This call sits in an unnamed namespace, which the source spells {anonymous}; the braces are
  // doubled for fmt::format.
  EXPECT_EQ(Take()[0], fmt::format("level=\"error\" msg=\"boom\" source=\"log_test.cc:"
                                   "stelvar::log::{{anonymous}}::ClogTest_"
                                   "SourceNamesFileFunctionAndLineOfTheCall_Test::TestBody:{}\"\n",
                                   errorLine));
}

TEST(QualifiedNameTest, StripsReturnTypeAndParameters) {
  struct Case {
    const char* signature;
    const char* name;
  };
  // The signatures are picked so that cutting at the first space or bracket fails: a return type
  // with a space inside its template arguments, a `<` that belongs to an operator name, a lambda
  // within a template, and a parenthesised namespace that is not a parameter list. Both spellings
  // of the unnamed namespace must give {anonymous}, and a signature without any namespace gives
  // the bare name.
  const Case cases[] = {
      {"void stelvar::crypt::GetDBCreds()", "stelvar::crypt::GetDBCreds"},
      {"stelvar::crypt::DecryptResult stelvar::crypt::DecryptGCM(std::string_view, "
       "std::string_view)",
       "stelvar::crypt::DecryptGCM"},
      {"std::vector<int> a::b::C::m(int, const std::string&) const", "a::b::C::m"},
      {"std::pair<int, int> a::b::t(T) [with T = int]", "a::b::t"},
      {"a::b::t<int>(int)::<lambda(int)>", "a::b::t<int>::<lambda>"},
      {"bool a::b::C::operator<(const a::b::C&) const", "a::b::C::operator<"},
      {"void a::b::{anonymous}::anon()", "a::b::{anonymous}::anon"},
      {"void a::b::(anonymous namespace)::anon()", "a::b::{anonymous}::anon"},
      {"int main()", "main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(internal::QualifiedName(c.signature), c.name);
  }
  EXPECT_EQ(traceFunc(std::source_location()), "???:???:0");
}

TEST_F(ClogTest, FormatsValuesLikeTheProduct) {
  StartWith("error");
  // An empty Error prints as <nil>, while one made with a name and a text prints as "name: text".
  Errorf("Failed to get veskKey from zookeeper:%v", base::Error());
  Errorf("Error setting %v in zk : %v", "dbclientca", base::New("ErrX", "bad"));
  Errorf("%+v|%d|%s|100%%|%v", Record{5, "x"}, -7, std::string("t"), true);
  Error(base::Const("Failed to get veskKey from zookeeper."));
  // Several arguments are joined with nothing between them, giving a1b.
  Error("a", 1, "b");
  EXPECT_EQ(Take(), (std::vector<std::string>{
                        "level=\"error\" msg=\"Failed to get veskKey from zookeeper:<nil>\"\n",
                        "level=\"error\" msg=\"Error setting dbclientca in zk : ErrX: bad\"\n",
                        "level=\"error\" msg=\"{Id:5 Name:x}|-7|t|100%|true\"\n",
                        "level=\"error\" msg=\"Failed to get veskKey from zookeeper.\"\n",
                        "level=\"error\" msg=\"a1b\"\n",
                    }));
}

TEST_F(ClogTest, UnreadableTreeMeansDebugAndARetryOnEveryCall) {
  // Sets another level first, so that the debug level seen below must come from the failed
  // start-up and not from Reset.
  SetLogLevel("error").ok();
  Debug("first");
  EXPECT_FALSE(testing::Started());
  EXPECT_EQ(CurrentLevel(), kDebugLevel);
  Debug("second");
  Error("third");
  // One read for each of the three log calls; SetLogLevel and CurrentLevel cause none.
  EXPECT_EQ(reads_, 3);
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(R"(level="debug" msg="first" source="log_test.cc:)"));

  // Once the tree answers, the start-up happens once more and then never again.
  treeLevel_ = "error";
  Error("fourth");
  Debug("suppressed");
  Error("fifth");
  // Three failed reads plus the successful one made by "fourth"; the two calls after it use the
  // level already obtained.
  EXPECT_EQ(reads_, 4);
  EXPECT_TRUE(testing::Started());
  EXPECT_EQ(Take(), (std::vector<std::string>{R"(level="error" msg="fourth")"
                                              "\n",
                                              R"(level="error" msg="fifth")"
                                              "\n"}));
}

TEST_F(ClogTest, WatchedTextsAreAppliedAndBadOnesFallBackToError) {
  // The source does deliver a text here, so start-up counts as done even though the text names no
  // level; the level then falls back to error.
  treeLevel_ = "no-such-level";
  Debug("starts logging");
  EXPECT_TRUE(testing::Started());
  EXPECT_EQ(CurrentLevel(), kErrorLevel);
  EXPECT_EQ(reads_, 1);  // the line logged inside the start-up did not start it again
  auto lines = Take();
  // The one line is the fallback's own. "starts logging" is a debug line and is dropped, because
  // the level is already error when it is judged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"(level="error" msg="Set to default log level Error")"));

  // The level is stored by the applier some time after Send returns, so it has to be polled.
  const auto awaitLevel = [](std::uint32_t want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CurrentLevel() != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return CurrentLevel() == want;
  };
  ASSERT_TRUE(channel_->Send("DEBUG"));
  ASSERT_TRUE(awaitLevel(kDebugLevel));
  // The level is stored before this line is written. Without the wait, Take could come too early
  // and the late line would be counted together with "visible".
  ASSERT_TRUE(AwaitLines(1));  // the change's own line
  Take();
  Debug("visible");
  EXPECT_EQ(Take().size(), 1u);

  ASSERT_TRUE(channel_->Send("loud"));
  ASSERT_TRUE(awaitLevel(kErrorLevel));
  // The fallback line is written by the applier after the level is stored; wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The lock is released at the end of each pass, which lets the applier's line in. If the time
  // runs out, the size check below fails.
  while (std::chrono::steady_clock::now() < deadline) {
    std::lock_guard lock(mu_);
    if (!lines_.empty()) break;
  }
  lines = Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "level=\"error\" msg=\"Set to default log level Error\"\n");
  // Called directly, SetLogLevel gives the bad name back to its caller as an error.
  EXPECT_EQ(SetLogLevel("loud").text(), "not a log level: \"loud\"");
}

TEST_F(ClogTest, ALiveChangeOfTheLevelIsSaidOnceAtInfo) {
  // `lines` holds the expected beginnings of the lines, not their full text, so a case need not
  // know the line number in the source pair.
  struct Case {
    const char* from;
    const char* to;       // the text sent by the watch
    const char* settled;  // the level name it leaves
    std::vector<std::string> lines;
  };
  const std::string applier = "log.cc:stelvar::log::{anonymous}::ApplyChange:";
  // The announcement appears when either the old or the new level shows info, and its source pair
  // follows the more verbose of the two: debug to error still has one, trace to debug has none.
  // That is why error to warn is silent while info to warn is not.
  const Case cases[] = {
      {"error",
       "debug",
       "debug",
       {R"(level="info" msg="Log level set to debug" source=")" + applier}},
      {"error", "INFO", "info", {R"(level="info" msg="Log level set to info")"}},
      {"info", "warn", "warn", {R"(level="info" msg="Log level set to warning")"}},
      {"debug",
       "error",
       "error",
       {R"(level="info" msg="Log level set to error" source=")" + applier}},
      // Trace lines carry no source pair.
      {"trace", "debug", "debug", {"level=\"info\" msg=\"Log level set to debug\"\n"}},
      // Neither level shows info lines.
      {"error", "warn", "warn", {}},
      {"panic", "fatal", "fatal", {}},
      // The same level again: nothing changes, nothing is said.
      {"debug", "DEBUG", "debug", {}},
      {"info", "info", "info", {}},
      // No level name: only the fallback's own line, written at the level it falls back to.
      {"debug", "loud", "error", {"level=\"error\" msg=\"Set to default log level Error\"\n"}},
  };
  StartWith("error");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    // Every text goes through the applier, one after the other. It takes a text only when it is
    // done with the one before: once the second is taken, the first and its lines are through,
    // and the second, the same level again, changes nothing and says nothing.
    ASSERT_TRUE(channel_->Send(c.from));
    ASSERT_TRUE(channel_->Send(c.from));
    Take();
    ASSERT_TRUE(channel_->Send(c.to));
    // `settled` is the level already in force after `to`, so it adds no line. For "loud" that is
    // "error"; it differs from the text just sent because "loud" names no level to repeat.
    ASSERT_TRUE(channel_->Send(c.settled));
    const auto lines = Take();
    // Stops here on a wrong count, since the loop below indexes both vectors with the same i.
    ASSERT_EQ(lines.size(), c.lines.size()) << fmt::format("{}", fmt::join(lines, ""));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
    }
  }
}

TEST_F(ClogTest, ScopedFieldsFollowTheMessageInKeyOrder) {
  StartWith("error");
  {
    // Given as partition, offset but expected as offset, partition: the output is sorted by key.
    // The inner scope's "key" sorts ahead of both and goes away with its block.
    ScopedFields record({{"partition", "0"}, {"offset", "42"}});
    Error("outer");
    {
      // Field values are escaped like messages: the quotes and the newline come out as \" and \n.
      ScopedFields inner({{"key", "a \"quoted\"\nvalue"}});
      Error("inner");
    }
    // The msg pair is left out for an empty message, but the fields still appear.
    Error("");
    // Another thread's lines carry none of them.
    std::thread([] { Error("elsewhere"); }).join();
    ASSERT_TRUE(SetLogLevel("debug").ok());
    const int line = __LINE__ + 1;
    // The source pair comes last, after the fields, whatever their keys are.
    Debug("with source");
    EXPECT_EQ(Take(),
              (std::vector<std::string>{
                  "level=\"error\" msg=\"outer\" offset=\"42\" partition=\"0\"\n",
                  "level=\"error\" msg=\"inner\" key=\"a \\\"quoted\\\"\\nvalue\" "
                  "offset=\"42\" partition=\"0\"\n",
                  "level=\"error\" offset=\"42\" partition=\"0\"\n",
                  "level=\"error\" msg=\"elsewhere\"\n",
                  fmt::format("level=\"debug\" msg=\"with source\" offset=\"42\" "
                              "partition=\"0\" source=\"log_test.cc:stelvar::log::{{"
                              "anonymous}}::ClogTest_ScopedFieldsFollowTheMessageInKeyOrder_"
                              "Test::TestBody:{}\"\n",
                              line),
              }));
    // Back to error, so that the line after the scope has no source pair and can be compared
    // whole.
    ASSERT_TRUE(SetLogLevel("error").ok());
  }
  Error("after");
  EXPECT_EQ(Take(), std::vector<std::string>{"level=\"error\" msg=\"after\"\n"});
}

TEST_F(ClogTest, AFailedWriteIsReportedOnStandardError) {
  StartWith("error");
  // Any non-empty Error returned by the output counts as a failed write; its text ends up in the
  // report on standard error.
  SetOutput([](std::string_view) { return base::Text("disk on fire"); });
  ::testing::internal::CaptureStderr();
  Error("lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, disk on fire\n");
}

TEST_F(ClogTest, ConcurrentLinesOnStandardOutputStayWhole) {
  StartWith("error");
  // An empty function brings back the default output, which writes to standard output; the
  // fixture's lambda would bypass what is tested here.
  SetOutput({});
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Text still buffered in stdout would otherwise be flushed into the temporary file and be taken
  // for log lines.
  std::fflush(stdout);
  // Keeps the real standard output reachable, so that it can be put back for the test runner's own
  // messages.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(::fileno(file), STDOUT_FILENO), STDOUT_FILENO);
  {
    // The jthreads join when this block ends, so all writing is over before descriptor 1 is
    // pointed back.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < 200; ++i) Errorf("writer %d line %d", t, i);
      });
    }
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // The duplicated descriptor shares its offset with `file`, so after the writes it stands at the
  // end.
  std::rewind(file);
  std::string all;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) all.append(buf, n);
  std::fclose(file);
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < all.size();) {
    const std::size_t end = all.find('\n', pos);
    // Text after the last newline would mean a cut line.
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(pos, end - pos);
    // Two lines mixed together would break the beginning or the closing quote.
    ASSERT_TRUE(line.starts_with("level=\"error\" msg=\"writer ") && line.ends_with("\"")) << line;
    ++count;
    pos = end + 1;
  }
  // 4 writers times 200 lines each.
  EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace stelvar::log

// Logging with the level of the real configuration tree (the test ZooKeeper server).

#include "src/config/log_level.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "src/base/testing/scoped_env.h"
#include "src/config/config_params.h"
#include "src/config/testing/zk_env.h"
#include "src/log/log.h"
#include "src/log/testing/level_source.h"

namespace stelvar::log {
namespace {

// Collects log output in memory for as long as it lives. The mutex is needed because lines can
// arrive from another thread while the test reads the text.
class Captured {
 public:
  Captured() {
    SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
      return base::Error();
    });
  }
  // The installed callback holds this object's address, so it is replaced before the members go
  // away.
  ~Captured() { SetOutput({}); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Polls every 5 ms and gives up after 20 s; each round searches a fresh copy of the text, so the
  // lock isn't held while sleeping.
  bool AwaitContains(std::string_view part) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Text().find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A change in the tree reaches the logger asynchronously, so the level is polled for up to 20 s
// rather than checked once.
bool AwaitLevel(std::uint32_t level) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (CurrentLevel() != level) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs before the tree environment exists.
TEST(ClogZkTest, WithoutZkUriLoggingRunsAtDebugAndRetriesOnEveryCall) {
  base::testing::ScopedEnv uri("ZK_URI", std::nullopt);
  testing::ScopedLevelSource tree(config::ReadLogLevel);
  // Set to error on purpose: finding the debug level after the next call shows that the failed
  // start changed it.
  ASSERT_TRUE(SetLogLevel("error").ok());
  Captured out;
  Debug("first");
  EXPECT_FALSE(testing::Started());
  EXPECT_EQ(CurrentLevel(), kDebugLevel);
  // Moved away from debug again, so that its return after the second call proves another start was
  // tried.
  ASSERT_TRUE(SetLogLevel("error").ok());
  Debug("second");  // passes the gate because logging has not started, and retries the start
  EXPECT_FALSE(testing::Started());
  EXPECT_EQ(CurrentLevel(), kDebugLevel);
  const std::string text = out.Text();
  EXPECT_NE(text.find(R"(level="debug" msg="first" source="log_level_test.cc:)"),
            std::string::npos);
  EXPECT_NE(text.find(R"(level="debug" msg="second")"), std::string::npos);
}

TEST(ClogZkTest, LevelChangesInTheTreeReachTheLogger) {
  base::Error err;
  auto env = config::testing::CzkTestEnv::Start(&err);
  ASSERT_TRUE(err.ok()) << "the test ZooKeeper server is needed: " << err.text();
  // Written before the first log call, because that call starts logging and reads the level.
  ASSERT_TRUE(config::SetConfigParam("loglevel", "error").ok());
  testing::ScopedLevelSource tree(config::ReadLogLevel);
  Captured out;

  Error("starts logging");
  ASSERT_TRUE(testing::Started());
  EXPECT_EQ(CurrentLevel(), kErrorLevel);
  Debug("hidden");

  // Upper case on purpose: the level's text is accepted whatever its case here.
  ASSERT_TRUE(config::SetConfigParam("loglevel", "DEBUG").ok());
  ASSERT_TRUE(AwaitLevel(kDebugLevel));
  Debug("shown");

  // An unknown level falls back to error. Waiting for the message also ensures it is in the
  // captured text before the checks below.
  ASSERT_TRUE(config::SetConfigParam("loglevel", "shouting").ok());
  ASSERT_TRUE(out.AwaitContains("level=\"error\" msg=\"Set to default log level Error\"\n"));
  EXPECT_EQ(CurrentLevel(), kErrorLevel);

  const std::string text = out.Text();
  EXPECT_NE(text.find("level=\"error\" msg=\"starts logging\"\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find(R"(level="debug" msg="shown" source="log_level_test.cc:)"
                      R"(stelvar::log::{anonymous}::ClogZkTest_LevelChangesInTheTreeReachThe)"
                      R"(Logger_Test::TestBody:)"),
            std::string::npos)
      << text;
  // Leaves a valid level in the tree in place of "shouting", since the node outlives this test.
  ASSERT_TRUE(config::SetConfigParam("loglevel", "error").ok());
}

}  // namespace
}  // namespace stelvar::log

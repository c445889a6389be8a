/*
 * Checks the Kafka set-up without a cluster: where getConfig takes its values from, how initTLS
 * reports a missing CA file, and how KafkaClientConfig fills in client settings. The configuration
 * tree is replaced by a reader passed in KafkaSetup, while the environment and working directory
 * are changed through scoped guards. Captured log text is checked along with the returned values.
 */
#include "src/config/kafka_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "src/base/testing/scoped_env.h"
#include "src/log/testing/log_capture.h"

namespace stelvar::config {
namespace {

using base::testing::ScopedEnv;

// Keeps null apart from the empty string, so a case can tell an absent variable from an empty one.
std::optional<std::string> maybe(const char* value) {
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

TEST(GetConfig, TreeFirstThenEnvironment) {
  log::testing::LogCapture log;
  struct Case {
    const char* name;
    const char* treeUri;   // null: the read fails
    const char* treeMode;  // null: the read fails
    const char* envUri;
    const char* envMode;
    std::string address;
    bool secure;
    bool ok;
  } cases[] = {
      {"tree empty, two addresses and No in the environment", "", "yes", "a:1,b:2", "No", "a:1,b:2",
       false, true},
      {"tree set: its mode, environment ignored", "k:9092", "yes", "e:1", "no", "k:9092", true,
       true},
      {"tree set with mode no", "k:9092", "no", nullptr, nullptr, "k:9092", false, true},
      {"tree unreadable, environment used", nullptr, nullptr, "e:1", "yes", "e:1", true, true},
      {"environment mode empty", nullptr, nullptr, "e:1", "", "", true, false},
      {"tree mode unreadable", "k:9092", nullptr, "e:1", "no", "", true, false},
      {"NO switches TLS off", "", "", "e:1", "NO", "e:1", false, true},
      {"false leaves TLS on", "", "", "e:1", "false", "e:1", true, true},
      {"off leaves TLS on", "", "", "e:1", "off", "e:1", true, true},
      {"0 leaves TLS on", "", "", "e:1", "0", "e:1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null text becomes a read error and "" a successful empty read, the two ways getConfig can
    // be sent to the environment.
    const KafkaSetup tree{.readParam = [&c](std::string_view name) {
      const char* v = name == "kafkauri" ? c.treeUri : c.treeMode;
      if (v == nullptr) return ConfigValue{"", base::Text("tree unreachable")};
      return ConfigValue{v, {}};
    }};
    ScopedEnv uri("KAFKA_URI", maybe(c.envUri));
    ScopedEnv mode("KAFKA_SECURE_MODE", maybe(c.envMode));
    KafkaConfig got = getConfig(tree);
    EXPECT_EQ(got.err.ok(), c.ok) << got.err.text();
    EXPECT_EQ(got.address, c.address);
    EXPECT_EQ(got.secure, c.secure);
    if (!c.ok) {
      EXPECT_EQ(base::CodeOf(got.err), "ErrInvalidInput");
    }
  }
  // One capture spans the whole table, and two cases fail: the empty environment mode and the
  // unreadable tree mode.
  EXPECT_EQ(log.Count("Invalid Kafka details: "), 2);
  EXPECT_GE(log.Count("Configured Kafka URI: a:1,b:2, Secure mode: No \\n"), 1) << log.All();
}

TEST(InitTLS, MissingCAFileIsLoggedAndReturned) {
  log::testing::LogCapture log;
  // The process id keeps test runs that happen at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("kafka-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  TLSResult r;
  {
    // The inner block ends the working directory guard before the directory is removed.
    base::testing::ScopedWorkingDir cwd(dir.string());
    ASSERT_TRUE(cwd.ok()) << cwd.error();
    r = initTLS();
  }
  std::filesystem::remove_all(dir);
  // Checked after the clean-up, so a skipped run leaves no directory behind.
  if (std::filesystem::exists("/etc/opt/ambrel/vesk/certs/rootCAs/SSCert.pem")) {
    GTEST_SKIP() << "this machine has the service's CA file installed";
  }
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(r.tls, nullptr);
  EXPECT_EQ(log.Count("Error while reading CA cert file, "), 1) << log.All();
}

TEST(KafkaClientConfig, TheConsumersClientIdAndTheAddressSplitAsGiven) {
  const kafka::ClientConfig cc = KafkaClientConfig("ReportingEvents", "a:1, b:2,", nullptr);
  EXPECT_EQ(cc.clientId, "VESKReportingEventsConsumer");
  // Splitting neither trims nor drops anything: the space before "b:2" stays, and the trailing
  // comma yields an empty last broker.
  EXPECT_EQ(cc.brokers, (std::vector<std::string>{"a:1", " b:2", ""}));
  EXPECT_EQ(cc.tls, nullptr);
}

}  // namespace
}  // namespace stelvar::config

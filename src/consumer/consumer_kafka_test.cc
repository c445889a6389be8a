/*
 * Runs the group consumer against a live broker, covering what a fake cannot show: commits another
 * client can read, librdkafka's own errors, real pauses and TLS handshakes. An admin client on the
 * plain port creates topics, writes records and inspects or sets the group's offsets, while the
 * consumer under test finds the cluster through the environment variables the fixture sets. Most
 * checks follow one order: start the consumer, call Handle, produce, wait for an offset in the
 * recording handler, then Close before looking at commits. Failures are checked through the
 * captured log as well as the returned error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "src/base/testing/scoped_env.h"
#include "src/config/kafka_setup.h"
#include "src/consumer/group.h"
#include "src/consumer/testing/recording_handler.h"
#include "src/kafka/testing/broker.h"
#include "src/log/testing/log_capture.h"

namespace stelvar::consumer {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using testing::RecordingHandler;
namespace kt = kafka::testing;

// One group serves every test. Commits are kept per group and topic, so the unique topic names are
// what stop one test from starting at another's offset.
constexpr char kGroup[] = "stelvar";

class ConsumerKafkaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(plain_.empty())
        << "STELVAR_TEST_KAFKA_PLAIN is not set: start the broker with scripts/services/kafka "
           "(scripts/test does)";
    admin_ = std::make_unique<kt::Admin>(plain_);
  }

  std::string newTopic(const char* prefix) {
    std::string t = kt::UniqueTopic(prefix);
    EXPECT_TRUE(admin_->CreateTopic(t).ok());
    return t;
  }
  // Writes one record at a time. The high watermark read before each write is the offset the
  // record will get, so the values name their offsets: on an empty topic, n = 3 gives v0, v1 and
  // v2. This holds only while nothing else writes to the topic.
  void produce(const std::string& topic, int n) {
    for (int i = 0; i < n; ++i) {
      auto [lo, hi] = admin_->Watermarks(topic);
      (void)lo;
      auto r = admin_->Produce(topic, "k", "v" + std::to_string(hi));
      // A failed assertion here ends only this helper; the calling test goes on.
      ASSERT_TRUE(r.second.ok()) << r.second.text();
    }
  }

  // Must stay declared before uri_, which is initialized from it.
  const std::string plain_ = kt::Env("STELVAR_TEST_KAFKA_PLAIN");
  // The tree is not reached in these tests: the environment names the cluster. A test may change
  // the set-up for the consumers it makes.
  config::KafkaSetup setup_{.readParam = [](std::string_view) {
    // An error, not an empty value, is what makes the set-up turn to KAFKA_URI and
    // KAFKA_SECURE_MODE.
    return config::ConfigValue{"", base::Text("no tree")};
  }};
  ScopedEnv uri_{"KAFKA_URI", plain_};
  ScopedEnv mode_{"KAFKA_SECURE_MODE", "No"};
  std::unique_ptr<kt::Admin> admin_;
  log::testing::LogCapture log_;
};

TEST_F(ConsumerKafkaTest, GroupOffsetSurvivesARestartWithItsMetadata) {
  const std::string topic = newTopic("group");
  produce(topic, 3);  // written before the group's first start: never read

  // First start: nothing committed, the newest position.
  {
    GroupConsumerResult r = NewPartitionConsumer(topic, kGroup, {}, setup_);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(log_.Count("Next offset to consume : -1\\n"), 1) << log_.All();
    EXPECT_EQ(r.consumer->StartOffset(), -1);
    RecordingHandler h(topic, {20});
    // Handle has to come before the next records are written: it turns -1 into the partition's
    // end, here 3. Records written before it would lie behind the start and never arrive.
    ASSERT_TRUE(r.consumer->Handle(h.handler()).ok());
    produce(topic, 42 - 3);  // offsets 3..41
    ASSERT_TRUE(h.WaitFor(41));
    EXPECT_EQ(h.Offsets().front(), 3);
    // 20, refused once, is read again: 39 records, one of them twice.
    const std::vector<int64_t> seen = h.Offsets();
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 20), 2);
    // Close waits for the record in hand and commits its mark, so the committed offset is final
    // only after this. The last record is 41, hence the 42 read below.
    ASSERT_TRUE(r.consumer->Close().ok());
    EXPECT_EQ(log_.Count("error in topic " + topic + " handler\\n"), 1);
    EXPECT_EQ(log_.Count("Partition consumer message channel closed.\\n"), 1) << log_.All();
  }
  // Visible to another client of the group.
  kt::Committed c = admin_->ReadCommitted(kGroup, topic);
  EXPECT_EQ(c.offset, 42) << c.err.text();
  EXPECT_EQ(c.metadata, "Next Offset to consume");

  // Restart: begins at 42 with the metadata text.
  produce(topic, 1);
  GroupConsumerResult r = NewPartitionConsumer(topic, kGroup, {}, setup_);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(log_.Count("Next offset to consume Next Offset to consume: 42\\n"), 1) << log_.All();
  RecordingHandler h(topic);
  ASSERT_TRUE(r.consumer->Handle(h.handler()).ok());
  ASSERT_TRUE(h.WaitFor(42));
  EXPECT_EQ(h.Offsets().front(), 42);
  EXPECT_TRUE(r.consumer->Close().ok());
}

TEST_F(ConsumerKafkaTest, CommittedOffsetOutsideThePartitionFollowsTheLoweringRule) {
  struct Case {
    const char* name;
    int produced;
    int64_t deleteBefore;  // 0: none
    int64_t committed;
    int64_t start;  // where Handle begins: the first record read
  } cases[] = {
      {"beyond the end (topic made anew)", 3, 0, 100, 3},
      {"below the oldest kept record: every kept record is read", 10, 8, 3, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = newTopic("lower");
    produce(topic, c.produced);
    if (c.deleteBefore > 0) {
      ASSERT_TRUE(admin_->DeleteRecordsBefore(topic, c.deleteBefore).ok());
    }
    // Plants the group's position from outside, before any consumer exists, since the consumer
    // reads it while being built.
    ASSERT_TRUE(admin_->Commit(kGroup, topic, c.committed, "Next Offset to consume").ok());

    GroupConsumerResult r = NewPartitionConsumer(topic, kGroup, {}, setup_);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    // StartOffset still gives the committed value as it was read; it is brought into the
    // partition's range only in Handle.
    EXPECT_EQ(r.consumer->StartOffset(), c.committed);
    RecordingHandler h(topic);
    ASSERT_TRUE(r.consumer->Handle(h.handler()).ok());
    // In the first case 100 in [0, 3] is lowered to 3, so this new record is the first one read.
    // In the second, 3 in [8, 10] moves up to 8, so 8 and 9 are read before this record at 10.
    produce(topic, 1);  // offset c.produced
    ASSERT_TRUE(h.WaitFor(c.produced));
    EXPECT_EQ(h.Offsets().front(), c.start);
    EXPECT_TRUE(r.consumer->Close().ok());
  }
}

TEST_F(ConsumerKafkaTest, TopicMadeAnewWhileConsumingRestartsThePartition) {
  const std::string topic = newTopic("anew");
  GroupConsumerResult r = NewPartitionConsumer(topic, kGroup, {}, setup_);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  RecordingHandler h(topic);
  ASSERT_TRUE(r.consumer->Handle(h.handler()).ok());
  produce(topic, 5);
  ASSERT_TRUE(h.WaitFor(4));

  ASSERT_TRUE(admin_->DeleteTopic(topic).ok());
  ASSERT_TRUE(admin_->CreateTopic(topic).ok());
  // The new topic uses offsets 0 to 4 again, so those seen from the old one must not satisfy the
  // waits below.
  h.Clear();
  // The consumer waits at offset 5 of a partition that now ends at 0: librdkafka reports the
  // offset out of range and stops fetching; the consumer must start again within the partition.
  bool resumed = false;
  // One record may not be enough. The restart lowers 5 to the partition's current end, so records
  // already written by then are skipped: with two written, 5 in [0, 2] becomes 2 and only the next
  // record is seen. Each round therefore writes another and waits up to a second for it.
  for (int i = 0; i < 60 && !resumed; ++i) {
    produce(topic, 1);
    auto [lo, hi] = admin_->Watermarks(topic);
    (void)lo;
    resumed = h.WaitFor(hi - 1, 1s);
  }
  EXPECT_TRUE(resumed) << log_.All();
  EXPECT_GE(log_.Count("Partition consumer error in topic " + topic), 1);
  EXPECT_GE(log_.Count("Offset out of range"), 1) << log_.All();  // librdkafka's -140
  EXPECT_TRUE(r.consumer->Close().ok());
}

TEST_F(ConsumerKafkaTest, TwoAddressesWithoutTLSFromTheEnvironment) {
  // The real parameter read: without ZK_URI the tree can't be read, so the environment counts.
  setup_.readParam = nullptr;
  ScopedEnv noTree("ZK_URI", std::nullopt);
  const std::string topic = newTopic("twoaddr");
  // The first address is expected to refuse connections, so the record can arrive only if the
  // whole list reaches the client and it goes on to the second.
  const std::string uri = "127.0.0.1:1," + plain_;
  uri_.Set(uri);
  GroupConsumerResult r = NewPartitionConsumer(topic, kGroup, {}, setup_);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(log_.Count("Configured Kafka URI: " + uri + ", Secure mode: No \\n"), 1) << log_.All();
  RecordingHandler h(topic);
  ASSERT_TRUE(r.consumer->Handle(h.handler()).ok());
  produce(topic, 1);
  EXPECT_TRUE(h.WaitFor(0));
  EXPECT_TRUE(r.consumer->Close().ok());
}

TEST_F(ConsumerKafkaTest, UnreachableClusterTakesThreeAttemptsThreeSecondsApart) {
  // Short metadata waits; the pauses are the real 3 s.
  setup_.metadataWait = 500ms;
  uri_.Set("127.0.0.1:1");
  auto t0 = std::chrono::steady_clock::now();
  GroupConsumerResult r = NewPartitionConsumer("ReportingEvents", kGroup, {}, setup_);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.err.ok());
  EXPECT_NE(base::PlatformNumber(r.err, "kafka"), 0) << r.err.text();
  // Each attempt costs a 500 ms metadata wait and a 3 s pause, the last attempt included: 3 * 3.5
  // s = 10.5 s at least. The 5 s on top allow for a slow machine.
  EXPECT_GE(took, 3 * (3s + 500ms));
  EXPECT_LT(took, 3 * (3s + 500ms) + 5s);
  // The failure is logged once for the whole series, not once per attempt.
  EXPECT_EQ(log_.Count("Error while initializing new Kafka client, "), 1) << log_.All();
}

// Runs the test body in a temporary working directory holding the service's certificate files.
class ConsumerTLSTest : public ConsumerKafkaTest {
 protected:
  void SetUp() override {
    ConsumerKafkaTest::SetUp();
    certs_ = kt::Env("STELVAR_TEST_CERTS");
    ssl_ = kt::Env("STELVAR_TEST_KAFKA_SSL");
    wronghost_ = kt::Env("STELVAR_TEST_KAFKA_SSL_WRONGHOST");
    ASSERT_FALSE(certs_.empty() || ssl_.empty() || wronghost_.empty())
        << "STELVAR_TEST_CERTS and STELVAR_TEST_KAFKA_SSL* must be set (scripts/test)";
    dir_ = std::filesystem::temp_directory_path() / kt::UniqueTopic("mq-tls");
    std::filesystem::create_directories(dir_ / "certs/rootCAs");
    // Entered only now because the directory must exist first; install() relies on it for its
    // relative target names.
    cwd_.emplace(dir_.string());
    ASSERT_TRUE(cwd_->ok()) << cwd_->error();
    mode_.Set("yes");
  }
  void TearDown() override {
    cwd_.reset();
    // dir_ is still empty when SetUp stopped at a missing variable, as TearDown runs even then.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Puts `ca` in place as the CA the consumer trusts, beside the unchanged client certificate and
  // key. Overwriting is needed because a test calls this several times in the same directory.
  void install(const std::string& ca) {
    namespace fs = std::filesystem;
    const auto opt = fs::copy_options::overwrite_existing;
    fs::copy_file(certs_ + "/" + ca, "certs/rootCAs/SSCert.pem", opt);
    fs::copy_file(certs_ + "/client.pem", "certs/servercert.pem", opt);
    fs::copy_file(certs_ + "/client.key", "certs/serverkey.pem", opt);
  }

  std::string certs_, ssl_, wronghost_;
  std::filesystem::path dir_;
  std::optional<base::testing::ScopedWorkingDir> cwd_;  // back in the old one before dir_ goes
};

TEST_F(ConsumerTLSTest, ConsumesOverTLSAndRefusesAWrongCAOrHost) {
  const std::string topic = newTopic("tls");
  install("ca.pem");
  uri_.Set(ssl_);
  {
    GroupConsumerResult r = NewPartitionConsumer(topic, kGroup, {}, setup_);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    RecordingHandler h(topic);
    ASSERT_TRUE(r.consumer->Handle(h.handler()).ok());
    // Written through the plain port, so only the consumer depends on the certificates.
    produce(topic, 1);
    EXPECT_TRUE(h.WaitFor(0));
    EXPECT_TRUE(r.consumer->Close().ok());
    EXPECT_EQ(admin_->ReadCommitted(kGroup, topic).offset, 1);
  }

  // Both cases below use up their attempts, so shorter waits keep the test quick.
  setup_.pause = 100ms;
  setup_.metadataWait = 2s;
  struct Case {
    const char* name;
    std::string ca;
    std::string broker;
  } cases[] = {
      {"another CA", "other-ca.pem", ssl_},
      {"certificate for another host", "ca.pem", wronghost_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.ca);
    uri_.Set(c.broker);
    GroupConsumerResult r = NewPartitionConsumer(topic, kGroup, {}, setup_);
    EXPECT_FALSE(r.err.ok());
    // Error texts end up in logs, so they must not carry the client's key.
    EXPECT_EQ(r.err.text().find("PRIVATE KEY"), std::string::npos);
  }
  // One line for each of the two failing cases; the successful start above adds none.
  EXPECT_EQ(log_.Count("Error while initializing new Kafka client, "), 2) << log_.All();
}

}  // namespace
}  // namespace stelvar::consumer

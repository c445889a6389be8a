#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/kafka/client.h"
#include "src/kafka/offset_manager.h"
#include "src/kafka/partition_consumer.h"
#include "src/kafka/testing.h"

namespace stelvar::kafka {
namespace {

using namespace std::chrono_literals;
using testing::Env;

class KafkaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = Env("STELVAR_TEST_KAFKA_PLAIN");
    ASSERT_FALSE(plain_.empty())
        << "STELVAR_TEST_KAFKA_PLAIN is not set: start the broker with scripts/services/kafka "
           "(scripts/test does)";
    admin_ = std::make_unique<testing::Admin>(plain_);
  }

  std::unique_ptr<RdKafkaClient> connect(const std::string& brokers) {
    ClientConfig cfg{.clientId = "VESKtestConsumer", .brokers = {brokers}, .tls = nullptr};
    auto r = RdKafkaClient::Connect(cfg);
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    return std::move(r.client);
  }

  // Polls until a record or error arrives (or the deadline).
  static PollResult next(PartitionConsumer& pc, std::chrono::seconds deadline = 20s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      PollResult r = pc.Poll(100ms);
      if (r.kind != PollResult::Kind::kNone) return r;
    }
    return {};
  }

  std::string plain_;
  std::unique_ptr<testing::Admin> admin_;
};

TEST_F(KafkaTest, ConsumesRecordsInOrderAndEndsOnClose) {
  const std::string topic = testing::UniqueTopic("pc");
  ASSERT_TRUE(admin_->CreateTopic(topic).ok());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(admin_->Produce(topic, "k" + std::to_string(i), "v").second.ok());

  auto client = connect(plain_);
  ASSERT_NE(client, nullptr);
  Watermarks w = client->QueryWatermarks(topic, 0, 5s);
  ASSERT_TRUE(w.err.ok()) << w.err.text();
  EXPECT_EQ(w.low, 0);
  EXPECT_EQ(w.high, 3);

  RdKafkaConsumer consumer(*client);
  auto pc = consumer.ConsumePartition(topic, 0, 1);
  ASSERT_TRUE(pc.err.ok()) << pc.err.text();
  for (int64_t want = 1; want < 3; ++want) {
    PollResult r = next(*pc.consumer);
    ASSERT_EQ(r.kind, PollResult::Kind::kRecord) << r.err.text();
    EXPECT_EQ(r.record.offset, want);
    EXPECT_EQ(r.record.key, "k" + std::to_string(want));
    EXPECT_EQ(r.record.value, "v");
    EXPECT_EQ(r.record.topic, topic);
  }

  // Close from another thread while this one waits: the wait ends with kClosed.
  std::jthread closer([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(pc.consumer->Close().ok());
  });
  auto t0 = std::chrono::steady_clock::now();
  PollResult r = pc.consumer->Poll(10s);
  while (r.kind == PollResult::Kind::kNone) r = pc.consumer->Poll(10s);
  EXPECT_EQ(r.kind, PollResult::Kind::kClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  closer.join();
  EXPECT_EQ(pc.consumer->Poll(10ms).kind, PollResult::Kind::kClosed);
  consumer.Close();
  EXPECT_FALSE(client->closed());
  client->Close();
  EXPECT_TRUE(client->closed());
}

TEST_F(KafkaTest, OutOfRangeOffsetIsReportedAndResetResumesAtTheChosenOffset) {
  const std::string topic = testing::UniqueTopic("oor");
  ASSERT_TRUE(admin_->CreateTopic(topic).ok());
  ASSERT_TRUE(admin_->Produce(topic, "", "a").second.ok());
  ASSERT_TRUE(admin_->Produce(topic, "", "b").second.ok());

  auto client = connect(plain_);
  ASSERT_NE(client, nullptr);
  RdKafkaConsumer consumer(*client);
  auto pc = consumer.ConsumePartition(topic, 0, 50);
  ASSERT_TRUE(pc.err.ok()) << pc.err.text();
  PollResult r = next(*pc.consumer);
  ASSERT_EQ(r.kind, PollResult::Kind::kError);
  EXPECT_EQ(base::PlatformNumber(r.err, "kafka"), kErrAutoOffsetReset) << r.err.text();
  EXPECT_EQ(r.errOffset, 50);

  auto reset = pc.consumer->ResetOffset(
      [](int64_t low, int64_t high) {
        EXPECT_EQ(low, 0);
        EXPECT_EQ(high, 2);
        return int64_t{1};
      },
      5s);
  ASSERT_TRUE(reset.err.ok()) << reset.err.text();
  EXPECT_TRUE(reset.restarted);
  EXPECT_EQ(reset.offset, 1);
  r = next(*pc.consumer);
  ASSERT_EQ(r.kind, PollResult::Kind::kRecord) << r.err.text();
  EXPECT_EQ(r.record.offset, 1);
  EXPECT_EQ(r.record.value, "b");
}

TEST_F(KafkaTest, OffsetManagerFetchesCommitsWithMetadataAndIgnoresMarksAfterClose) {
  const std::string topic = testing::UniqueTopic("om");
  const std::string group = testing::UniqueTopic("group");
  ASSERT_TRUE(admin_->CreateTopic(topic).ok());
  auto client = connect(plain_);
  ASSERT_NE(client, nullptr);

  auto [om, err] = RdKafkaOffsetManager::New(*client, group, 200ms);
  ASSERT_TRUE(err.ok()) << err.text();
  auto pom = om->ManagePartition(topic, 0);
  ASSERT_TRUE(pom.err.ok()) << pom.err.text();
  // Nothing committed: librdkafka's -1001 is the newest, with no metadata.
  EXPECT_EQ(pom.manager->NextOffset(), kOffsetNewest);
  EXPECT_EQ(pom.manager->NextMetadata(), "");

  // The committer commits a mark in the background, visible to another handle in the group.
  pom.manager->MarkOffset(42, "Next Offset to consume");
  testing::Committed c;
  for (int i = 0; i < 100; ++i) {
    c = admin_->ReadCommitted(group, topic);
    if (c.err.ok() && c.offset == 42) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(c.offset, 42) << c.err.text();
  EXPECT_EQ(c.metadata, "Next Offset to consume");

  // Close commits the last mark at once; a mark after it changes nothing.
  pom.manager->MarkOffset(43, "last");
  ASSERT_TRUE(om->Close().ok());
  pom.manager->MarkOffset(99, "late");
  pom.manager->Close();
  c = admin_->ReadCommitted(group, topic);
  EXPECT_EQ(c.offset, 43) << c.err.text();
  EXPECT_EQ(c.metadata, "last");

  // A new manager in the group starts where the last commit points.
  auto [om2, err2] = RdKafkaOffsetManager::New(*client, group);
  ASSERT_TRUE(err2.ok());
  auto pom2 = om2->ManagePartition(topic, 0);
  ASSERT_TRUE(pom2.err.ok()) << pom2.err.text();
  EXPECT_EQ(pom2.manager->NextOffset(), 43);
  EXPECT_EQ(pom2.manager->NextMetadata(), "last");
  EXPECT_TRUE(om2->Close().ok());
}

TEST_F(KafkaTest, UnreachableBrokerFailsWithTheClientsError) {
  ClientConfig cfg{
      .clientId = "x", .brokers = {"127.0.0.1:1"}, .tls = nullptr, .metadataWait = 1500ms};
  auto r = RdKafkaClient::Connect(cfg);
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.client, nullptr);
  EXPECT_NE(base::PlatformNumber(r.err, "kafka"), 0) << r.err.text();
  EXPECT_NE(r.err.text().find("127.0.0.1:1"), std::string::npos) << r.err.text();
}

TEST_F(KafkaTest, TLSListenersAcceptTheRunsCertificatesOnly) {
  const std::string certs = Env("STELVAR_TEST_CERTS");
  const std::string ssl = Env("STELVAR_TEST_KAFKA_SSL");
  const std::string wronghost = Env("STELVAR_TEST_KAFKA_SSL_WRONGHOST");
  const std::string tls13 = Env("STELVAR_TEST_KAFKA_SSL_TLS13");
  ASSERT_FALSE(certs.empty() || ssl.empty() || wronghost.empty() || tls13.empty())
      << "STELVAR_TEST_CERTS and STELVAR_TEST_KAFKA_SSL* must be set (scripts/test)";
  struct Case {
    const char* name;
    std::string broker;
    std::string ca;
    uint16_t minVersion, maxVersion;
    bool ok;
  } cases[] = {
      {"run's CA", ssl, "ca.pem", 771, 772, true},
      {"TLS 1.3 only", ssl, "ca.pem", 772, 772, true},
      {"another CA", ssl, "other-ca.pem", 771, 772, false},
      {"CA file without certificates", ssl, "empty-ca.pem", 771, 772, false},
      {"certificate for another host", wronghost, "ca.pem", 771, 772, false},
      {"range below the broker's", tls13, "ca.pem", 771, 771, false},
      {"range meeting the broker's", tls13, "ca.pem", 771, 772, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = std::make_shared<TLSMaterial>(*testing::LoadTLS(certs, c.ca));
    tls->minVersion = c.minVersion;
    tls->maxVersion = c.maxVersion;
    ClientConfig cfg{.clientId = "VESKtlsConsumer",
                     .brokers = {c.broker},
                     .tls = tls,
                     .metadataWait = c.ok ? 10s : 3s};
    auto r = RdKafkaClient::Connect(cfg);
    EXPECT_EQ(r.err.ok(), c.ok) << r.err.text();
    if (!c.ok) {
      EXPECT_EQ(r.err.text().find("PRIVATE KEY"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace stelvar::kafka

/*
 * Runs RdKafkaClient::Connect against addresses and checks how the attempt ends. One test uses a
 * loopback address where no broker is expected; the other walks a table of TLS cases over three
 * listeners named by environment variables. A missing variable fails the test instead of skipping
 * it.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/kafka/client.h"
#include "src/kafka/testing/broker.h"

namespace stelvar::kafka {
namespace {

using namespace std::chrono_literals;
using testing::Env;

class KafkaTest : public ::testing::Test {
 protected:
  // A failed ASSERT here also keeps the test body from running, so the plaintext broker's variable
  // is needed even by the TLS test.
  void SetUp() override {
    plain_ = Env("STELVAR_TEST_KAFKA_PLAIN");
    ASSERT_FALSE(plain_.empty())
        << "STELVAR_TEST_KAFKA_PLAIN is not set: start the broker with scripts/services/kafka "
           "(scripts/test does)";
    admin_ = std::make_unique<testing::Admin>(plain_);
  }

  std::string plain_;
  std::unique_ptr<testing::Admin> admin_;
};

TEST_F(KafkaTest, UnreachableBrokerFailsWithTheClientsError) {
  ClientConfig cfg{
      .clientId = "x", .brokers = {"127.0.0.1:1"}, .tls = nullptr, .metadataWait = 1500ms};
  auto r = RdKafkaClient::Connect(cfg);
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.client, nullptr);
  // Zero would mean an error without a librdkafka code; callers decide by that number, not by the
  // text.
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
    // `ok` is the expected outcome. With the tls13 listener, 771 to 771 must fail, while 771 to
    // 772 connects because the ranges meet at 772.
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
    // Each case changes its own copy of the material; once in the config it is reachable only as
    // const.
    auto tls = std::make_shared<TLSMaterial>(*testing::LoadTLS(certs, c.ca));
    tls->minVersion = c.minVersion;
    tls->maxVersion = c.maxVersion;
    // An attempt that cannot succeed may use up its whole wait, so the failing cases get the
    // shorter one.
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

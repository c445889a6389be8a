/*
 * Works out how to reach the configured Kafka cluster and opens a client for it. ConnectKafka runs
 * the steps in order: getConfig yields the address and TLS mode, initTLS loads certificates when
 * that mode is secure, and KafkaClientConfig turns both into settings for the connector. A failure
 * in the first two steps ends the call at once, while the connect itself is retried. Errors travel
 * as values inside the result structs, so err is checked before the rest is used.
 */
#include "src/config/kafka_setup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>
#include <utility>

#include "src/base/strings.h"
#include "src/kafka/client.h"
#include "src/log/log.h"
#include "src/ssl/client_tls.h"

namespace stelvar::config {

namespace {

constexpr int kClientAttempts = 3;

// An unset variable reads as empty, since building a std::string from a null pointer is undefined.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

KafkaConfig getConfig(const KafkaSetup& setup) {
  auto readParam = [&setup](std::string_view name) {
    return setup.readParam ? setup.readParam(name) : GetConfigParam(name);
  };
  std::string address, mode;
  Error readErr;
  ConfigValue uri = readParam("kafkauri");
  // Address and mode come from the same source: once the tree gives an address, the environment's
  // mode is not consulted, even if the tree's mode can't be read.
  if (uri.err || uri.value.empty()) {
    address = env("KAFKA_URI");
    mode = env("KAFKA_SECURE_MODE");
    readErr = uri.err;
  } else {
    address = uri.value;
    ConfigValue m = readParam("kafkasecuremode");
    mode = m.err ? std::string() : m.value;
    readErr = m.err;
  }
  log::Debugf("Configured Kafka URI: %v, Secure mode: %v \n", address, mode);
  if (!address.empty() && !mode.empty()) {
    std::string lower = mode;
    // Lower-casing makes "No" and "NO" equal to "no", the one value that turns TLS off; "false" or
    // "0" leaves it on. The unsigned char parameter keeps std::tolower defined for bytes above
    // 127.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return {address, lower != "no", {}};
  }
  log::Errorf("Invalid Kafka details: %v\n", readErr);
  return {"", true, base::New("ErrInvalidInput", "Invalid Kafka details", readErr)};
}

TLSResult initTLS() {
  ssl::ClientTLSFilesResult r = ssl::LoadClientTLSFiles();
  if (r.err) {
    if (r.failedAt == ssl::InitTLSStep::kReadCA) {
      log::Errorf("Error while reading CA cert file, %v\n", r.err);
    } else {
      log::Errorf("Error while loading certificate and key pair, %v\n", r.err);
    }
    return {nullptr, r.err};
  }
  auto tls = std::make_shared<kafka::TLSMaterial>();
  tls->caPem = r.files.caPem;
  tls->certPem = r.files.certPem;
  tls->keyPem = r.files.keyPem;
  tls->minVersion = r.files.minVersion;
  tls->maxVersion = r.files.maxVersion;
  return {tls, {}};
}

kafka::ClientConfig KafkaClientConfig(const std::string& topic, const std::string& address,
                                      std::shared_ptr<const kafka::TLSMaterial> tls) {
  kafka::ClientConfig cc;
  cc.clientId = "VESK" + topic + "Consumer";
  cc.brokers = base::SplitList(address);
  cc.tls = std::move(tls);
  return cc;
}

kafka::ClientResult ConnectKafka(const std::string& topic, kafka::Connector& connector,
                                 const KafkaSetup& setup) {
  KafkaConfig cfg = getConfig(setup);
  if (cfg.err) {
    log::Errorf("Error while getting configured Kafka details, %v\n", cfg.err);
    return {nullptr, cfg.err};
  }
  // Stays null when the mode is "no", which leaves cc.tls unset.
  std::shared_ptr<const kafka::TLSMaterial> material;
  if (cfg.secure) {
    TLSResult tls = initTLS();
    if (tls.err) {
      log::Errorf("Error while initializing TLS, %v\n", tls.err);
      return {nullptr, tls.err};
    }
    material = tls.tls;
  }
  kafka::ClientConfig cc = KafkaClientConfig(topic, cfg.address, std::move(material));
  cc.metadataWait = setup.metadataWait;

  Error err;
  // The pause also follows the last failure, so with the default 3 s a call that fails three times
  // spends 9 s in pauses besides the attempts. The last error is the one returned.
  for (int attempt = 1; attempt <= kClientAttempts; ++attempt) {
    kafka::ClientResult r = connector.Connect(cc);
    if (!r.err) return r;
    err = r.err;
    std::this_thread::sleep_for(setup.pause);
  }
  log::Errorf("Error while initializing new Kafka client, %v\n", err);
  return {nullptr, err};
}

kafka::ClientResult ConnectKafka(const std::string& topic) {
  static kafka::RdKafkaConnector connector;
  return ConnectKafka(topic, connector);
}

}  // namespace stelvar::config

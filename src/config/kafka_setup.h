#pragma once

// The Kafka set-up shared by the service's consumers and stelvarctl: where the cluster is and
// whether it speaks TLS (the parameters "kafkauri" and "kafkasecuremode", else the environment),
// the TLS material from the service's certificate files, and the client settings of the
// consumer of a topic. Each function logs the step that failed, with the service's texts.
//
// Thread rules: any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/config/config_params.h"
#include "src/kafka/kafka.h"

namespace stelvar::config {

// Where the set-up reads its parameters and how long its client attempts wait. The service uses
// the defaults; tests name another reader or shorter waits.
struct KafkaSetup {
  // Reads a parameter (empty: GetConfigParam, the configuration tree).
  std::function<ConfigValue(std::string_view)> readParam;
  // The pause after a failed client attempt.
  std::chrono::milliseconds pause = std::chrono::seconds(3);
  // The metadata wait of each client attempt, and of the consumer's watermark queries.
  std::chrono::milliseconds metadataWait = std::chrono::seconds(10);
};

struct [[nodiscard]] KafkaConfig {
  std::string address;
  bool secure = true;
  Error err;
};
// The cluster's address and TLS mode: the parameters "kafkauri" and "kafkasecuremode", or the
// environment (KAFKA_URI, KAFKA_SECURE_MODE) when "kafkauri" can't be read or is empty. Fails
// with the coded error "ErrInvalidInput" when either text is empty.
KafkaConfig getConfig(const KafkaSetup& setup = {});

struct [[nodiscard]] TLSResult {
  std::shared_ptr<const kafka::TLSMaterial> tls;
  Error err;
};
// The client TLS material from the service's certificate files; logs which step failed.
TLSResult initTLS();

// The settings of the client that consumes `topic` from the cluster at `address` (a
// comma-separated list, taken as it is): its client id ("VESK" + topic + "Consumer"), the
// brokers, and TLS when `tls` is given.
kafka::ClientConfig KafkaClientConfig(const std::string& topic, const std::string& address,
                                      std::shared_ptr<const kafka::TLSMaterial> tls);

// A client for the configured cluster (getConfig, initTLS, KafkaClientConfig), in up to 3
// attempts with setup.pause (3 s) after each failed one; logs the step that failed.
kafka::ClientResult ConnectKafka(const std::string& topic, kafka::Connector& connector,
                                 const KafkaSetup& setup = {});
// The same with librdkafka.
kafka::ClientResult ConnectKafka(const std::string& topic);

}  // namespace stelvar::config

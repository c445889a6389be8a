#pragma once

// The Kafka set-up shared by the service's consumers and stelvarctl: where the cluster is and
// whether it speaks TLS (the parameters "kafkauri" and "kafkasecuremode", else the environment),
// the TLS material from the service's certificate files, and the client settings of the
// consumer of a topic. Each function logs the step that failed, with the service's texts.
//
// Thread rules: any thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/config/config_params.h"
#include "src/kafka/kafka.h"

namespace stelvar::config {

struct [[nodiscard]] KafkaConfig {
  std::string address;
  bool secure = true;
  Error err;
};
// The cluster's address and TLS mode: the parameters "kafkauri" and "kafkasecuremode", or the
// environment (KAFKA_URI, KAFKA_SECURE_MODE) when "kafkauri" can't be read or is empty. Fails
// with the coded error "ErrInvalidInput" when either text is empty.
KafkaConfig getConfig();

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
// attempts with a pause of 3 s after each failed one; logs the step that failed.
kafka::ClientResult ConnectKafka(const std::string& topic, kafka::Connector& connector);
// The same with librdkafka.
kafka::ClientResult ConnectKafka(const std::string& topic);

// The metadata wait of one ConnectKafka attempt (10 s, unless a test changed it).
std::chrono::milliseconds KafkaMetadataWait();

}  // namespace stelvar::config

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/kafka/kafka.h"

// The librdkafka implementation of the Client interface (kafka.h). This layer is the only code
// that includes rdkafka.h.
struct rd_kafka_s;                       // librdkafka's rd_kafka_t
struct rd_kafka_topic_partition_list_s;  // librdkafka's rd_kafka_topic_partition_list_t
struct rd_kafka_conf_s;                  // librdkafka's rd_kafka_conf_t
struct rd_kafka_queue_s;                 // librdkafka's rd_kafka_queue_t

namespace stelvar::kafka {

struct HandleDeleter {
  void operator()(rd_kafka_s* rk) const;  // rd_kafka_destroy
};

// A partition list of this layer's own making.
struct ListDeleter {
  void operator()(rd_kafka_topic_partition_list_s* l) const;  // ..._list_destroy
};
using ListPtr = std::unique_ptr<rd_kafka_topic_partition_list_s, ListDeleter>;

struct QueueDeleter {
  void operator()(rd_kafka_queue_s* q) const;  // rd_kafka_queue_destroy
};

class RdKafkaClient;

struct [[nodiscard]] RdKafkaClientResult {
  std::unique_ptr<RdKafkaClient> client;  // null on failure
  Error err;
};

// A connection to the cluster: a librdkafka handle without a group, for the cluster's metadata,
// watermarks and groups; group consumers make handles of their own from its configuration.
//
// Thread rules: Connect, NewGroupConsumer, Close and the destructor on one thread;
// QueryWatermarks and Reach from any thread while the client is open. Everything opened on it must
// be closed before Close.
class RdKafkaClient final : public Client {
 public:
  // One attempt: creates the handle and waits up to config.metadataWait for the cluster's
  // metadata. Fails (and keeps no handle) when no broker answered; the error carries librdkafka's
  // code and, where one was reported, the last broker error (e.g. the refused connection or the
  // failed TLS handshake).
  static RdKafkaClientResult Connect(const ClientConfig& config);

  struct State;  // the handle's callback state (last broker error)
  struct Tag {
   private:
    Tag() = default;
    friend class RdKafkaClient;
  };
  // Made by Connect only (Tag can't be made elsewhere).
  RdKafkaClient(Tag, ClientConfig config, std::unique_ptr<State> state, rd_kafka_s* handle);
  ~RdKafkaClient() override;
  RdKafkaClient(const RdKafkaClient&) = delete;
  RdKafkaClient& operator=(const RdKafkaClient&) = delete;

  Watermarks QueryWatermarks(const std::string& topic, int32_t partition,
                             std::chrono::milliseconds timeout) const override;
  Error Reach(std::chrono::milliseconds timeout) const override;
  GroupConsumerResult NewGroupConsumer(const GroupConfig& config) override;
  // Asks the group's coordinator (rd_kafka_list_groups); a group it does not know has no
  // members, which is no error.
  GroupMembersResult GroupMembers(const std::string& group,
                                  std::chrono::milliseconds timeout) const override;

  // Destroys the handle. Later calls are no-ops.
  void Close() override;
  bool closed() const { return handle_ == nullptr; }

  const ClientConfig& config() const { return config_; }

  // The librdkafka handle, for the other wrappers of this layer.
  rd_kafka_s* handle() const { return handle_.get(); }

 private:
  ClientConfig config_;
  std::unique_ptr<State> state_;  // outlives handle_ (declared first, destroyed last)
  std::unique_ptr<rd_kafka_s, HandleDeleter> handle_;
};

// Connects with RdKafkaClient::Connect.
class RdKafkaConnector final : public Connector {
 public:
  ClientResult Connect(const ClientConfig& config) override;
};

using HandlePtr = std::unique_ptr<rd_kafka_s, HandleDeleter>;

namespace internal {
struct [[nodiscard]] NewHandleResult {
  HandlePtr rk;
  Error err;
};
// What a handle needs beyond the shared configuration.
struct HandleOptions {
  // Set after the shared settings: a name given there too takes the value given here.
  std::vector<std::pair<std::string, std::string>> settings;
  // Called on the configuration last, before the handle is made (callbacks and their opaque).
  std::function<void(rd_kafka_conf_s*)> configure;
};
// The librdkafka configuration shared by every handle this layer makes: client id, brokers,
// enable.auto.commit=false, auto.offset.reset=error and, with TLS, the material, the host name
// check and the version range. `groupId` empty: no group. Used by RdKafkaClient and
// RdKafkaGroupConsumer.
// `opaque` is handed to the error callback (an RdKafkaClient::State*), or null.
NewHandleResult newHandle(const ClientConfig& config, const std::string& groupId,
                          RdKafkaClient::State* opaque, const HandleOptions& options = {});
// An error of library "kafka": "<context>: <librdkafka's text>".
Error kafkaError(int code, std::string_view context);
}  // namespace internal

}  // namespace stelvar::kafka

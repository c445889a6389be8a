#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"

// RAII wrappers over librdkafka's C API. This layer is the only code that includes rdkafka.h;
// the queue consumer above it sees these small types. Every error is a platform error of library
// "kafka" carrying librdkafka's error code (base::PlatformNumber(err, "kafka")).
struct rd_kafka_s;  // librdkafka's rd_kafka_t

namespace stelvar::kafka {

inline constexpr std::string_view kLibrary = "kafka";

// librdkafka's codes that callers decide on.
inline constexpr long long kErrOffsetOutOfRange = 1;      // broker: OFFSET_OUT_OF_RANGE
inline constexpr long long kErrAutoOffsetReset = -140;    // local: offset out of range met while
                                                          // fetching, with auto.offset.reset=error
inline constexpr long long kErrTransport = -195;          // local: broker transport failure
inline constexpr long long kErrTimedOut = -185;           // local: timed out

// Kafka's offset conventions.
inline constexpr int64_t kOffsetNewest = -1;  // the next record to be written
inline constexpr int64_t kOffsetOldest = -2;  // the oldest record kept

// TLS material for a client, by content. The key is wiped when this is destroyed.
struct TLSMaterial {
  std::string caPem;    // trusted roots; the system's roots are never added
  std::string certPem;  // client certificate chain
  std::string keyPem;   // client private key: never logged, never part of an error text
  // Protocol version range as TLS numbers them (771 = TLS 1.2, 772 = TLS 1.3).
  uint16_t minVersion = 771;
  uint16_t maxVersion = 772;

  TLSMaterial() = default;
  TLSMaterial(const TLSMaterial& other) = default;
  TLSMaterial& operator=(const TLSMaterial& other);
  ~TLSMaterial();
};

struct ClientConfig {
  std::string clientId;
  // Broker addresses as given; librdkafka gets them joined with ",".
  std::vector<std::string> brokers;
  // Absent: plaintext. Present: TLS with this material, the broker's host name checked.
  std::shared_ptr<const TLSMaterial> tls;
  // How long one connection attempt waits for the cluster's metadata.
  std::chrono::milliseconds metadataWait{10000};
};

struct HandleDeleter {
  void operator()(rd_kafka_s* rk) const;  // rd_kafka_destroy
};

class Client;

struct ClientResult {
  std::unique_ptr<Client> client;  // null on failure
  Error err;
};

struct Watermarks {
  int64_t low = 0;   // offset of the oldest record kept
  int64_t high = 0;  // offset the next record will get
  Error err;
};

// A connection to the cluster: a librdkafka consumer handle without a group, with automatic
// commits off and auto.offset.reset=error. Partition consumers are opened on it; offset managers
// make handles of their own from its configuration.
//
// Thread rules: Connect, Close and the destructor on one thread; QueryWatermarks from any
// thread while the client is open. Everything opened on it must be closed before Close.
class Client {
 public:
  // One attempt: creates the handle and waits up to config.metadataWait for the cluster's
  // metadata. Fails (and keeps no handle) when no broker answered; the error carries librdkafka's
  // code and, where one was reported, the last broker error (e.g. the refused connection or the
  // failed TLS handshake).
  static ClientResult Connect(const ClientConfig& config);

  struct State;  // the handle's callback state (last broker error)
  struct Tag {
   private:
    Tag() = default;
    friend class Client;
  };
  // Made by Connect only (Tag can't be made elsewhere).
  Client(Tag, ClientConfig config, std::unique_ptr<State> state, rd_kafka_s* handle);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The partition's oldest kept offset and the offset of the next record to be written.
  Watermarks QueryWatermarks(const std::string& topic, int32_t partition,
                             std::chrono::milliseconds timeout) const;

  // Destroys the handle. Later calls are no-ops.
  Error Close();
  bool closed() const { return handle_ == nullptr; }

  const ClientConfig& config() const { return config_; }

  // The librdkafka handle, for the other wrappers of this layer.
  rd_kafka_s* handle() const { return handle_.get(); }

 private:
  ClientConfig config_;
  std::unique_ptr<State> state_;  // outlives handle_ (declared first, destroyed last)
  std::unique_ptr<rd_kafka_s, HandleDeleter> handle_;
};

// The librdkafka configuration shared by every handle this layer makes: client id, brokers,
// enable.auto.commit=false, auto.offset.reset=error and, with TLS, the material, the host name
// check and the version range. `groupId` empty: no group. Used by Client and OffsetManager.
using HandlePtr = std::unique_ptr<rd_kafka_s, HandleDeleter>;

namespace internal {
struct NewHandleResult {
  HandlePtr rk;
  Error err;
};
// `opaque` is handed to the error callback (a Client::State*), or null.
NewHandleResult newHandle(const ClientConfig& config, const std::string& groupId,
                          Client::State* opaque);
// An error of library "kafka": "<context>: <librdkafka's text>".
Error kafkaError(int code, std::string_view context);
// Applies the TLS version range to the process's OpenSSL configuration (system_default
// section), which the next SSL_CTX librdkafka makes picks up. Exposed for tests.
Error applyTLSVersionRange(uint16_t minVersion, uint16_t maxVersion);
}  // namespace internal

}  // namespace stelvar::kafka

#pragma once

// The interfaces of this layer: the small view of a Kafka cluster that the queue consumer uses.
// The librdkafka wrappers implement them (client.h, group_consumer.h);
// tests of the code above plug in another implementation here. Every error of the librdkafka
// implementation is a platform error of library "kafka" carrying librdkafka's error code
// (base::PlatformNumber(err, "kafka")).
//
// Lifetimes: a Client outlives everything opened on it; group consumers are closed (or destroyed)
// before the client is closed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace stelvar::kafka {

inline constexpr std::string_view kLibrary = "kafka";

// librdkafka's code that callers decide on: an offset out of range met while fetching, with
// auto.offset.reset=error. librdkafka stops fetching the partition after reporting it.
inline constexpr long long kErrAutoOffsetReset = -140;

// Whether a consumption error with librdkafka's `code` says that the client cannot deliver the
// record (or compressed batch) at the error's offset, whatever the number of tries: it failed to
// decompress, exceeds a size limit, is corrupt or uses a format the client does not know. The
// client fetches that offset again and again and reports the same error each time. Decided by
// the code alone; a broker that is down, a leader change or a time-out never counts.
bool IsUndeliverable(long long code);

// Whether librdkafka's `code` says that the topic, or the partition asked for, does not exist
// (as the cluster's metadata tells it, or the broker answers).
bool IsUnknownTopicOrPartition(long long code);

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
  TLSMaterial& operator=(const TLSMaterial& other) = delete;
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

struct [[nodiscard]] Watermarks {
  int64_t low = 0;   // offset of the oldest record kept
  int64_t high = 0;  // offset the next record will get
  Error err;
};

// One record of a partition, copied out of the library's buffers.
struct Record {
  std::string key;
  std::string value;
  std::string topic;
  int64_t offset = 0;
  int32_t partition = 0;
};

// One partition of a topic.
struct TopicPartition {
  std::string topic;
  int32_t partition = 0;
  friend auto operator<=>(const TopicPartition&, const TopicPartition&) = default;
};

struct [[nodiscard]] PollResult {
  enum class Kind {
    kNone,    // nothing arrived within the timeout
    kRecord,  // `record` holds the next record
    kError,   // `err` holds an error met while consuming (librdkafka's code as its number);
              // `errOffset` the offset it concerns, where librdkafka names one (else -1001)
    kClosed,  // Close was called: the stream has ended and stays ended
  };
  Kind kind = Kind::kNone;
  Record record;
  Error err;
  int64_t errOffset = -1001;
  int32_t errPartition = -1;  // the partition `err` concerns, where librdkafka names one
};

// How a group member takes part in its group.
struct GroupConfig {
  std::string group;
  // The member is dropped from the group when the coordinator hears nothing from it for this
  // long (its partitions go to the others); session.timeout.ms.
  std::chrono::milliseconds sessionTimeout{10000};
  // The member leaves the group when it does not poll for this long; max.poll.interval.ms.
  std::chrono::milliseconds maxPollInterval{300000};
  // How often the topic's partitions are looked up, so that an added one is assigned;
  // topic.metadata.refresh.interval.ms.
  std::chrono::milliseconds metadataRefresh{30000};
  // Where a fetch at an offset outside the partition goes on. false: at the oldest record kept
  // (auto.offset.reset=earliest). true: nowhere; Poll reports kErrAutoOffsetReset and the
  // partition is fetched again only after Assign names another offset (auto.offset.reset=error).
  bool reportOutOfRange = false;
};

struct [[nodiscard]] CommittedOffset {
  int64_t next = kOffsetNewest;  // kOffsetNewest when the group never committed the partition
  std::string metadata;          // empty then
  Error err;
};

// What a group member is told about its assignment. Called on the polling thread, inside
// GroupConsumer::Poll or Close.
class GroupListener {
 public:
  virtual ~GroupListener() = default;
  // Partitions newly given to this member (cooperative: added to those it has). Returns, for
  // each in the same order, the offset to start at: an absolute offset, kOffsetOldest, or
  // kOffsetStored (the group's committed offset; the oldest kept when there is none).
  virtual std::vector<int64_t> OnAssigned(std::span<const TopicPartition> added) = 0;
  // Partitions about to be taken from this member. `lost` is true when they are already gone
  // (the session timed out or the member was fenced): another member may be consuming them.
  // When this returns the member gives them up.
  virtual void OnRevoked(std::span<const TopicPartition> revoked, bool lost) = 0;
};

// Start at the group's committed offset (see GroupListener::OnAssigned).
inline constexpr int64_t kOffsetStored = -1000;

// A member of a consumer group consuming the partitions the group assigns it, with the
// cooperative-sticky assignor, automatic commits off and offsets committed explicitly.
//
// A member either joins the group (Subscribe) or consumes one partition assigned by hand
// (Assign): it then never joins, has no listener, and commits outside the group's generations,
// which the coordinator accepts while the group has no members.
//
// Thread rules: Subscribe, Assign, Poll, Pause, Resume, Seek, Commit, Committed, HighWatermark
// and Close on one thread (the listener is called on it, inside Poll and Close); Wake from any
// thread.
class GroupConsumer {
 public:
  virtual ~GroupConsumer() = default;

  // Joins the group for `topic`; `listener` must outlive this consumer.
  virtual Error Subscribe(const std::string& topic, GroupListener& listener) = 0;

  // Consumes `tp` alone from `offset` (absolute, kOffsetOldest or kOffsetNewest) without joining
  // the group. Called again, it starts over at the new offset: what was fetched before is
  // dropped. Not after Subscribe.
  virtual Error Assign(const TopicPartition& tp, int64_t offset) = 0;

  // Waits up to `timeout` for the next record (record.partition says whose) or error; serves the
  // group's rebalances meanwhile. Records of one partition arrive in offset order.
  virtual PollResult Poll(std::chrono::milliseconds timeout) = 0;

  // Stops and restarts fetching of assigned partitions; records already fetched of a paused
  // partition are not returned by Poll until it is resumed.
  virtual Error Pause(std::span<const TopicPartition> partitions) = 0;
  virtual Error Resume(std::span<const TopicPartition> partitions) = 0;

  // Consumes an assigned partition from `offset` on: records fetched before are dropped.
  virtual Error Seek(const TopicPartition& tp, int64_t offset) = 0;

  // Commits `next` (the next offset to consume) with `metadata` for the partition, as a member
  // of the group; returns when the coordinator answered.
  virtual Error Commit(const TopicPartition& tp, int64_t next, const std::string& metadata) = 0;

  // The group's committed offset of the partition and its metadata, asked of the coordinator.
  virtual CommittedOffset Committed(const TopicPartition& tp) = 0;

  // The partition's high watermark as last learnt while fetching; -1 when not known.
  virtual int64_t HighWatermark(const TopicPartition& tp) = 0;

  // Makes a waiting Poll return early (kNone).
  virtual void Wake() = 0;

  // Leaves the group: the listener's OnRevoked gets every partition still assigned, then the
  // member leaves. Later calls are no-ops; Poll then answers kClosed.
  virtual Error Close() = 0;
};

struct [[nodiscard]] GroupConsumerResult {
  std::unique_ptr<GroupConsumer> consumer;  // null on failure
  Error err;
};

struct [[nodiscard]] GroupMembersResult {
  int members = 0;    // the group's current members; 0 for a group that has none
  std::string state;  // the coordinator's word for the group's state ("Stable", "Empty")
  Error err;
};

// A connection to the cluster.
//
// Thread rules: NewGroupConsumer, Close and the destructor on one thread;
// QueryWatermarks and Reach from any thread while the client is open.
class Client {
 public:
  virtual ~Client() = default;

  // The partition's oldest kept offset and the offset of the next record to be written.
  virtual Watermarks QueryWatermarks(const std::string& topic, int32_t partition,
                                     std::chrono::milliseconds timeout) const = 0;

  // Asks a broker of the cluster for metadata, waiting up to `timeout`: no error when one
  // answered (whatever it said), else why none did. librdkafka's errors alone cannot tell: with
  // every broker down a watermark query fails with "Unknown partition" as it does for a deleted
  // topic.
  virtual Error Reach(std::chrono::milliseconds timeout) const {
    (void)timeout;
    return {};
  }

  // A group member with this client's configuration (its own handle); it must be closed before
  // the client.
  virtual GroupConsumerResult NewGroupConsumer(const GroupConfig& config) {
    (void)config;
    return {nullptr, base::Text("kafka: group consumers are not supported here")};
  }

  // The members `group` has now, as its coordinator reports them.
  virtual GroupMembersResult GroupMembers(const std::string& group,
                                          std::chrono::milliseconds timeout) const {
    (void)group;
    (void)timeout;
    return {0, "", base::Text("kafka: group listing is not supported here")};
  }

  // Releases the connection. Later calls are no-ops.
  virtual void Close() = 0;
};

struct [[nodiscard]] ClientResult {
  std::unique_ptr<Client> client;  // null on failure
  Error err;
};

// Makes clients: the entry point of an implementation.
class Connector {
 public:
  virtual ~Connector() = default;

  // One attempt: connects and waits up to config.metadataWait for the cluster's metadata.
  // Fails (and keeps nothing open) when no broker answered.
  virtual ClientResult Connect(const ClientConfig& config) = 0;
};

}  // namespace stelvar::kafka

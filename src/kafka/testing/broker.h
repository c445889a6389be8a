#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/kafka/client.h"

// Helpers for tests against the test broker (scripts/services/kafka): topics, records, group
// offsets, all through a separate plaintext producer handle. Not for the service.
namespace stelvar::kafka::testing {

// The variable's value, or empty.
std::string Env(const char* name);

// A topic name no other test run uses: prefix + process id + a counter + time.
std::string UniqueTopic(const std::string& prefix);

// Client certificate material from a certificate folder made by scripts/certs.
std::shared_ptr<const TLSMaterial> LoadTLS(const std::string& dir, const std::string& ca = "ca.pem",
                                           const std::string& cert = "client.pem",
                                           const std::string& key = "client.key");

struct [[nodiscard]] Committed {
  int64_t offset = 0;  // librdkafka's value: -1001 when the group committed nothing
  std::string metadata;
  Error err;
};

class Admin {
 public:
  // Connects to a plaintext listener (host:port).
  explicit Admin(const std::string& brokers);
  ~Admin();
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  // Creates the topic with `partitions` partitions and waits until their leaders serve them.
  Error CreateTopic(const std::string& topic, int partitions = 1);
  // Grows the topic to `total` partitions and waits until the new ones are served.
  Error AddPartitions(const std::string& topic, int total);
  Error DeleteTopic(const std::string& topic);
  // Produces one record to partition 0 and returns its offset (or -1 with the error).
  std::pair<int64_t, Error> Produce(const std::string& topic, const std::string& key,
                                    const std::string& value);
  // The same for the given partition.
  std::pair<int64_t, Error> Produce(const std::string& topic, int32_t partition,
                                    const std::string& key, const std::string& value);
  // Produces `values` to the partition in one go (a backlog); returns the first error.
  Error ProduceMany(const std::string& topic, int32_t partition,
                    const std::vector<std::string>& values);
  // Produces `values` to the partition as one batch compressed with `codec` ("zstd", "gzip",
  // "lz4", "snappy"), with producer limits that let records of up to 1,000,000,000 bytes
  // through; returns each record's offset, in order.
  std::pair<std::vector<int64_t>, Error> ProduceCompressed(const std::string& topic,
                                                           int32_t partition,
                                                           const std::vector<std::string>& values,
                                                           const std::string& codec);
  // The members the group has now (-1 when the coordinator could not be asked).
  int GroupMembers(const std::string& group);
  // Moves the partition's oldest kept offset up to `offset`.
  Error DeleteRecordsBefore(const std::string& topic, int64_t offset);
  // Reads / writes the group's committed offset from a handle of its own in that group.
  Committed ReadCommitted(const std::string& group, const std::string& topic,
                          int32_t partition = 0);
  Error Commit(const std::string& group, const std::string& topic, int64_t offset,
               const std::string& metadata);
  // Low and high watermark of the partition; -1, -1 when they can't be read.
  std::pair<int64_t, int64_t> Watermarks(const std::string& topic, int32_t partition = 0);

 private:
  // Waits until partitions [from, to) of the topic serve their watermarks.
  Error waitServed(const std::string& topic, int from, int to);
  // A producer handle whose delivery reports go to each record's Delivery.
  HandlePtr newSender() const;

  // A record's delivery report, reached through the record's opaque.
  struct Delivery {
    int64_t offset = -1;
    int err = 0;  // rd_kafka_resp_err_t
    bool done = false;
  };

  std::string brokers_;
  HandlePtr producer_;
  // Produce's handle, kept from call to call (a handle a record costs some 100 ms).
  base::Mutex sendMu_;
  HandlePtr sender_;
};

}  // namespace stelvar::kafka::testing

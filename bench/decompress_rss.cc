// Peak resident memory of the service's Kafka client while it fetches compressed records that
// decompress to far more than their size on the wire (see docs/operations.md, "Memory").
//
//   decompress_rss produce BROKERS TOPIC CODEC MIB [COUNT]
//       makes TOPIC anew and produces COUNT records (default 1) of MIB MiB of zeros, each as a
//       batch of its own compressed with CODEC (zstd, gzip, lz4, snappy), so that they come back
//       in one fetch;
//   decompress_rss consume BROKERS TOPIC COUNT
//       reads partition 0 from the start through the service's own client (its settings, its
//       copy of each record) until COUNT records or errors arrived or 120 s passed, and prints
//       what arrived and the process's peak resident memory (VmHWM) before and after.
//
// Producing and consuming run as separate processes, so the producer's buffers do not count.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "src/kafka/client.h"
#include "src/kafka/testing/broker.h"

namespace {

using namespace std::chrono_literals;
using namespace stelvar;

long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int Produce(const std::string& brokers, const std::string& topic, const std::string& codec,
            size_t mib, int count) {
  kafka::testing::Admin admin(brokers);
  (void)admin.DeleteTopic(topic);
  if (Error err = admin.CreateTopic(topic)) {
    fmt::print(stderr, "create topic: {}\n", err.text());
    return 1;
  }
  const std::vector<std::string> one(1, std::string(mib << 20, '\0'));
  for (int i = 0; i < count; ++i) {
    auto [offsets, err] = admin.ProduceCompressed(topic, 0, one, codec);
    if (err) {
      fmt::print(stderr, "produce: {}\n", err.text());
      return 1;
    }
  }
  fmt::print("produced {} record(s) of {} MiB with {}\n", count, mib, codec);
  return 0;
}

int Consume(const std::string& brokers, const std::string& topic, int count) {
  kafka::ClientConfig config;
  config.clientId = "decompress_rss";
  config.brokers = {brokers};
  kafka::RdKafkaClientResult client = kafka::RdKafkaClient::Connect(config);
  if (client.err) {
    fmt::print(stderr, "connect: {}\n", client.err.text());
    return 1;
  }
  const long before = PeakKiB();
  int records = 0, errors = 0;
  {
    kafka::GroupConsumerResult member = client.client->NewGroupConsumer(
        kafka::GroupConfig{.group = "decompress_rss", .reportOutOfRange = true});
    if (member.err) {
      fmt::print(stderr, "consume: {}\n", member.err.text());
      return 1;
    }
    if (Error err = member.consumer->Assign({topic, 0}, 0)) {
      fmt::print(stderr, "consume: {}\n", err.text());
      return 1;
    }
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (records + errors < count && std::chrono::steady_clock::now() < end) {
      kafka::PollResult r = member.consumer->Poll(500ms);
      if (r.kind == kafka::PollResult::Kind::kRecord) {
        ++records;
      } else if (r.kind == kafka::PollResult::Kind::kError) {
        ++errors;
        fmt::print("error at offset {}: {}\n", r.errOffset, r.err.text());
      }
    }
    (void)member.consumer->Close();
  }
  client.client->Close();
  fmt::print("{} record(s), {} error(s); peak resident {} MiB before fetching, {} MiB after\n",
             records, errors, before / 1024, PeakKiB() / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 5 && args[0] == "produce") {
    return Produce(args[1], args[2], args[3], std::stoul(args[4]),
                   args.size() > 5 ? std::stoi(args[5]) : 1);
  }
  if (args.size() == 4 && args[0] == "consume") {
    return Consume(args[1], args[2], std::stoi(args[3]));
  }
  fmt::print(stderr,
             "usage: decompress_rss produce BROKERS TOPIC CODEC MIB [COUNT]\n"
             "       decompress_rss consume BROKERS TOPIC COUNT\n");
  return 2;
}

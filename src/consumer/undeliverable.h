#pragma once

// What the consumers do with a record the Kafka client cannot deliver. librdkafka reports a
// compressed batch that fails to decompress (or exceeds a size limit, or is corrupt) as one error
// at the batch's first offset, and fetches that offset again and again: the partition would stop
// there for good. The consumers find where the batch ends, hand the handler one message that
// stands for the whole batch (events::Message::Undeliverable), so that the writer keeps it as a
// rejected record together with the position past it, and go on after the batch.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>

#include "src/base/error.h"
#include "src/events/event.h"
#include "src/kafka/kafka.h"

namespace stelvar::consumer::internal {

struct [[nodiscard]] BatchEnd {
  enum class Outcome {
    kFound,      // `last` is the batch's last offset
    kDelivered,  // a fetch at the first offset brought a record: the error did not repeat
    kUnknown,    // a probe brought no answer in time, or the partition consumer closed
  };
  Outcome outcome = Outcome::kUnknown;
  int64_t last = -1;
  int probes = 0;  // fetches made
};

// What the search needs of a fetch of the partition: start it over at an offset, and read.
class Fetch {
 public:
  virtual ~Fetch() = default;
  // Fetches from `offset` on; what was fetched before is dropped.
  virtual Error Restart(int64_t offset) = 0;
  virtual kafka::PollResult Poll(std::chrono::milliseconds timeout) = 0;
};

// A fetch through a member that takes the partition by hand (kafka::GroupConsumer::Assign).
class MemberFetch final : public Fetch {
 public:
  MemberFetch(kafka::GroupConsumer& member, kafka::TopicPartition tp)
      : member_(member), tp_(std::move(tp)) {}
  Error Restart(int64_t offset) override { return member_.Assign(tp_, offset); }
  kafka::PollResult Poll(std::chrono::milliseconds timeout) override {
    return member_.Poll(timeout);
  }

 private:
  kafka::GroupConsumer& member_;
  const kafka::TopicPartition tp_;
};

// How long one probe waits for the fetch at its offset to bring a record or an error.
inline constexpr std::chrono::seconds kProbeWait{15};

// Finds the last offset of the undeliverable batch reported at `first` (an error for
// which kafka::IsUndeliverable holds), in a partition whose end (the next offset to be written)
// is `high`. A fetch at any offset inside the batch brings the whole batch, so it fails again at
// the same first offset; a fetch past the batch brings a record at or after the fetch's offset,
// or the error of another batch that fails, at that batch's first offset (after `first`, though
// maybe before the fetch's offset), and there is nothing at or past `high`. Each probe restarts
// `fetch` at an offset and reads until it can tell which: first at `first` itself (the error must
// repeat), then at first+1, first+2, first+4, ... until a probe falls past the batch, then by
// halving between the last offset inside and the first past it. Errors of other codes met
// meanwhile (the broker away, a leader change) are waited through, up to `probeWait` per probe.
// `fetch` is left at some probe's offset.
BatchEnd FindBatchEnd(Fetch& fetch, int64_t first, int64_t high, const std::stop_token& stop,
                      std::chrono::milliseconds probeWait = kProbeWait);

// The message that stands for the undeliverable batch [first, last] of `topic`'s `partition`.
events::Message UndeliverableMessage(const std::string& topic, int32_t partition, int64_t first,
                                     int64_t last, const Error& err);

}  // namespace stelvar::consumer::internal

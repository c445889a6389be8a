#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/consumer/partition_watch.h"
#include "src/events/event.h"
#include "src/kafka/kafka.h"
#include "src/metrics/metrics.h"

// The queue consumer: partition 0 of one Kafka topic, handed record by record to a handler on a
// consumption thread of its own, with the consumed position kept for a consumer group when the
// offset option is applied.
//
// Order of calls: NewConsumer (caller's thread), Handle once (caller's thread), Close once
// (any thread, usually the start-up thread while the consumption thread runs). The destructor
// stops and joins the consumption thread if Close did not end it.
namespace stelvar::consumer {

// The texts of this package's constant errors.
inline constexpr std::string_view kEmptyMessageHandler = "Empty Message Handler";
inline constexpr std::string_view kEmptyMessage = "Empty Message";
// Metadata of every mark.
inline constexpr std::string_view kMarkMetadata = "Next Offset to consume";

using MessageHandler = std::function<Error(const events::Message&)>;
// Takes several records of the partition at once, in offset order; returns no error once every
// one of them is handled (then the last is marked), or an error, which leaves them all unmarked.
using BatchHandler = std::function<Error(std::span<const events::Message>)>;

// How many records a batch holds at most. The consumption thread waits for one record, then
// takes only what the client has already fetched, so a record arriving alone makes a batch of
// one and is handed on at once. After a batch that was not full the next may hold `first`
// records; each full one doubles that, up to `records`: the first rows of a backlog land after
// a small batch, and the rest goes in large ones.
struct BatchLimits {
  size_t records = 1000;
  size_t first = 64;
  size_t bytes = 16 << 20;  // keys and values together; a batch ends after the record that
                            // reaches it
};

class Consumer;

// A consumer option changes the consumer being built; its error stops NewConsumer.
using ConsumerOption = std::function<Error(Consumer&)>;

struct [[nodiscard]] ConsumerResult {
  // Present also on failure (the partly built consumer), unless getConfig or TLS failed first;
  // the caller doesn't use it then.
  std::unique_ptr<Consumer> consumer;
  Error err;
};

// Builds a consumer of partition 0 of `topic`: makes the client for the configured cluster
// (config::ConnectKafka) and applies the options in order.
ConsumerResult NewConsumer(const std::string& topic, const std::vector<ConsumerOption>& options);
// Visible for testing: the same over another implementation of the Kafka interfaces, which must
// outlive the consumer.
ConsumerResult NewConsumer(const std::string& topic, const std::vector<ConsumerOption>& options,
                           kafka::Connector& connector);

// The option that keeps the consumed position for `group`: reads the group's committed offset
// (and metadata) for partition 0 as the offset to start at.
ConsumerOption ManageOffset(const std::string& group);

// The position kept outside the group, e.g. in the database beside the rows.
struct [[nodiscard]] KeptPosition {
  bool found = false;  // there is one
  int64_t next = 0;    // the next offset to read
  Error err;
};
// The option that starts at the kept position when there is one, instead of the group's
// committed offset (apply it after ManageOffset); without one the start offset stays. Its error
// (the position could not be read) stops NewConsumer.
ConsumerOption StartFromKept(std::function<KeptPosition()> read);

class Consumer {
 public:
  explicit Consumer(std::string topic);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Opens partition 0 at the start offset (moved into the partition's range by the lowering
  // rule) and starts the consumption thread, which hands each record to `handler` alone.
  // Returns at once.
  Error Handle(MessageHandler handler);
  // The same with batches of what has been fetched, up to `limits`.
  Error HandleBatches(BatchHandler handler, BatchLimits limits = {});

  // Called once on the consumption thread when consumption ends although Close was not called
  // (the partition's stream closed by itself), after the end was logged. Set before Handle.
  void OnUnexpectedEnd(std::function<void()> ended) { ended_ = std::move(ended); }

  // Records a handled record's offset and marks offset+1 for the group when the offset option
  // was applied. Called by the consumption thread.
  void CommitOffset(int64_t o);

  // Stops the watermark watch, closes the partition consumer (which ends the stream) and waits
  // for the consumption thread, then closes the offset manager (the last commit), the partition
  // offset manager, the consumer and the client, and gives the stop signal. The offset manager's
  // error, then the partition consumer's, is returned and leaves the later steps undone.
  Error Close();

  // The start offset before Handle; afterwards the last offset the handler took without error.
  int64_t Offset();

  const std::string& Topic() const { return topic; }

  // The oldest kept offset and the next offset to be written of partition 0, asked of the
  // client NewConsumer made. Before Close.
  kafka::Watermarks QueryWatermarks(std::chrono::milliseconds timeout) const;

  // The members `group` has now, asked of the client NewConsumer made. Before Close.
  kafka::GroupMembersResult GroupMembers(const std::string& group) const;

 private:
  friend ConsumerResult NewConsumer(const std::string&, const std::vector<ConsumerOption>&,
                                    kafka::Connector&);
  friend ConsumerOption ManageOffset(const std::string&);
  friend ConsumerOption StartFromKept(std::function<KeptPosition()>);

  // The consumption thread: the loop, then the report of an end that Close did not ask for.
  void run(BatchHandler handler, BatchLimits limits, std::stop_token kill);
  void consume(const BatchHandler& handler, const BatchLimits& limits, const std::stop_token& kill);
  // For an error that says the client cannot deliver the record or batch at r.errOffset: finds
  // where the batch ends, hands the handler the message that stands for it and goes on after
  // it (or, when the handler fails or the end can't be found, at the batch again).
  void skipUndeliverable(const BatchHandler& handler, const kafka::PollResult& r, int64_t& next,
                         const std::stop_token& stop);
  // clampOffset, logging the offsets lost when retention deleted records before they were read.
  int64_t startOffset(int64_t o, int64_t low, int64_t high) const;

  // Constant after construction.
  const std::string topic;

  // Set up by NewConsumer / the offset option / Handle before the consumption thread starts;
  // closed (never reset) by Close, so the consumption thread may keep its pointers.
  std::unique_ptr<kafka::Client> Client;
  std::unique_ptr<kafka::Consumer> Consumer_;  // the Kafka consumer (a member can't be named
                                               // after its class)
  std::unique_ptr<kafka::PartitionConsumer> Partconsumer;
  std::stop_source kill;
  // Made by Handle before the consumption thread starts; stopped by Close before the client goes.
  std::unique_ptr<PartitionWatch> watch_;

  // mu_ is taken only around CommitOffset's read-and-mark and Close's clearings; never held
  // while calling into librdkafka or joining a thread (the committer takes no part of it, but a
  // close under it would stall CommitOffset for the whole shutdown).
  base::Mutex mu_;
  std::unique_ptr<kafka::OffsetManager> offmanager GUARDED_BY(mu_);
  std::unique_ptr<kafka::PartitionOffsetManager> partoffmanager GUARDED_BY(mu_);
  int64_t offset GUARDED_BY(mu_) = kafka::kOffsetNewest;

  std::function<void()> ended_;       // set before Handle, read by the consumption thread
  std::atomic<bool> closing_{false};  // Close has begun: the end of the stream is expected
  std::jthread thread_;               // the consumption thread; last, so it is joined first
};

// The internal operations, exposed for tests and shared with the group consumer.
namespace internal {

// A fetched record as a handler takes it.
events::Message toMessage(kafka::Record&& r);

// Where consumption starts for a start offset `o` in a partition holding [low, high], brought
// into that range: an offset beyond the end is lowered to the end; an offset below the oldest
// record kept (retention deleted records before they were read) moves up to that record, so that
// every record still kept is read; −1 (the newest) and −2 (the oldest) stay as they are, and an
// offset below −2 is taken as the newest.
int64_t clampOffset(int64_t o, int64_t low, int64_t high);
// The partition position an offset stands for: −1 is `high`, −2 is `low`.
int64_t absoluteOffset(int64_t o, int64_t low, int64_t high);

}  // namespace internal

}  // namespace stelvar::consumer

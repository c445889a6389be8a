#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "src/base/error.h"
#include "src/config/kafka_setup.h"
#include "src/consumer/consumer.h"
#include "src/consumer/partition_watch.h"
#include "src/events/event.h"
#include "src/kafka/kafka.h"

// The queue consumer: a member of a Kafka consumer group that reads every partition of one topic
// the group assigns it (or, in the default mode, partition 0 assigned by hand without joining the
// group), each in offset order, and hands the records to a batch handler, one partition per
// batch, on a consumption thread of its own. A batch the handler fails is read again; nothing of
// it is committed.
//
// The rows and the position of each partition are written together by the handler (the store's
// fenced writer), so the position kept with the rows is where a partition starts when it is
// assigned; the group's committed offset (with kMarkMetadata) follows it, and is only the start
// when the store has no position for the partition. Handing a partition over:
//  - revoked: the batch of that partition in hand is finished first (the handler returns), its
//    offset committed, then the partition goes;
//  - lost without notice (this member was dropped from the group while the database kept it
//    waiting): the store refuses the position update of a member that no longer holds the
//    partition's position (fenced); the batch is dropped and the partition read again from the
//    batch's first record, so the rows stay exactly once.
// While the handler writes a batch, the consumption thread gathers the next one from what the
// client has fetched and gives it to the preparer (decoding, which needs no database), so that
// the service's own work overlaps the database's. That batch is handed over next, or dropped
// when its partition goes or the batch before it failed (then it is read again with it); it
// changes no position before its own hand-over. When the database takes longer than
// kHandOverWait, the member keeps polling (with its partitions paused) so that it stays in the
// group and takes part in rebalances.
//
// Order of calls: NewGroupConsumer or NewPartitionConsumer (caller's thread), HandleBatches (or
// Handle) once (caller's thread), Close once (any thread, usually the start-up thread while the
// consumption thread runs). The destructor stops and joins the consumption thread.
namespace stelvar::consumer {

// What the group consumer needs of the store.
struct GroupStore {
  // The position stored with the rows of a partition, if any.
  std::function<KeptPosition(int32_t partition)> read;
  // Drops what the writer knows of a partition's position: it reads it back before its next
  // write (the partition was just assigned).
  std::function<void(int32_t partition)> forget;
  // The handler's error for a batch refused because another member moved the position on.
  std::function<bool(const Error&)> fenced;
};

class GroupConsumer;

struct [[nodiscard]] GroupConsumerResult {
  std::unique_ptr<GroupConsumer> consumer;
  Error err;
};

// Connects to the configured cluster (config::ConnectKafka with `setup`) and makes a member of
// config.group for `topic`; joining happens in HandleBatches.
GroupConsumerResult NewGroupConsumer(const std::string& topic, kafka::GroupConfig config,
                                     GroupStore store, const config::KafkaSetup& setup = {});
// The same over another implementation of the Kafka interfaces, which must outlive the consumer.
GroupConsumerResult NewGroupConsumer(const std::string& topic, kafka::GroupConfig config,
                                     GroupStore store, kafka::Connector& connector,
                                     const config::KafkaSetup& setup = {});

// The default mode: partition 0 of `topic` alone, assigned by hand, so that the member never joins
// `group`; its offsets, with kMarkMetadata, are committed for the group all the same. Reads where
// consumption starts: the position `store.read` keeps for partition 0 when there is one, else the
// group's committed offset, else the newest record; HandleBatches then brings that offset into
// the partition (internal::clampOffset). A failure to read either position fails this.
GroupConsumerResult NewPartitionConsumer(const std::string& topic, const std::string& group,
                                         GroupStore store, const config::KafkaSetup& setup = {});
GroupConsumerResult NewPartitionConsumer(const std::string& topic, const std::string& group,
                                         GroupStore store, kafka::Connector& connector,
                                         const config::KafkaSetup& setup = {});

class GroupConsumer final : private kafka::GroupListener {
 public:
  // `byHand`: partition 0 assigned by hand (NewPartitionConsumer), else the group's assignment.
  GroupConsumer(std::string topic, kafka::GroupConfig config, GroupStore store,
                bool byHand = false);
  ~GroupConsumer() override;
  GroupConsumer(const GroupConsumer&) = delete;
  GroupConsumer& operator=(const GroupConsumer&) = delete;

  // Joins the group (or takes partition 0 at its start offset) and starts the consumption thread.
  // Returns at once.
  // `prepare`, when set, is given each batch before the handler, while the handler still works
  // on the one before.
  Error HandleBatches(BatchHandler handler, BatchLimits limits = {}, BatchPreparer prepare = {});
  // The same with one record per batch.
  Error Handle(MessageHandler handler);

  // The offset partition 0 starts at, before HandleBatches (NewPartitionConsumer).
  int64_t StartOffset() const { return start_; }

  // The members the group has now, asked of the cluster. Before Close.
  kafka::GroupMembersResult GroupMembers() const;

  // Called once on the consumption thread when consumption ends although Close was not called.
  void OnUnexpectedEnd(std::function<void()> ended) { ended_ = std::move(ended); }

  // Ends consumption: the batch in hand is finished (stop the store's writer first so that a
  // waiting one ends at once), its offset committed, the group left, and the client closed.
  // Failures of leaving or closing are logged where they happen; the result is always no error
  // (the type matches the service's QueueConsumer::Close).
  Error Close();

  // The partitions assigned now (any thread).
  std::vector<int32_t> Assigned() const;

 private:
  friend GroupConsumerResult NewGroupConsumer(const std::string&, kafka::GroupConfig, GroupStore,
                                              kafka::Connector&, const config::KafkaSetup&);
  friend GroupConsumerResult NewPartitionConsumer(const std::string&, const std::string&,
                                                  GroupStore, kafka::Connector&,
                                                  const config::KafkaSetup&);

  // Partition 0 at its start offset (the default mode).
  Error assignByHand();
  // For an offset out of range met while consuming by hand: the start rule applied to the refused
  // offset, and fetching again from there.
  void restartOutOfRange(int64_t refused);
  // clampOffset, logging the offsets lost when retention deleted records before they were read.
  int64_t startOffset(int64_t o, int64_t low, int64_t high) const;

  std::vector<int64_t> OnAssigned(std::span<const kafka::TopicPartition> added) override;
  void OnRevoked(std::span<const kafka::TopicPartition> revoked, bool lost) override;

  void run(BatchHandler handler, BatchLimits limits, std::stop_token stop);
  bool consume(const BatchHandler& handler, const BatchLimits& limits, const std::stop_token& stop);
  // The next record: one taken while the handler ran, else the consumer's next.
  kafka::PollResult next(std::chrono::milliseconds timeout);
  // Records of one partition, in offset order, gathered for a batch.
  struct Gathered {
    std::vector<events::Message> records;
    int32_t partition = -1;
    size_t bytes = 0;   // keys and values
    bool full = false;  // a bound ended the gathering
    void clear() {
      records.clear();
      partition = -1;
      bytes = 0;
      full = false;
    }
  };
  // Adds to `g` the records of its partition that come within `wait` for the first and at once
  // after, up to `cap` records or `maxBytes`: the record that reaches `maxBytes` is taken, or
  // with `fit` left in taken_. Returns what ended it: kNone (a bound, the client's queue ran
  // short, or another partition's record, which waits in taken_), else an error or the end of
  // the stream, not yet acted on.
  kafka::PollResult gather(Gathered& g, size_t cap, size_t maxBytes, std::chrono::milliseconds wait,
                           bool fit = false);
  // While the worker handles the batch in hand (`result`), until `until`: gathers the next batch
  // into ahead_, at most kAheadBytes of it, and prepares it. Larger records wait for their turn
  // undecoded, so that two of them are not held decoded at once.
  void gatherAhead(const std::shared_future<Error>& result,
                   std::chrono::steady_clock::time_point until, size_t cap, size_t maxBytes);
  // Forgets the batch gathered ahead, prepared or not.
  void dropAhead();
  // For an error that says the client cannot deliver the record or batch at r.errOffset of
  // r.errPartition: finds where the batch ends, hands the message that stands for it over and
  // seeks the partition past it.
  void skipUndeliverable(const BatchHandler& handler, const kafka::PollResult& r,
                         const std::stop_token& stop);
  // Runs the handler on a worker thread. Meanwhile gathers the next batch ahead (up to
  // `aheadCap` records, none when 0), then keeps polling with the partitions paused.
  Error handOver(const BatchHandler& handler, std::span<const events::Message> batch,
                 size_t aheadCap = 0, size_t aheadBytes = 0);
  // Commits the partitions' handled positions not yet committed; `force` commits them all now,
  // else only once kCommitEvery passed since the last commit.
  void commit(bool force, std::optional<int32_t> only = std::nullopt);
  void report(int32_t partition);
  void publishAssignment();

  const std::string topic_;
  const kafka::GroupConfig config_;
  const GroupStore store_;
  const bool byHand_;
  // Set by NewPartitionConsumer, before the consumption thread starts.
  int64_t start_ = kafka::kOffsetNewest;

  std::unique_ptr<kafka::Client> client_;
  // The wait of the watermark queries (config::KafkaSetup::metadataWait).
  std::chrono::milliseconds metadataWait_ = config::KafkaSetup().metadataWait;
  std::unique_ptr<kafka::GroupConsumer> member_;
  // The assigned partitions' figures, their ends asked of client_; stopped before client_ closes.
  PartitionWatch watch_;

  // Consumption thread only (the listener is called on it, inside Poll and Close).
  struct PartitionState {
    int64_t next = -1;       // the next offset to hand over; -1 until the first record
    int64_t committed = -1;  // the last next offset committed to the group
    bool announced = false;  // its first batch since the assignment was logged
  };
  std::map<int32_t, PartitionState> partitions_;
  // Records taken from the consumer and not yet handed over, in the order they came (after
  // those of ahead_).
  std::deque<kafka::Record> taken_;
  // The next batch, gathered (and prepared) while the worker handled the one before, and what
  // ended its gathering when that was not kNone.
  Gathered ahead_;
  kafka::PollResult aheadEnd_;
  // Set by HandleBatches before the consumption thread starts.
  BatchPreparer prepare_;
  // The batch the worker is handling: its partition (-1: none), last offset and outcome.
  int32_t inHand_ = -1;
  int64_t inHandLast_ = -1;
  std::shared_future<Error> inHandResult_;
  std::optional<std::jthread> worker_;
  std::chrono::steady_clock::time_point lastCommit_{};
  bool commitFailing_ = false;  // the last commit failed
  // Partitions assigned since the last batch: the writer forgets their positions before the
  // next one (it may be busy with a batch when the assignment arrives).
  std::vector<int32_t> toForget_;

  mutable base::Mutex mu_;
  std::vector<int32_t> assigned_ GUARDED_BY(mu_);

  std::function<void()> ended_;
  std::atomic<bool> closing_{false};
  std::stop_source stop_;
  std::jthread thread_;
};

namespace internal {
// The group member's settings for the service: the session time-out and the partition lookup
// interval (docs/scaling.md explains the choice). Tests shorten them.
kafka::GroupConfig ServiceGroupConfig(const std::string& group);
}  // namespace internal

}  // namespace stelvar::consumer

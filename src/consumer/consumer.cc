#include "src/consumer/consumer.h"

#include <algorithm>
#include <utility>

#include "src/config/kafka_setup.h"
#include "src/consumer/undeliverable.h"
#include "src/kafka/client.h"
#include "src/log/log.h"
#include "src/metrics/metrics.h"
#include "src/metrics/readiness.h"

namespace stelvar::consumer {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollWait = 200ms;

}  // namespace

namespace internal {

int64_t clampOffset(int64_t o, int64_t low, int64_t high) {
  if (o == kafka::kOffsetNewest || o == kafka::kOffsetOldest) return o;
  if (o > high) return high;  // stepping down stops at the end of the partition
  if (o >= low) return o;     // within the partition
  if (o >= 0) return low;     // deleted before it was read: the oldest record kept
  return kafka::kOffsetNewest;
}

events::Message toMessage(kafka::Record&& r) {
  return events::Message{.Key = std::move(r.key),
                         .Value = std::move(r.value),
                         .Topic = std::move(r.topic),
                         .Offset = r.offset,
                         .Partition = r.partition};
}

int64_t absoluteOffset(int64_t o, int64_t low, int64_t high) {
  if (o == kafka::kOffsetNewest) return high;
  if (o == kafka::kOffsetOldest) return low;
  return o;
}

}  // namespace internal

Consumer::Consumer(std::string t) : topic(std::move(t)) {}

// A destructor has nobody to report a failed close to, and the handles are released either way;
// Close is where those errors are returned.
Consumer::~Consumer() {
  if (watch_) watch_->Stop();
  kill.request_stop();
  if (thread_.joinable()) thread_.join();
  if (Partconsumer) (void)Partconsumer->Close();
  if (offmanager) (void)offmanager->Close();
}

ConsumerResult NewConsumer(const std::string& topic, const std::vector<ConsumerOption>& options) {
  static kafka::RdKafkaConnector connector;
  return NewConsumer(topic, options, connector);
}

ConsumerResult NewConsumer(const std::string& topic, const std::vector<ConsumerOption>& options,
                           kafka::Connector& connector) {
  auto c = std::make_unique<Consumer>(topic);
  kafka::ClientResult client = config::ConnectKafka(topic, connector);
  if (client.err) return {std::move(c), client.err};
  c->Client = std::move(client.client);

  // The Kafka consumer is a view of the client: closing it leaves the client open.
  c->Consumer_ = c->Client->NewConsumer();
  c->kill = std::stop_source();

  // The start offset is still the newest, as the consumer was made; an option may change it.
  for (const auto& option : options) {
    if (Error e = option(*c)) {
      log::Errorf("Error while initializing new Kafka consumer with custom options, %v\n", e);
      return {std::move(c), e};
    }
  }
  return {std::move(c), {}};
}

kafka::Watermarks Consumer::QueryWatermarks(std::chrono::milliseconds timeout) const {
  return Client->QueryWatermarks(topic, 0, timeout);
}

kafka::GroupMembersResult Consumer::GroupMembers(const std::string& group) const {
  return Client->GroupMembers(group, 10s);
}

ConsumerOption ManageOffset(const std::string& group) {
  return [group](Consumer& c) -> Error {
    kafka::OffsetManagerResult om = c.Client->NewOffsetManager(group);
    if (om.err) {
      log::Errorf("Error while initializing offset manager , %v\n", om.err);
      return om.err;
    }
    kafka::OffsetManager* manager = om.manager.get();
    {
      base::MutexLock lock(c.mu_);
      c.offmanager = std::move(om.manager);
    }
    kafka::PartitionOffsetManagerResult pom = manager->ManagePartition(c.topic, 0);
    if (pom.err) {
      log::Errorf("Error while initializing partition offset manager for topic %v, %v\n", c.topic,
                  pom.err);
      return pom.err;
    }
    const int64_t next = pom.manager->NextOffset();
    const std::string metadata = pom.manager->NextMetadata();
    {
      base::MutexLock lock(c.mu_);
      c.partoffmanager = std::move(pom.manager);
      c.offset = next;
    }
    log::Debugf("Next offset to consume %v: %v\n", metadata, next);
    return {};
  };
}

ConsumerOption StartFromKept(std::function<KeptPosition()> read) {
  return [read = std::move(read)](Consumer& c) -> Error {
    const KeptPosition kept = read();
    if (kept.err) {
      log::Errorf("Error while reading the stored position of topic %v, %v\n", c.topic, kept.err);
      return kept.err;
    }
    if (!kept.found) return {};
    int64_t group;
    {
      base::MutexLock lock(c.mu_);
      group = c.offset;
      c.offset = kept.next;
    }
    log::Infof(
        "Starting topic %v at the position stored with the rows, %v (the group's offset is "
        "%v)\n",
        c.topic, kept.next, group);
    return {};
  };
}

int64_t Consumer::startOffset(int64_t o, int64_t low, int64_t high) const {
  const int64_t start = internal::clampOffset(o, low, high);
  if (o >= 0 && o < low) {
    log::Errorf(
        "%v offsets of topic %v were deleted before they were read (%v to %v); going on "
        "from the oldest record kept, %v\n",
        low - o, topic, o, low - 1, low);
  }
  return start;
}

int64_t Consumer::Offset() {
  base::MutexLock lock(mu_);
  return offset;
}

Error Consumer::Handle(MessageHandler handler) {
  if (!handler) return base::Const(std::string(kEmptyMessageHandler));
  return HandleBatches(
      [h = std::move(handler)](std::span<const events::Message> batch) { return h(batch[0]); },
      BatchLimits{.records = 1});
}

Error Consumer::HandleBatches(BatchHandler handler, BatchLimits limits) {
  if (!handler) return base::Const(std::string(kEmptyMessageHandler));
  limits.records = std::max<size_t>(limits.records, 1);
  if (!Client || !Consumer_) {
    return base::Text("the consumer was not built");
  }
  const std::chrono::milliseconds wait = config::KafkaMetadataWait();
  // Lowering the offset one step per refused open ends where the partition's watermarks say;
  // take that place directly. The newest (and oldest) position is fixed here too, so records
  // written after Handle returned are never skipped while librdkafka looks the end up.
  kafka::Watermarks w = Client->QueryWatermarks(topic, 0, wait);
  if (w.err) return w.err;
  const int64_t start = startOffset(Offset(), w.low, w.high);
  {
    base::MutexLock lock(mu_);
    offset = start;
  }
  const int64_t first = internal::absoluteOffset(start, w.low, w.high);
  kafka::PartitionConsumerResult pc = Consumer_->ConsumePartition(topic, 0, first);
  if (pc.err) return pc.err;
  Partconsumer = std::move(pc.consumer);
  watch_ = std::make_unique<PartitionWatch>(
      topic,
      PartitionWatch::Cluster{
          [this](int32_t partition, std::chrono::milliseconds timeout) {
            return Client->QueryWatermarks(topic, partition, timeout);
          },
          [this](std::chrono::milliseconds timeout) { return Client->Reach(timeout); }},
      metrics::Ready());
  watch_->Add(0, first);
  watch_->Progress(0, first, w.high);
  watch_->Start();
  log::Infof("Consuming topic %v partition %v from offset %v\n", topic, 0, first);
  thread_ = std::jthread(
      [this, h = std::move(handler), limits, token = kill.get_token()] { run(h, limits, token); });
  return {};
}

void Consumer::run(BatchHandler handler, BatchLimits limits, std::stop_token stop) {
  consume(handler, limits, stop);
  if (stop.stop_requested() || closing_.load()) return;
  log::Errorf("Consumption of topic %v ended while the service was not stopping\n", topic);
  if (ended_) ended_();
}

void Consumer::consume(const BatchHandler& handler, const BatchLimits& limits,
                       const std::stop_token& stop) {
  kafka::PartitionConsumer* pc = Partconsumer.get();
  std::vector<events::Message> batch;
  const size_t first = std::clamp<size_t>(limits.first, 1, limits.records);
  size_t cap = first;
  const metrics::Metrics& m = metrics::Get();
  // The next offset to handle, once known (the start may be the newest or oldest record).
  int64_t next = Offset();
  // The position and the partition's end as fetched, after every batch and every idle wait (the
  // watch refreshes the end meanwhile).
  auto report = [&] { watch_->Progress(0, next, pc->HighWatermark()); };
  while (true) {
    if (stop.stop_requested()) return;
    // Wait for one record, then take what is already fetched without waiting; an error or the
    // end of the stream met on the way is dealt with after the batch.
    kafka::PollResult r = pc->Poll(kPollWait);
    size_t bytes = 0;
    while (r.kind == kafka::PollResult::Kind::kRecord) {
      bytes += r.record.key.size() + r.record.value.size();
      batch.push_back(internal::toMessage(std::move(r.record)));
      if (batch.size() >= cap || bytes >= limits.bytes) {
        r.kind = kafka::PollResult::Kind::kNone;
        break;
      }
      r = pc->Poll(0ms);
    }
    if (!batch.empty()) {
      cap = batch.size() >= cap ? std::min(cap * 2, limits.records) : first;
      m.recordsConsumed.Add(static_cast<double>(batch.size()));
      m.batchRecords.Observe(static_cast<double>(batch.size()));
      if (Error err = handler(batch)) {
        if (!base::Is(err, events::kHandlerStopped)) {
          log::Errorf("error in topic %v handler\n", topic);
        }
        // Nothing of the batch is marked: read it again, so that no record is skipped (the
        // position stored with the rows keeps what was stored from being stored twice).
        const int64_t from = batch.front().Offset;
        if (Error restartErr = pc->Restart(from)) {
          log::Errorf("Error while reading partition %v of topic %v again from offset %v, %v\n", 0,
                      topic, from, restartErr);
        }
        next = from;
      } else {
        CommitOffset(events::LastOffsetOf(batch.back()));
        next = events::LastOffsetOf(batch.back()) + 1;
      }
      batch.clear();
      report();
    } else if (r.kind == kafka::PollResult::Kind::kNone) {
      report();
    }
    switch (r.kind) {
      case kafka::PollResult::Kind::kNone:
      case kafka::PollResult::Kind::kRecord:
        break;
      case kafka::PollResult::Kind::kClosed:
        log::Errorf("Partition consumer message channel closed.\n");
        return;
      case kafka::PollResult::Kind::kError:
        if (kafka::IsUndeliverable(base::PlatformNumber(r.err, kafka::kLibrary)) &&
            r.errOffset >= 0) {
          // Met again after the position moved past it: already dealt with.
          if (next >= 0 && r.errOffset < next) break;
          skipUndeliverable(handler, r, next, stop);
          report();
          break;
        }
        log::Errorf("Partition consumer error in topic %v, %v\n", topic, r.err);
        if (base::PlatformNumber(r.err, kafka::kLibrary) == kafka::kErrAutoOffsetReset) {
          // librdkafka stops fetching the partition after this error: apply the lowering rule
          // to the refused offset and start again, so consumption never stalls silently.
          const int64_t refused = r.errOffset;
          auto reset = pc->ResetOffset(
              [this, refused](int64_t low, int64_t high) {
                return internal::absoluteOffset(startOffset(refused, low, high), low, high);
              },
              10s);
          if (reset.err) {
            log::Errorf("Partition consumer error in topic %v, %v\n", topic, reset.err);
          }
        }
        break;
    }
  }
}

void Consumer::skipUndeliverable(const BatchHandler& handler, const kafka::PollResult& r,
                                 int64_t& next, const std::stop_token& stop) {
  kafka::PartitionConsumer* pc = Partconsumer.get();
  const int64_t first = r.errOffset;
  log::Warnf(
      "The Kafka client cannot deliver offset %v of topic %v partition 0 (%v); finding where its "
      "batch ends\n",
      first, topic, r.err);
  // Wherever the search leaves the partition consumer, it goes on at `from`.
  auto goOnAt = [&](int64_t from) {
    if (Error err = pc->Restart(from)) {
      log::Errorf("Error while consuming topic %v again from offset %v, %v\n", topic, from, err);
    }
  };
  const kafka::Watermarks w = Client->QueryWatermarks(topic, 0, 10s);
  if (w.err) {
    log::Errorf("Partition consumer error in topic %v, %v\n", topic, w.err);
    return;  // the client reports the offset again
  }
  const internal::BatchEnd end = internal::FindBatchEnd(*pc, first, w.high, stop);
  if (end.outcome != internal::BatchEnd::Outcome::kFound) {
    if (end.outcome == internal::BatchEnd::Outcome::kUnknown && !stop.stop_requested()) {
      log::Errorf(
          "Could not tell where the batch at offset %v of topic %v partition 0 ends (%v "
          "fetches); trying again when the client reports it again\n",
          first, topic, end.probes);
    }
    goOnAt(first);
    return;
  }
  const std::vector<events::Message> one{
      internal::UndeliverableMessage(topic, 0, first, end.last, r.err)};
  if (Error err = handler(one)) {
    if (!base::Is(err, events::kHandlerStopped)) {
      log::Errorf("error in topic %v handler\n", topic);
    }
    goOnAt(first);
    return;
  }
  CommitOffset(end.last);
  next = end.last + 1;
  goOnAt(next);
}

void Consumer::CommitOffset(int64_t o) {
  base::MutexLock lock(mu_);
  offset = o;
  if (partoffmanager) partoffmanager->MarkOffset(o + 1, std::string(kMarkMetadata));
}

Error Consumer::Close() {
  // Consumption ends first and its thread is waited for: the record it may be handling is
  // marked before the last commit below, and no mark comes after that commit. Closing the
  // partition consumer ends the stream (a waiting Poll answers kClosed at once); its error is
  // returned at the partition consumer's place in the order.
  closing_.store(true);
  if (watch_) watch_->Stop();
  Error stopErr;
  if (Partconsumer) stopErr = Partconsumer->Close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();

  kafka::OffsetManager* om = nullptr;
  {
    base::MutexLock lock(mu_);
    om = offmanager.get();
  }
  if (om != nullptr) {
    if (Error e = om->Close()) return e;
    std::unique_ptr<kafka::OffsetManager> gone;
    {
      base::MutexLock lock(mu_);
      gone = std::move(offmanager);
    }
  }
  kafka::PartitionOffsetManager* pom = nullptr;
  {
    base::MutexLock lock(mu_);
    pom = partoffmanager.get();
  }
  if (pom != nullptr) {
    pom->Close();
    std::unique_ptr<kafka::PartitionOffsetManager> gone;
    {
      base::MutexLock lock(mu_);
      gone = std::move(partoffmanager);
    }
  }
  if (stopErr) return stopErr;
  if (Consumer_) Consumer_->Close();
  if (Client) Client->Close();
  kill.request_stop();
  return {};
}

}  // namespace stelvar::consumer

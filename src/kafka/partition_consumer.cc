/*
 * Reads one Kafka partition through a librdkafka queue and turns each message into a record, an
 * error or an empty result. ConsumePartition opens the topic and queue, starts fetching and hands
 * both to a consumer object that owns them until Close. Poll, ResetOffset, Restart and
 * HighWatermark take turns under mu_ and check closing_ and queue_ before they touch librdkafka.
 * Close raises closing_ before it waits for mu_, so a call that gets the lock in between already
 * sees the consumer as closed.
 */
#include "src/kafka/partition_consumer.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

namespace stelvar::kafka {

void TopicDeleter::operator()(rd_kafka_topic_s* t) const { rd_kafka_topic_destroy(t); }
void QueueDeleter::operator()(rd_kafka_queue_s* q) const { rd_kafka_queue_destroy(q); }

// Takes ownership of `rkt` and `queue` but only borrows `rk`. Fetching must already be running on
// the queue, because started_ begins as true and the first restart or Close will stop it.
RdKafkaPartitionConsumer::RdKafkaPartitionConsumer(Tag, rd_kafka_s* rk, std::string topic,
                                                   int32_t partition, rd_kafka_topic_s* rkt,
                                                   rd_kafka_queue_s* queue)
    : rk_(rk),
      topic_(std::move(topic)),
      partition_(partition),
      wakeQueue_(queue),
      queue_(queue),
      rkt_(rkt) {}

// A destructor has nobody to report a failed stop to; the handles are released either way.
RdKafkaPartitionConsumer::~RdKafkaPartitionConsumer() { (void)Close(); }

PollResult RdKafkaPartitionConsumer::Poll(std::chrono::milliseconds timeout) {
  PollResult out;
  base::MutexLock lock(mu_);
  if (closing_.load() || !queue_) {
    out.kind = PollResult::Kind::kClosed;
    return out;
  }
  rd_kafka_message_t* m = rd_kafka_consume_queue(queue_.get(), static_cast<int>(timeout.count()));
  if (m == nullptr) {
    // A null message means either that the timeout passed or that Close yielded the queue; reading
    // closing_ again tells the two apart.
    out.kind = closing_.load() ? PollResult::Kind::kClosed : PollResult::Kind::kNone;
    return out;
  }
  // Frees the message on each return path below. Key and payload point into it, so they are copied
  // out first.
  std::unique_ptr<rd_kafka_message_t, decltype(&rd_kafka_message_destroy)> msg(
      m, &rd_kafka_message_destroy);
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    out.kind = PollResult::Kind::kError;
    out.errOffset = m->offset;
    out.errPartition = m->partition;
    out.err =
        base::Platform(std::string(kLibrary), m->err,
                       fmt::format("{}: {}", rd_kafka_err2str(m->err), rd_kafka_message_errstr(m)));
    return out;
  }
  out.kind = PollResult::Kind::kRecord;
  // A null key or payload (a tombstone has no payload) leaves the record's field as it was
  // constructed.
  if (m->key != nullptr) out.record.key.assign(static_cast<const char*>(m->key), m->key_len);
  if (m->payload != nullptr) {
    out.record.value.assign(static_cast<const char*>(m->payload), m->len);
  }
  out.record.topic = m->rkt != nullptr ? rd_kafka_topic_name(m->rkt) : topic_;
  out.record.offset = m->offset;
  return out;
}

PartitionConsumer::ResetResult RdKafkaPartitionConsumer::ResetOffset(
    const ChooseOffset& choose, std::chrono::milliseconds timeout) {
  ResetResult out;
  base::MutexLock lock(mu_);
  if (closing_.load() || !queue_) return out;
  int64_t low = 0, high = 0;
  // Asks the broker and may block for the whole timeout with mu_ held; a Close arriving meanwhile
  // waits for it.
  rd_kafka_resp_err_t rc = rd_kafka_query_watermark_offsets(
      rk_, topic_.c_str(), partition_, &low, &high, static_cast<int>(timeout.count()));
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
    out.err =
        internal::kafkaError(rc, fmt::format("query watermarks of {}/{}", topic_, partition_));
    return out;
  }
  // `high` is the offset the next record will get. With low 40 and high 100, choosing 40 replays
  // what is kept and choosing 100 waits for new records.
  out.offset = choose(low, high);
  out.err = restartLocked(out.offset);
  out.restarted = !out.err;
  return out;
}

Error RdKafkaPartitionConsumer::Restart(int64_t offset) {
  base::MutexLock lock(mu_);
  return restartLocked(offset);
}

int64_t RdKafkaPartitionConsumer::HighWatermark() {
  base::MutexLock lock(mu_);
  if (closing_.load() || !queue_) return -1;
  int64_t low = 0, high = 0;
  // Reads the values librdkafka has cached from fetching, without a broker request. Before the
  // first fetch they are negative placeholders, which become -1 here.
  if (rd_kafka_get_watermark_offsets(rk_, topic_.c_str(), partition_, &low, &high) !=
          RD_KAFKA_RESP_ERR_NO_ERROR ||
      high < 0) {
    return -1;
  }
  return high;
}

Error RdKafkaPartitionConsumer::restartLocked(int64_t offset) {
  if (closing_.load() || !queue_) return {};
  if (started_ && rd_kafka_consume_stop(rkt_.get(), partition_) == -1) {
    return internal::kafkaError(rd_kafka_last_error(),
                                fmt::format("stop consuming {}/{}", topic_, partition_));
  }
  // Cleared between stop and start: if the start fails, the next restart or Close must not stop a
  // partition that isn't being consumed. A failed stop returns earlier and leaves it true, so the
  // stop is tried again.
  started_ = false;
  if (rd_kafka_consume_start_queue(rkt_.get(), partition_, offset, queue_.get()) == -1) {
    return internal::kafkaError(rd_kafka_last_error(), fmt::format("consume {}/{} at offset {}",
                                                                   topic_, partition_, offset));
  }
  started_ = true;
  return {};
}

Error RdKafkaPartitionConsumer::Close() {
  // Only the first call does the work. Later ones, the destructor's included, return no error at
  // once, even if the first reported one.
  if (closing_.exchange(true)) return {};
  // Wake a Poll waiting in librdkafka (it then answers kClosed and releases mu_). Only Close
  // changes queue_, so its queue is still wakeQueue_ here.
  if (wakeQueue_ != nullptr) rd_kafka_queue_yield(wakeQueue_);
  base::MutexLock lock(mu_);
  Error err;
  if (started_ && rd_kafka_consume_stop(rkt_.get(), partition_) == -1) {
    err = internal::kafkaError(rd_kafka_last_error(),
                               fmt::format("stop consuming {}/{}", topic_, partition_));
  }
  started_ = false;
  queue_.reset();
  rkt_.reset();
  return err;
}

PartitionConsumerResult RdKafkaConsumer::ConsumePartition(const std::string& topic,
                                                          int32_t partition, int64_t offset) {
  if (closed_ || client_->closed()) {
    return {nullptr, internal::kafkaError(RD_KAFKA_RESP_ERR__DESTROY, "consume partition")};
  }
  rd_kafka_t* rk = client_->handle();
  // Held in smart pointers so that the error returns below free them; release() passes them on
  // once fetching has started.
  std::unique_ptr<rd_kafka_topic_s, TopicDeleter> rkt(
      rd_kafka_topic_new(rk, topic.c_str(), nullptr));
  if (!rkt) {
    return {nullptr,
            internal::kafkaError(rd_kafka_last_error(), fmt::format("open topic {}", topic))};
  }
  std::unique_ptr<rd_kafka_queue_s, QueueDeleter> queue(rd_kafka_queue_new(rk));
  if (rd_kafka_consume_start_queue(rkt.get(), partition, offset, queue.get()) == -1) {
    return {nullptr,
            internal::kafkaError(rd_kafka_last_error(), fmt::format("consume {}/{} at offset {}",
                                                                    topic, partition, offset))};
  }
  return {std::make_unique<RdKafkaPartitionConsumer>(RdKafkaPartitionConsumer::Tag{}, rk, topic,
                                                     partition, rkt.release(), queue.release()),
          {}};
}

}  // namespace stelvar::kafka

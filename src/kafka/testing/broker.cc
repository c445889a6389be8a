/*
 * Gives tests direct control of a Kafka broker: it creates, grows and deletes topics, writes
 * records and reads or sets group offsets. Admin requests go through one long-lived producer
 * handle, and each waits for its reply on a queue of its own, which adminResult reduces to a
 * single error. Single records use a second handle whose delivery callback fills a report on the
 * caller's stack, so Produce doesn't return while that report is outstanding. Bulk writes and
 * group offsets use short-lived handles with their own settings. Creating or growing a topic ends
 * in waitServed, so the partitions can be used when the call returns.
 */
#include "src/kafka/testing/broker.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace stelvar::kafka::testing {

namespace {

using internal::kafkaError;

// Upper bound in milliseconds (15 s) for a single wait on the broker: admin replies, metadata,
// offsets and the flush of one record.
constexpr int kWaitMs = 15000;

// Builds a handle with default settings apart from those below. A group is set only when one is
// named, and then with auto-commit off, so that the group's offsets change only through an
// explicit commit.
HandlePtr newHandle(rd_kafka_type_t type, const std::string& brokers, const std::string& group) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), errstr, sizeof errstr);
  rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr);
  if (!group.empty()) {
    rd_kafka_conf_set(conf, "group.id", group.c_str(), errstr, sizeof errstr);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof errstr);
  }
  rd_kafka_t* rk = rd_kafka_new(type, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    // rd_kafka_new takes over `conf` only when it succeeds; after a failure it still belongs to
    // the caller.
    rd_kafka_conf_destroy(conf);
    std::abort();  // a test helper's own configuration: can't fail
  }
  return HandlePtr(rk);
}

// Reads in binary mode so the bytes arrive unchanged. A file that can't be opened gives an empty
// string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for the admin result event on `queue` and returns its top-level error.
Error adminResult(rd_kafka_queue_t* queue, std::string_view what) {
  rd_kafka_event_t* ev = rd_kafka_queue_poll(queue, kWaitMs);
  if (ev == nullptr) return kafkaError(RD_KAFKA_RESP_ERR__TIMED_OUT, what);
  Error err;
  // An error on the event concerns the whole request. Without one, the single topic or partition
  // may still have failed, so the branches below look into the result. Each accessor returns null
  // for an event of another type, which is how the chain finds the right one. Callers send one
  // item per request, so the first entry is enough.
  if (rd_kafka_event_error(ev) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    err = kafkaError(rd_kafka_event_error(ev), what);
  } else if (const auto* c = rd_kafka_event_CreateTopics_result(ev)) {
    size_t n = 0;
    const rd_kafka_topic_result_t** r = rd_kafka_CreateTopics_result_topics(c, &n);
    if (n > 0 && rd_kafka_topic_result_error(r[0]) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      err = kafkaError(rd_kafka_topic_result_error(r[0]), what);
    }
  } else if (const auto* d = rd_kafka_event_DeleteTopics_result(ev)) {
    size_t n = 0;
    const rd_kafka_topic_result_t** r = rd_kafka_DeleteTopics_result_topics(d, &n);
    if (n > 0 && rd_kafka_topic_result_error(r[0]) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      err = kafkaError(rd_kafka_topic_result_error(r[0]), what);
    }
  } else if (const auto* cp = rd_kafka_event_CreatePartitions_result(ev)) {
    size_t n = 0;
    const rd_kafka_topic_result_t** r = rd_kafka_CreatePartitions_result_topics(cp, &n);
    if (n > 0 && rd_kafka_topic_result_error(r[0]) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      err = kafkaError(rd_kafka_topic_result_error(r[0]), what);
    }
  } else if (const auto* dr = rd_kafka_event_DeleteRecords_result(ev)) {
    // Deleted records are reported as a partition list, with the error on each element instead of
    // in a topic result.
    const auto* parts = rd_kafka_DeleteRecords_result_offsets(dr);
    if (parts != nullptr && parts->cnt > 0 && parts->elems[0].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      err = kafkaError(parts->elems[0].err, what);
    }
  }
  // The results read above belong to the event, so it goes only after the error has been built
  // from them.
  rd_kafka_event_destroy(ev);
  return err;
}

}  // namespace

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string UniqueTopic(const std::string& prefix) {
  // The counter separates names within a process, the process id separates processes running
  // together, and the clock digits help when an id is reused. With prefix "orders", process 4312,
  // the third call and a clock count of 7123456, the name is orders-4312-2-123456.
  static std::atomic<int> counter{0};
  return fmt::format("{}-{}-{}-{}", prefix, getpid(), counter++,
                     std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

std::shared_ptr<const TLSMaterial> LoadTLS(const std::string& dir, const std::string& ca,
                                           const std::string& cert, const std::string& key) {
  auto tls = std::make_shared<TLSMaterial>();
  tls->caPem = readFile(dir + "/" + ca);
  tls->certPem = readFile(dir + "/" + cert);
  tls->keyPem = readFile(dir + "/" + key);
  return tls;
}

// newSender reads brokers_, so brokers_ must stay declared before sender_ in the class: members
// are initialised in declaration order.
Admin::Admin(const std::string& brokers)
    : brokers_(brokers),
      producer_(newHandle(RD_KAFKA_PRODUCER, brokers, "")),
      sender_(newSender()) {}

HandlePtr Admin::newSender() const {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers_.c_str(), errstr, sizeof errstr);
  rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr);
  // librdkafka runs this from within a poll or flush, on the thread that makes that call, so the
  // report needs no locking. `_private` is the opaque pointer Produce attached to the record, and
  // it must still be valid when the report arrives.
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void*) {
    auto* report = static_cast<Delivery*>(m->_private);
    report->err = m->err;
    report->offset = m->offset;
    report->done = true;
  });
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    std::abort();  // a test helper's own configuration: can't fail
  }
  return HandlePtr(rk);
}

Admin::~Admin() = default;

Error Admin::CreateTopic(const std::string& topic, int partitions) {
  char errstr[256];
  // A replication factor of 1 lets a single broker hold the topic.
  rd_kafka_NewTopic_t* nt =
      rd_kafka_NewTopic_new(topic.c_str(), partitions, 1, errstr, sizeof errstr);
  rd_kafka_queue_t* q = rd_kafka_queue_new(producer_.get());
  // The broker may still be removing a topic of the same name: retry until it is gone.
  Error err;
  // Only "already exists" is retried; success or another error ends the loop. The pauses add up to
  // at most 10 s (50 times 200 ms), after which the last "already exists" error is returned. The
  // same request object serves each try, so it is destroyed after the loop.
  for (int i = 0; i < 50; ++i) {
    rd_kafka_CreateTopics(producer_.get(), &nt, 1, nullptr, q);
    err = adminResult(q, fmt::format("create topic {}", topic));
    if (base::PlatformNumber(err, "kafka") != RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  rd_kafka_queue_destroy(q);
  rd_kafka_NewTopic_destroy(nt);
  if (err) return err;
  return waitServed(topic, 0, partitions);
}

Error Admin::waitServed(const std::string& topic, int from, int to) {
  // Served once its watermarks can be read. The wait asks through handles of its own, made anew
  // every few tries: the admin's handle may still hold what it learnt of a deleted topic of the
  // same name, and a stale view can keep the new topic's partitions unknown to it for long.
  using TopicPtr = std::unique_ptr<rd_kafka_topic_t, decltype(&rd_kafka_topic_destroy)>;
  // Partitions are checked in turn, and the first that isn't served in time ends the wait with an
  // error. An empty range succeeds at once.
  for (int p = from; p < to; ++p) {
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
      HandlePtr h = newHandle(RD_KAFKA_PRODUCER, brokers_, "");
      TopicPtr rkt(rd_kafka_topic_new(h.get(), topic.c_str(), nullptr), &rd_kafka_topic_destroy);
      // Both loops advance `i`, so it counts tries, not handles. Ten tries take it from 0 to 10
      // and the outer step makes it 11; handles are thus made at 0, 11, 22 and so on up to 99,
      // which allows ten handles and 100 tries per partition.
      for (int j = 0; j < 10 && !served; ++j, ++i) {
        // The metadata request first brings the handle's view of the topic up to date (it would
        // otherwise not know of partitions added later).
        const rd_kafka_metadata_t* md = nullptr;
        if (rd_kafka_metadata(h.get(), 0, rkt.get(), &md, 1000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
          rd_kafka_metadata_destroy(md);
        }
        int64_t lo = 0, hi = 0;
        // A failed metadata request isn't fatal: this query alone decides whether the partition is
        // served.
        served = rd_kafka_query_watermark_offsets(h.get(), topic.c_str(), p, &lo, &hi, 1000) ==
                 RD_KAFKA_RESP_ERR_NO_ERROR;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!served) {
      return kafkaError(RD_KAFKA_RESP_ERR__TIMED_OUT, fmt::format("wait for {}/{}", topic, p));
    }
  }
  return {};
}

Error Admin::AddPartitions(const std::string& topic, int total) {
  // The current count, for the wait below.
  const rd_kafka_metadata_t* md = nullptr;
  std::unique_ptr<rd_kafka_topic_t, decltype(&rd_kafka_topic_destroy)> rkt(
      rd_kafka_topic_new(producer_.get(), topic.c_str(), nullptr), &rd_kafka_topic_destroy);
  rd_kafka_resp_err_t rc = rd_kafka_metadata(producer_.get(), 0, rkt.get(), &md, kWaitMs);
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) return kafkaError(rc, "metadata");
  // Must be read before the request is sent, or the new partitions would already be counted.
  // Growing from 3 to 5 then waits for partitions 3 and 4 only. If no topic comes back, the wait
  // covers them all from 0.
  const int before = md->topic_cnt > 0 ? md->topics[0].partition_cnt : 0;
  rd_kafka_metadata_destroy(md);

  char errstr[256];
  // `total` is the count the topic should end up with, not the number to add.
  rd_kafka_NewPartitions_t* np =
      rd_kafka_NewPartitions_new(topic.c_str(), total, errstr, sizeof errstr);
  rd_kafka_queue_t* q = rd_kafka_queue_new(producer_.get());
  rd_kafka_CreatePartitions(producer_.get(), &np, 1, nullptr, q);
  Error err = adminResult(q, fmt::format("add partitions to {}", topic));
  rd_kafka_queue_destroy(q);
  rd_kafka_NewPartitions_destroy(np);
  if (err) return err;
  return waitServed(topic, before, total);
}

// Returns once the broker has answered. The removal may still be going on then, which is why
// CreateTopic retries when the name is taken.
Error Admin::DeleteTopic(const std::string& topic) {
  rd_kafka_DeleteTopic_t* dt = rd_kafka_DeleteTopic_new(topic.c_str());
  rd_kafka_queue_t* q = rd_kafka_queue_new(producer_.get());
  rd_kafka_DeleteTopics(producer_.get(), &dt, 1, nullptr, q);
  Error err = adminResult(q, fmt::format("delete topic {}", topic));
  rd_kafka_queue_destroy(q);
  rd_kafka_DeleteTopic_destroy(dt);
  return err;
}

std::pair<int64_t, Error> Admin::Produce(const std::string& topic, const std::string& key,
                                         const std::string& value) {
  return Produce(topic, 0, key, value);
}

std::pair<int64_t, Error> Admin::Produce(const std::string& topic, int32_t partition,
                                         const std::string& key, const std::string& value) {
  // One record at a time through the sending handle, so that the delivery report awaited is this
  // record's.
  base::MutexLock lock(sendMu_);
  Delivery report;
  for (int attempt = 0;; ++attempt) {
    // Cleared for each attempt, so that a `done` or an error left by the first can't be taken for
    // the second's.
    report = Delivery{};
    // With the copy flag librdkafka keeps its own copy of key and value; the const_casts only
    // satisfy the C signature. If this call itself fails, no delivery report follows and `rc`
    // already holds the reason.
    rd_kafka_resp_err_t rc =
        rd_kafka_producev(sender_.get(), RD_KAFKA_V_TOPIC(topic.c_str()),
                          RD_KAFKA_V_PARTITION(partition), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                          RD_KAFKA_V_KEY(const_cast<char*>(key.data()), key.size()),
                          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                          RD_KAFKA_V_OPAQUE(&report), RD_KAFKA_V_END);
    if (rc == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // The flush also serves the delivery callback, so after a normal delivery `report` is filled
      // when it returns.
      rd_kafka_flush(sender_.get(), kWaitMs);
      if (!report.done) {
        // Not delivered in time: the record is dropped from the handle (it may still have
        // reached the broker); librdkafka reports every purged record at the next poll, and
        // that report must come before `report` goes.
        rd_kafka_purge(sender_.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
        while (!report.done) rd_kafka_poll(sender_.get(), 100);
        // Replaces the purge error in the report, so that the caller sees a timeout.
        report.err = RD_KAFKA_RESP_ERR__TIMED_OUT;
      }
      // Merges the delivery error into `rc`, so an unknown partition is handled alike whether it
      // was noticed on enqueueing or on delivery.
      rc = static_cast<rd_kafka_resp_err_t>(report.err);
    }
    // A partition added since the handle last read the topic's metadata: a new handle reads it
    // afresh.
    if (rc == RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION && attempt == 0) {
      // Replacing the handle is possible here because no report is outstanding: either the record
      // was never queued or its report has arrived. Only the first attempt does this, so a
      // partition that really doesn't exist fails on the second.
      sender_ = newSender();
      continue;
    }
    if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) return {-1, kafkaError(rc, "produce")};
    return {report.offset, {}};
  }
}

Error Admin::ProduceMany(const std::string& topic, int32_t partition,
                         const std::vector<std::string>& values) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers_.c_str(), errstr, sizeof errstr);
  // Waits 20 ms for more records, so that a backlog goes out in batches.
  rd_kafka_conf_set(conf, "linger.ms", "20", errstr, sizeof errstr);
  // Holds the error of the latest failed delivery. It is declared before the handle and so
  // outlives it, since the callback writes to it.
  std::atomic<int> failed{RD_KAFKA_RESP_ERR_NO_ERROR};
  rd_kafka_conf_set_opaque(conf, &failed);
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) static_cast<std::atomic<int>*>(opaque)->store(m->err);
  });
  HandlePtr p(rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr));
  for (const std::string& v : values) {
    for (;;) {
      const rd_kafka_resp_err_t rc = rd_kafka_producev(
          p.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_VALUE(const_cast<char*>(v.data()), v.size()), RD_KAFKA_V_END);
      if (rc == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        // Polling serves delivery reports, which frees room in the full queue. The same record is
        // then tried again, so none is skipped and the order is kept.
        rd_kafka_poll(p.get(), 100);
        continue;
      }
      if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) return kafkaError(rc, "produce");
      break;
    }
  }
  if (rd_kafka_flush(p.get(), 120000) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return kafkaError(RD_KAFKA_RESP_ERR__TIMED_OUT, "produce: flush");
  }
  // A successful flush only means that no record is still waiting; records that failed have left
  // the queue too, so their error is checked separately.
  if (failed.load() != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return kafkaError(failed.load(), "produce");
  }
  return {};
}

std::pair<std::vector<int64_t>, Error> Admin::ProduceCompressed(
    const std::string& topic, int32_t partition, const std::vector<std::string>& values,
    const std::string& codec) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", brokers_},
      {"compression.codec", codec},
      // Records are checked against this before compression.
      {"message.max.bytes", "1000000000"},
      // One batch for all: nothing is sent before the flush.
      {"batch.size", "2147483647"},
      {"batch.num.messages", "1000000"},
      {"linger.ms", "60000"},
      {"queue.buffering.max.kbytes", "2147483647"},
  };
  for (const auto& [name, value] : settings) {
    // Checked here because the codec comes from the caller: a name librdkafka doesn't accept ends
    // the call with its message. `conf` has no handle to own it yet and is freed by hand.
    if (rd_kafka_conf_set(conf, name, value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return {{}, base::Text(std::string("producer setting: ") + errstr)};
    }
  }
  // Filled by the delivery callback and declared before the handle, so it outlives it. A failed
  // record adds an offset too, but the offsets are returned only if no error was noted.
  struct Reports {
    std::vector<int64_t> offsets;
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  } reports;
  rd_kafka_conf_set_opaque(conf, &reports);
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    auto* r = static_cast<Reports*>(opaque);
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) r->err = m->err;
    r->offsets.push_back(m->offset);
  });
  HandlePtr p(rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr));
  if (!p) {
    rd_kafka_conf_destroy(conf);
    return {{}, base::Text(std::string("producer: ") + errstr)};
  }
  // The partition's leader must be known before the first record: records produced before that
  // wait unassigned, and the flush below would send the first of them alone while the client
  // still moves the rest to the partition.
  std::unique_ptr<rd_kafka_topic_t, decltype(&rd_kafka_topic_destroy)> rkt(
      rd_kafka_topic_new(p.get(), topic.c_str(), nullptr), &rd_kafka_topic_destroy);
  for (int attempt = 0;; ++attempt) {
    const rd_kafka_metadata_t* md = nullptr;
    const rd_kafka_resp_err_t rc = rd_kafka_metadata(p.get(), 0, rkt.get(), &md, kWaitMs);
    // `md` is read only after a successful request. Partition numbers start at 0, so partition 2
    // needs a count of at least 3.
    const bool known = rc == RD_KAFKA_RESP_ERR_NO_ERROR && md->topic_cnt == 1 &&
                       md->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR &&
                       md->topics[0].partition_cnt > partition;
    if (md != nullptr) rd_kafka_metadata_destroy(md);
    if (known) break;
    // Gives up after 51 requests with 50 pauses of 100 ms between them; slow requests add to that.
    if (attempt == 50) {
      return {{}, kafkaError(RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION, "produce: partition leader")};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const std::string& v : values) {
    const rd_kafka_resp_err_t rc =
        rd_kafka_producev(p.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                          RD_KAFKA_V_VALUE(const_cast<char*>(v.data()), v.size()), RD_KAFKA_V_END);
    // Unlike in ProduceMany, a full queue isn't retried: the records are held back to form one
    // batch, so polling would free no room.
    if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) return {{}, kafkaError(rc, "produce")};
  }
  // A flush disregards the 60 s linger and sends the batch right away.
  if (rd_kafka_flush(p.get(), 120000) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return {{}, kafkaError(RD_KAFKA_RESP_ERR__TIMED_OUT, "produce: flush")};
  }
  if (reports.err != RD_KAFKA_RESP_ERR_NO_ERROR) return {{}, kafkaError(reports.err, "produce")};
  return {reports.offsets, {}};
}

int Admin::GroupMembers(const std::string& group) {
  const rd_kafka_group_list* list = nullptr;
  if (rd_kafka_list_groups(producer_.get(), group.c_str(), &list, kWaitMs) !=
      RD_KAFKA_RESP_ERR_NO_ERROR) {
    return -1;
  }
  int members = 0;
  // The request names one group, so the sum is that group's member count, or 0 if the broker lists
  // none.
  for (int i = 0; i < list->group_cnt; ++i) members += list->groups[i].member_cnt;
  rd_kafka_group_list_destroy(list);
  return members;
}

Error Admin::DeleteRecordsBefore(const std::string& topic, int64_t offset) {
  ListPtr list(rd_kafka_topic_partition_list_new(1));
  // Applies to partition 0. The offset is the first one to keep: 5 removes records 0 to 4 and
  // makes 5 the low watermark.
  rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), 0)->offset = offset;
  rd_kafka_DeleteRecords_t* dr = rd_kafka_DeleteRecords_new(list.get());
  rd_kafka_queue_t* q = rd_kafka_queue_new(producer_.get());
  rd_kafka_DeleteRecords(producer_.get(), &dr, 1, nullptr, q);
  Error err = adminResult(q, fmt::format("delete records of {}", topic));
  rd_kafka_queue_destroy(q);
  rd_kafka_DeleteRecords_destroy(dr);
  return err;
}

Committed Admin::ReadCommitted(const std::string& group, const std::string& topic,
                               int32_t partition) {
  // The handle carries the group's name but never subscribes, so it asks for the offset without
  // joining and doesn't add to GroupMembers.
  HandlePtr c = newHandle(RD_KAFKA_CONSUMER, brokers_, group);
  ListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), partition);
  Committed out;
  rd_kafka_resp_err_t rc = rd_kafka_committed(c.get(), list.get(), kWaitMs);
  // The request can succeed as a whole while the partition carries an error of its own.
  if (rc == RD_KAFKA_RESP_ERR_NO_ERROR) rc = list->elems[0].err;
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
    out.err = kafkaError(rc, "committed");
    return out;
  }
  out.offset = list->elems[0].offset;
  if (list->elems[0].metadata != nullptr) {
    out.metadata.assign(static_cast<const char*>(list->elems[0].metadata),
                        list->elems[0].metadata_size);
  }
  return out;
}

Error Admin::Commit(const std::string& group, const std::string& topic, int64_t offset,
                    const std::string& metadata) {
  HandlePtr c = newHandle(RD_KAFKA_CONSUMER, brokers_, group);
  ListPtr list(rd_kafka_topic_partition_list_new(1));
  // Commits for partition 0. By Kafka's convention the offset is the next one to read, so 7 means
  // that records 0 to 6 are done.
  auto* e = rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), 0);
  e->offset = offset;
  std::string md = metadata;
  // Lends the list a local copy, which must live until the commit returns.
  e->metadata = md.data();
  e->metadata_size = md.size();
  // The final 0 makes the commit synchronous, so the partition's error can be read from the list
  // afterwards.
  rd_kafka_resp_err_t rc = rd_kafka_commit(c.get(), list.get(), 0);
  // Takes the borrowed buffer back: destroying the list frees any metadata still attached, and
  // this memory belongs to `md`.
  e->metadata = nullptr;
  e->metadata_size = 0;
  if (rc == RD_KAFKA_RESP_ERR_NO_ERROR) rc = list->elems[0].err;
  return rc == RD_KAFKA_RESP_ERR_NO_ERROR ? Error() : kafkaError(rc, "commit");
}

std::pair<int64_t, int64_t> Admin::Watermarks(const std::string& topic, int32_t partition) {
  int64_t lo = -1, hi = -1;
  // Asks the broker instead of using cached values. The high mark is the next offset to be
  // written, so a new topic with three plain records gives {0, 3}.
  if (rd_kafka_query_watermark_offsets(producer_.get(), topic.c_str(), partition, &lo, &hi,
                                       kWaitMs) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return {-1, -1};
  }
  return {lo, hi};
}

}  // namespace stelvar::kafka::testing

#include "src/kafka/client.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <utility>

#include "src/base/mutex.h"
#include "src/base/sanitizers.h"
#include "src/kafka/group_consumer.h"
#include "src/log/log.h"
#include "src/ssl/openssl_policy.h"

namespace stelvar::kafka {

// Broker errors reported through librdkafka's error callback (on its own threads), kept so that a
// failed connection attempt can say why no broker answered.
struct RdKafkaClient::State {
  base::Mutex mu;
  std::string lastError GUARDED_BY(mu);

  // lastError once the handle is destroyed: librdkafka's threads are joined then, so no callback
  // writes it any more and it is read without mu. (The analysis cannot know the threads are gone.)
  const std::string& lastErrorAfterJoin() const NO_THREAD_SAFETY_ANALYSIS { return lastError; }
};

namespace {

// librdkafka's own messages go into the service's log, at the level librdkafka gives them (syslog
// numbering), instead of its default printing to standard error.
void onLog(const rd_kafka_t*, int level, const char* facility, const char* text) {
  if (level <= 3) {
    log::Errorf("Kafka client %v: %v\n", facility, text);
  } else if (level == 4) {
    log::Warnf("Kafka client %v: %v\n", facility, text);
  } else if (level <= 6) {
    log::Infof("Kafka client %v: %v\n", facility, text);
  } else {
    log::Debugf("Kafka client %v: %v\n", facility, text);
  }
}

void onError(rd_kafka_t*, int, const char* reason, void* opaque) {
  if (opaque == nullptr) return;
  auto* st = static_cast<RdKafkaClient::State*>(opaque);
  base::MutexLock lock(st->mu);
  st->lastError = reason;
}

struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ',';
    out += pieces[i];
  }
  return out;
}

// Serialises the OpenSSL configuration change with the rd_kafka_new that creates the SSL_CTX, so
// two clients made at once with different ranges each get their own. It guards no data of ours:
// what it protects is the process's OpenSSL configuration.
base::Mutex& tlsConfigMutex() {
  static base::Mutex mu;
  return mu;
}

// rd_kafka_new of a consumer handle; it takes `conf` only on success.
internal::NewHandleResult createHandle(ConfPtr& conf) {
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr);
  if (rk == nullptr) {
    return {nullptr, base::Platform(std::string(kLibrary), RD_KAFKA_RESP_ERR__INVALID_ARG,
                                    fmt::format("creating the client: {}", errstr))};
  }
  conf.release();
  return {HandlePtr(rk), {}};
}

}  // namespace

void ListDeleter::operator()(rd_kafka_topic_partition_list_s* l) const {
  rd_kafka_topic_partition_list_destroy(l);
}

void QueueDeleter::operator()(rd_kafka_queue_s* q) const { rd_kafka_queue_destroy(q); }

void HandleDeleter::operator()(rd_kafka_s* rk) const {
  // A handle with a group that never joined one: leaving the group is a no-op, so skip the
  // consumer close (it would only wait for the coordinator). Plain handles ignore the flag.
  rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
}

bool IsUndeliverable(long long code) {
  switch (code) {
    case RD_KAFKA_RESP_ERR__BAD_MSG:            // failed CRC or unparsable message set
    case RD_KAFKA_RESP_ERR__BAD_COMPRESSION:    // decompression failed or exceeded the limit
    case RD_KAFKA_RESP_ERR__NOT_IMPLEMENTED:    // unknown codec or message format
    case RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE:  // larger than the client may fetch
    case RD_KAFKA_RESP_ERR_INVALID_MSG:         // corrupt message
    case RD_KAFKA_RESP_ERR_INVALID_RECORD:
    case RD_KAFKA_RESP_ERR_UNSUPPORTED_COMPRESSION_TYPE:
      return true;
    default:
      return false;
  }
}

bool IsUnknownTopicOrPartition(long long code) {
  return code == RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC || code == RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION ||
         code == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
}

TLSMaterial::~TLSMaterial() { OPENSSL_cleanse(keyPem.data(), keyPem.size()); }

namespace internal {

Error kafkaError(int code, std::string_view context) {
  return base::Platform(
      std::string(kLibrary), code,
      fmt::format("{}: {}", context, rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(code))));
}

NewHandleResult newHandle(const ClientConfig& config, const std::string& groupId,
                          RdKafkaClient::State* opaque, const HandleOptions& options) {
  ConfPtr conf(rd_kafka_conf_new());
  char errstr[512];
  auto set = [&](const char* name, const std::string& value) -> Error {
    if (rd_kafka_conf_set(conf.get(), name, value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      // errstr names the property; it never holds the value.
      return base::Platform(std::string(kLibrary), RD_KAFKA_RESP_ERR__INVALID_ARG,
                            fmt::format("setting {}: {}", name, errstr));
    }
    return {};
  };
  struct Setting {
    const char* name;
    std::string value;
  };
  std::vector<Setting> settings = {
      {"client.id", config.clientId},
      {"bootstrap.servers", join(config.brokers)},
      // Offsets are committed only by the consumer: librdkafka's background commit would
      // overwrite them and drop their metadata.
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      // An offset out of range is reported (-140), never silently reset.
      {"auto.offset.reset", "error"},
      // The prefetch. librdkafka stops fetching a partition once its queue reaches either
      // bound, and goes on after fetch.queue.backoff.ms (2.2 and later; a fixed second before).
      // With that pause short, small bounds keep up with the database and hold little: over a
      // backlog of 200,000 records (MariaDB, 2 cores) these drained it at 72,500 records/s in
      // 21 MiB resident, where 100,000 records / 16 MiB with the one-second pause drained it at
      // 60,000 in 55 MiB (docs/benchmarks.md, "The fetch", has the points tried).
      {"queued.min.messages", "1000"},
      {"queued.max.messages.kbytes", "1024"},
      {"fetch.queue.backoff.ms", "5"},
  };
  if (!groupId.empty()) settings.push_back({"group.id", groupId});
  if (config.tls) {
    settings.push_back({"security.protocol", "ssl"});
    settings.push_back({"ssl.endpoint.identification.algorithm", "https"});
    settings.push_back({"ssl.ca.pem", config.tls->caPem});
    settings.push_back({"ssl.certificate.pem", config.tls->certPem});
    settings.push_back({"ssl.key.pem", config.tls->keyPem});
  }
  for (const auto& [name, value] : options.settings) settings.push_back({name.c_str(), value});
  Error err;
  for (auto& s : settings) {
    if (!err) err = set(s.name, s.value);
    OPENSSL_cleanse(s.value.data(), s.value.size());
  }
  if (err) return {nullptr, err};
  if (opaque != nullptr) {
    rd_kafka_conf_set_opaque(conf.get(), opaque);
    rd_kafka_conf_set_error_cb(conf.get(), &onError);
  }
  rd_kafka_conf_set_log_cb(conf.get(), &onLog);
  if (options.configure) options.configure(conf.get());

  if (config.tls) {
    // Held until the handle (and its SSL_CTX) is made.
    base::Mutex& tlsMu = tlsConfigMutex();
    base::MutexLock tlsLock(tlsMu);
    if (Error e = ssl::ApplyTLSVersionRange(config.tls->minVersion, config.tls->maxVersion)) {
      return {nullptr, e};
    }
    return createHandle(conf);
  }
  return createHandle(conf);
}

}  // namespace internal

RdKafkaClient::RdKafkaClient(Tag, ClientConfig config, std::unique_ptr<State> state,
                             rd_kafka_s* handle)
    : config_(std::move(config)), state_(std::move(state)), handle_(handle) {}

RdKafkaClient::~RdKafkaClient() = default;

RdKafkaClientResult RdKafkaClient::Connect(const ClientConfig& config) {
  auto state = std::make_unique<State>();
  auto made = internal::newHandle(config, "", state.get());
  if (made.err) return {nullptr, made.err};

  // librdkafka connects lazily: ask for the cluster's metadata to learn whether a broker answers.
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t rc = rd_kafka_metadata(made.rk.get(), 0, nullptr, &md,
                                             static_cast<int>(config.metadataWait.count()));
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
    made.rk.reset();  // joins librdkafka's threads: no more callbacks after this
    std::string text =
        fmt::format("connecting to {}: {}", join(config.brokers), rd_kafka_err2str(rc));
    const std::string& lastError = state->lastErrorAfterJoin();
    if (!lastError.empty()) text += fmt::format(" (last broker error: {})", lastError);
    return {nullptr, base::Platform(std::string(kLibrary), rc, text)};
  }
  rd_kafka_metadata_destroy(md);
  return {std::make_unique<RdKafkaClient>(Tag{}, config, std::move(state), made.rk.release()), {}};
}

Watermarks RdKafkaClient::QueryWatermarks(const std::string& topic, int32_t partition,
                                          std::chrono::milliseconds timeout) const {
  Watermarks w;
  if (!handle_) {
    w.err = internal::kafkaError(RD_KAFKA_RESP_ERR__DESTROY, "query watermarks");
    return w;
  }
  rd_kafka_resp_err_t rc = rd_kafka_query_watermark_offsets(
      handle_.get(), topic.c_str(), partition, &w.low, &w.high, static_cast<int>(timeout.count()));
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
    w.err = internal::kafkaError(rc, fmt::format("query watermarks of {}/{}", topic, partition));
  }
  return w;
}

Error RdKafkaClient::Reach(std::chrono::milliseconds timeout) const {
  if (!handle_) return internal::kafkaError(RD_KAFKA_RESP_ERR__DESTROY, "ask the cluster");
  // Only the topics this handle knows: a small request, answered by any broker.
  const rd_kafka_metadata_t* md = nullptr;
  const rd_kafka_resp_err_t rc =
      rd_kafka_metadata(handle_.get(), 0, nullptr, &md, static_cast<int>(timeout.count()));
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return internal::kafkaError(rc, "ask the cluster for its metadata");
  }
  rd_kafka_metadata_destroy(md);
  return {};
}

GroupConsumerResult RdKafkaClient::NewGroupConsumer(const GroupConfig& config) {
  if (closed()) {
    return {nullptr, internal::kafkaError(RD_KAFKA_RESP_ERR__DESTROY, "group consumer")};
  }
  return RdKafkaGroupConsumer::New(*this, config);
}

GroupMembersResult RdKafkaClient::GroupMembers(const std::string& group,
                                               std::chrono::milliseconds timeout) const {
  GroupMembersResult out;
  if (!handle_) {
    out.err = internal::kafkaError(RD_KAFKA_RESP_ERR__DESTROY, "list group");
    return out;
  }
  const rd_kafka_group_list* list = nullptr;
  rd_kafka_resp_err_t rc =
      rd_kafka_list_groups(handle_.get(), group.c_str(), &list, static_cast<int>(timeout.count()));
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR && rc != RD_KAFKA_RESP_ERR__PARTIAL) {
    out.err = internal::kafkaError(rc, fmt::format("list group {}", group));
    return out;
  }
  std::unique_ptr<const rd_kafka_group_list, decltype(&rd_kafka_group_list_destroy)> owned(
      list, &rd_kafka_group_list_destroy);
  for (int i = 0; list != nullptr && i < list->group_cnt; ++i) {
    const rd_kafka_group_info& g = list->groups[i];
    if (group != g.group) continue;
    // A group the coordinator has never seen (or has forgotten) has no members.
    if (g.err == RD_KAFKA_RESP_ERR_GROUP_ID_NOT_FOUND) return out;
    if (g.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      out.err = internal::kafkaError(g.err, fmt::format("list group {}", group));
      return out;
    }
    out.members = g.member_cnt;
    out.state = g.state != nullptr ? g.state : "";
    return out;
  }
  return out;
}

void RdKafkaClient::Close() { handle_.reset(); }

ClientResult RdKafkaConnector::Connect(const ClientConfig& config) {
  RdKafkaClientResult r = RdKafkaClient::Connect(config);
  return {std::move(r.client), r.err};
}

}  // namespace stelvar::kafka

#if defined(STELVAR_TSAN)
// ThreadSanitizer build only. librdkafka starts its threads with C11 thrd_create, which glibc
// runs without going through pthread_create, so the sanitizer's runtime never sets up
// those threads and crashes in their first allocation. These definitions take precedence over
// glibc's for the whole process and start, join and detach C11 threads through the pthread
// calls the sanitizer intercepts. This object is always linked with the librdkafka wrappers.
// Only the C11 calls librdkafka makes are covered.
#include <pthread.h>
#include <threads.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace {

struct C11Start {
  thrd_start_t fn;
  void* arg;
};

void* RunC11Thread(void* p) {
  const std::unique_ptr<C11Start> start(static_cast<C11Start*>(p));
  return reinterpret_cast<void*>(static_cast<intptr_t>(start->fn(start->arg)));
}

int C11Result(int err) {
  if (err == 0) return thrd_success;
  return err == ENOMEM || err == EAGAIN ? thrd_nomem : thrd_error;
}

}  // namespace

extern "C" int thrd_create(thrd_t* thr, thrd_start_t fn, void* arg) {
  auto start = std::make_unique<C11Start>(C11Start{fn, arg});
  pthread_t t;
  const int err = pthread_create(&t, nullptr, RunC11Thread, start.get());
  if (err != 0) return C11Result(err);
  (void)start.release();  // the new thread owns it
  *thr = t;
  return thrd_success;
}

extern "C" int thrd_join(thrd_t thr, int* res) {
  void* out = nullptr;
  const int err = pthread_join(thr, &out);
  if (err == 0 && res) *res = static_cast<int>(reinterpret_cast<intptr_t>(out));
  return C11Result(err);
}

extern "C" int thrd_detach(thrd_t thr) { return C11Result(pthread_detach(thr)); }

// The same for its locks and condition variables, so that TSan sees the hand-over of records
// from librdkafka's broker threads to the thread that polls. glibc's C11 types are the pthread
// ones under another name.
static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t) && sizeof(cnd_t) == sizeof(pthread_cond_t));

namespace {
pthread_mutex_t* Native(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* Native(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }
int C11Wait(int err) { return err == ETIMEDOUT ? thrd_timedout : C11Result(err); }
}  // namespace

extern "C" int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (type & mtx_recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int err = pthread_mutex_init(Native(m), &attr);
  pthread_mutexattr_destroy(&attr);
  return C11Result(err);
}
extern "C" int mtx_lock(mtx_t* m) { return C11Result(pthread_mutex_lock(Native(m))); }
extern "C" int mtx_unlock(mtx_t* m) { return C11Result(pthread_mutex_unlock(Native(m))); }
extern "C" void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(Native(m)); }

extern "C" int cnd_init(cnd_t* c) { return C11Result(pthread_cond_init(Native(c), nullptr)); }
extern "C" int cnd_signal(cnd_t* c) { return C11Result(pthread_cond_signal(Native(c))); }
extern "C" int cnd_broadcast(cnd_t* c) { return C11Result(pthread_cond_broadcast(Native(c))); }
extern "C" int cnd_wait(cnd_t* c, mtx_t* m) {
  return C11Result(pthread_cond_wait(Native(c), Native(m)));
}
extern "C" int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* until) {
  return C11Wait(pthread_cond_timedwait(Native(c), Native(m), until));
}
extern "C" void cnd_destroy(cnd_t* c) { pthread_cond_destroy(Native(c)); }
#endif

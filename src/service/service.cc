#include "src/service/service.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "src/config/config_params.h"
#include "src/consumer/group.h"
#include "src/crypt/service_key.h"
#include "src/events/print.h"
#include "src/log/log.h"
#include "src/metrics/metrics.h"
#include "src/ssl/tls_config.h"
#include "src/store/collector.h"
#include "src/store/db.h"
#include "src/store/writer.h"

namespace stelvar::service {

Error InitVESKKeysWithRetry(const std::function<Error()>& initKeys, const Pause& pause) {
  Error err;
  for (int i = 0; i < kKeyAttempts; ++i) {
    err = initKeys();
    if (!err) return {};
    log::Errorf("%s, retrying in %v for the %d time", err, events::FormatDuration(kKeyRetryPause),
                i);
    pause(kKeyRetryPause);
  }
  return err;
}

Error InitVESKKeysWithRetry() {
  return InitVESKKeysWithRetry(crypt::InitVESKKeys,
                               [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
}

namespace {

// The consumer (consumer::GroupConsumer, of either mode) behind the sequence's interface.
template <class C>
class QueueConsumerOf final : public QueueConsumer {
 public:
  explicit QueueConsumerOf(std::unique_ptr<C> c) : c_(std::move(c)) {}

  Error Handle(consumer::BatchHandler handler, consumer::BatchPreparer prepare) override {
    return c_->HandleBatches(std::move(handler), {}, std::move(prepare));
  }
  void OnUnexpectedEnd(std::function<void()> ended) override {
    c_->OnUnexpectedEnd(std::move(ended));
  }

  // The consumer's Close ends consumption and waits for the batch in hand before its last
  // commit, so no insert is still running when the store is shut down next.
  Error Close() override {
    Error err = c_->Close();
    c_.reset();
    return err;
  }

 private:
  std::unique_ptr<C> c_;
};

NewConsumerResult NewGroupQueueConsumer() {
  store::RecordWriter& writer = store::Writer();
  writer.SetFencing(true);
  consumer::GroupStore st;
  st.read = [&writer](int32_t partition) {
    const store::StoredPosition p = writer.ReadPosition(kTopic, partition);
    return consumer::KeptPosition{p.found, p.next, p.err};
  };
  st.forget = [&writer](int32_t partition) { writer.ForgetPosition(kTopic, partition); };
  st.fenced = [](const Error& err) { return store::IsFenced(err); };
  consumer::GroupConsumerResult r = consumer::NewGroupConsumer(
      std::string(kTopic), consumer::internal::ServiceGroupConfig(std::string(kGroup)),
      std::move(st));
  NewConsumerResult out;
  if (r.consumer)
    out.consumer =
        std::make_unique<QueueConsumerOf<consumer::GroupConsumer>>(std::move(r.consumer));
  out.err = r.err;
  return out;
}

NewConsumerResult NewMqConsumer() {
  config::ConfigValue mode = config::GetConfigParam(kConsumerModeParam);
  if (mode.err) {
    // As the Kafka address falls back to the environment when the tree can't be read, the mode
    // falls back to the default one.
    log::Warnf("Error while reading the parameter %v, %v; reading partition 0 alone",
               kConsumerModeParam, mode.err);
    mode.value = std::string(kPartition0Mode);
  }
  if (mode.value == kGroupMode) return NewGroupQueueConsumer();
  if (mode.value != kPartition0Mode) {
    return {nullptr, base::Text(fmt::format("the consumer mode \"{}\" is neither \"{}\" nor \"{}\"",
                                            mode.value, kPartition0Mode, kGroupMode))};
  }
  consumer::GroupStore st;
  st.read = [](int32_t partition) {
    const store::StoredPosition p = store::Writer().ReadPosition(kTopic, partition);
    return consumer::KeptPosition{p.found, p.next, p.err};
  };
  consumer::GroupConsumerResult r =
      consumer::NewPartitionConsumer(std::string(kTopic), std::string(kGroup), std::move(st));
  if (!r.err) {
    // This mode commits the group's offset without joining the group, which the coordinator
    // refuses while the group has members: instances in the group mode must be stopped first.
    const kafka::GroupMembersResult members = r.consumer->GroupMembers();
    if (members.err) {
      log::Warnf("Could not ask whether the consumer group %v has members, %v", kGroup,
                 members.err);
    } else if (members.members > 0) {
      r.err = base::Text(fmt::format(
          "the consumer group {} has {} members (instances with {} {}): stop them, or set {} to "
          "{} here too",
          kGroup, members.members, kConsumerModeParam, kGroupMode, kConsumerModeParam, kGroupMode));
    }
  }
  NewConsumerResult out;
  if (r.consumer)
    out.consumer =
        std::make_unique<QueueConsumerOf<consumer::GroupConsumer>>(std::move(r.consumer));
  out.err = r.err;
  return out;
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void WaitForSignal() {
  const sigset_t set = TerminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

bool AddressInUse(const Error& err) { return base::PlatformNumber(err, "errno") == EADDRINUSE; }

}  // namespace

void BlockSignals() {
  // A process started with a signal ignored (a background job of a shell script) would never
  // see it: an ignored signal is discarded, not queued. The default action never runs while the
  // signals are blocked; sigwait takes them.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Steps DefaultSteps() {
  Steps s;
  s.initKeys = [] { return InitVESKKeysWithRetry(); };
  s.initStore = [] { return store::Instance().Init(); };
  s.shutDownStore = [] { store::Instance().ShutDown(); };
  s.stopStore = [] { store::Writer().Stop(); };
  s.newConsumer = NewMqConsumer;
  s.handler = store::ProcessConsumedBatch;
  s.prepare = store::PrepareConsumedBatch;
  s.waitForSignal = WaitForSignal;
  // The signal is blocked in every thread and taken by the waiting main thread.
  s.wakeUp = [] { ::kill(::getpid(), SIGTERM); };
  return s;
}

http::HostPort LivenessAddress() {
  const Endpoints defaults;
  const char* addr = std::getenv(kLivenessAddrEnv);
  if (addr == nullptr || *addr == '\0') return {defaults.livenessHost, defaults.livenessPort, {}};
  http::HostPort where = http::SplitHostPort(addr, http::kLivenessPort);
  if (where.err) return {defaults.livenessHost, defaults.livenessPort, where.err};
  // ":port" is every interface of both families, as the default.
  if (addr[0] == ':') where.host = defaults.livenessHost;
  return where;
}

Endpoints DefaultEndpoints() {
  Endpoints e;
  const http::HostPort live = LivenessAddress();
  if (live.err)
    log::Errorf("Ignoring %v=%v: %v", kLivenessAddrEnv, std::getenv(kLivenessAddrEnv), live.err);
  e.livenessHost = live.host;
  e.livenessPort = live.port;
  if (const char* addr = std::getenv(kProfilingAddrEnv); addr != nullptr && *addr != '\0') {
    e.profilingAddress = addr;
  }
  return e;
}

http::PageAnswer ReadinessPage(const metrics::Readiness& readiness) {
  const metrics::Readiness::Answer a = readiness.Check(metrics::Readiness::Clock::now());
  return {a.ready ? 200 : 503, a.reason + "\n"};
}

Service::Service(Steps steps, Endpoints endpoints, metrics::Readiness& readiness)
    : steps_(std::move(steps)), endpoints_(std::move(endpoints)), readiness_(readiness) {}

Service::~Service() = default;

void Service::startServers() {
  // The liveness server listens for plain HTTP, so the "server" TLS settings have nothing to
  // apply to; they are read as the rest of the service reads them, at start-up.
  (void)ssl::GetMinVersion("server");
  (void)ssl::GetMaxVersion("server");
  (void)ssl::GetCurvePreferences("server");

  auto livenessFailed = [](const Error& err) {
    log::Errorf("Unable to Start HTTP server on PORT 8088 : %v", err);
  };
  http::LivenessPages pages;
  pages.ready = [&r = readiness_] { return ReadinessPage(r); };
  pages.metrics = [] {
    return http::PageAnswer{200, metrics::Page(), std::string(metrics::kPageContentType)};
  };
  http::StartResult live =
      http::StartLiveness(endpoints_.livenessHost, endpoints_.livenessPort, livenessFailed, pages);
  if (live.err && endpoints_.livenessHost == "::" && !AddressInUse(live.err)) {
    live = http::StartLiveness("0.0.0.0", endpoints_.livenessPort, livenessFailed, pages);
  }
  if (live.err) livenessFailed(live.err);
  liveness_ = std::move(live.server);

  auto profilingFailed = [](const Error& err) {
    log::Errorf("Unable to Start Debug HTTP server on PORT 6060 : %v", err);
  };
  http::HostPort where = http::SplitHostPort(endpoints_.profilingAddress, http::kProfilingPort);
  if (where.err) {
    profilingFailed(where.err);
  } else {
    http::StartResult prof = http::StartProfiling(where.host, where.port, profilingFailed);
    if (prof.err) profilingFailed(prof.err);
    profiling_ = std::move(prof.server);
  }
}

int Service::Run() {
  using Phase = metrics::Readiness::Phase;
  readiness_.SetPhase(Phase::kKeyPending);
  startServers();

  if (Error err = steps_.initKeys()) {
    log::Error("Failed to initialize the VESK key");
    shutDown();
    return 1;
  }
  readiness_.SetPhase(Phase::kStarting);

  if (Error err = steps_.initStore()) {
    log::Errorf("Failed to initialize DB : %s", err);
    shutDown();
    return 1;
  }
  storePrepared_ = true;
  log::Debug("Stelvar: Initialized and starting to listen");

  NewConsumerResult made = steps_.newConsumer();
  // A partly built consumer is kept, not closed: it goes with the process.
  consumer_ = std::move(made.consumer);
  if (made.err) {
    log::Errorf("Stelvar:Error while creating consumer for Message Queue data: %s", made.err);
    shutDown();
    return 1;
  }

  consumer_->OnUnexpectedEnd([this] {
    consumptionEnded_.store(true);
    readiness_.SetPhase(metrics::Readiness::Phase::kEnded);
    steps_.wakeUp();
  });
  if (Error err = consumer_->Handle(steps_.handler, steps_.prepare)) {
    // A start-up failure: a service that consumes nothing must not end as if it had stopped
    // normally, or a supervisor would not start it again.
    log::Errorf("Stelvar:Error while attaching handler to consume Message Queue data: %s", err);
    shutDown();
    return 1;
  }
  consumerPrepared_ = true;
  // Consumption may have ended already, its thread setting kEnded just before this: the flag,
  // set before that phase, puts it back.
  readiness_.SetPhase(Phase::kRunning);
  if (consumptionEnded_.load()) readiness_.SetPhase(Phase::kEnded);

  steps_.waitForSignal();
  shutDown();
  return consumptionEnded_.load() ? 1 : 0;
}

void Service::shutDown() {
  if (!consumptionEnded_.load()) readiness_.SetPhase(metrics::Readiness::Phase::kStopping);
  if (consumerPrepared_) {
    steps_.stopStore();
    if (Error err = consumer_->Close()) {
      log::Errorf("Error while closing the queue consumer: %v", err);
    }
    consumer_.reset();
  }
  if (storePrepared_) steps_.shutDownStore();
  if (profiling_) profiling_->Stop();
  if (liveness_) liveness_->Stop();
}

}  // namespace stelvar::service

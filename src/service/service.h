#pragma once

// The service's start-up and shutdown sequence: the liveness and profiling servers, the service
// key, the reporting store, the queue consumer with its event handler, the wait for a signal,
// and the shutdown in reverse order with the exit status.
//
// Every step the sequence calls is an injected function (Steps), so the order, the messages and
// the exit status can be tested without the servers behind them; DefaultSteps() binds the real
// parts. Everything here runs on the caller's thread (the process's main thread in service),
// except the HTTP servers' own threads, which only log.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/consumer/consumer.h"
#include "src/http/server.h"
#include "src/metrics/readiness.h"

namespace stelvar::service {

inline constexpr std::string_view kTopic = "ReportingEvents";
inline constexpr std::string_view kGroup = "stelvar";
inline constexpr int kKeyAttempts = 3;
inline constexpr std::chrono::seconds kKeyRetryPause{60};

// The environment variable naming the profiling server's address ("host:port", "host", or
// ":port" for every interface) when it should listen somewhere other than 127.0.0.1:6060.
inline constexpr const char* kProfilingAddrEnv = "STELVAR_PROFILING_ADDR";
// The same for the liveness server (default ":8088": every interface); several instances on one
// host each need their own.
inline constexpr const char* kLivenessAddrEnv = "STELVAR_LIVENESS_ADDR";

// The parameter that chooses how the topic is read, and its two values: partition 0 alone
// without joining the group (the default), or as a member of the group kGroup, reading the
// partitions it assigns.
inline constexpr std::string_view kConsumerModeParam = "consumermode";
inline constexpr std::string_view kPartition0Mode = "partition0";
inline constexpr std::string_view kGroupMode = "group";

using Pause = std::function<void(std::chrono::nanoseconds)>;

// Loads the service key in up to kKeyAttempts attempts. After each failed attempt, logs
// "<error>, retrying in 1m0s for the <n> time" (n counted from 0) and pauses kKeyRetryPause,
// also after the last one; then returns the last attempt's error. None on success.
Error InitVESKKeysWithRetry();
// The same with the key step and the pause injected.
Error InitVESKKeysWithRetry(const std::function<Error()>& initKeys, const Pause& pause);

// The queue consumer as the sequence drives it.
class QueueConsumer {
 public:
  virtual ~QueueConsumer() = default;
  // Starts consuming on the consumer's own thread; returns at once. `prepare` (may be empty)
  // is given each batch while the handler still works on the one before.
  virtual Error Handle(consumer::BatchHandler handler, consumer::BatchPreparer prepare) = 0;
  // Called (on the consumption thread) when consumption ends although Close was not called.
  // Set before Handle.
  virtual void OnUnexpectedEnd(std::function<void()> ended) = 0;
  // Closes the consumer and returns once its consumption thread has ended, so that no handler
  // call is in progress afterwards. Returns Close's error (the thread is ended either way).
  virtual Error Close() = 0;
};

struct [[nodiscard]] NewConsumerResult {
  std::unique_ptr<QueueConsumer> consumer;  // may be set (partly built) also on failure
  Error err;
};

struct Steps {
  std::function<Error()> initKeys;      // InitVESKKeysWithRetry
  std::function<Error()> initStore;     // Init of the store singleton
  std::function<void()> shutDownStore;  // ShutDown of the store singleton
  // Ends the store's writing before the consumer closes: a record waiting for the database is
  // left unstored (it is read again at the next start) and a frozen database cannot hold the
  // stop (store::Writer().Stop).
  std::function<void()> stopStore;
  // The consumer of kTopic for kGroup in the configured mode; the default mode starts at the
  // position stored with the rows when there is one, else at the group's committed offset
  std::function<NewConsumerResult()> newConsumer;
  consumer::BatchHandler handler;       // store::ProcessConsumedBatch
  consumer::BatchPreparer prepare;      // store::PrepareConsumedBatch
  std::function<void()> waitForSignal;  // returns when SIGINT or SIGTERM arrived
  std::function<void()> wakeUp;         // makes waitForSignal return (any thread)
};

// The real parts. waitForSignal takes SIGINT or SIGTERM with sigwait: the caller must have
// blocked both in every thread (BlockSignals before any thread starts).
Steps DefaultSteps();

// Where the two servers listen.
struct Endpoints {
  // The liveness server: "::" is every interface of both families; when the machine has no IPv6
  // the server falls back to "0.0.0.0".
  std::string livenessHost = "::";
  int livenessPort = http::kLivenessPort;
  // "host:port" (see http::SplitHostPort; a bare host takes port 6060).
  std::string profilingAddress =
      std::string(http::kProfilingHost) + ":" + std::to_string(http::kProfilingPort);
};

// The liveness server's address: kLivenessAddrEnv when it is set, not empty and can be read
// ("host:port"; "host", on port 8088; ":port", every interface of both families), else "::" on
// port 8088. A value that can't be read is ignored: `err` says why, beside the default address.
http::HostPort LivenessAddress();

// The service's endpoints: liveness on LivenessAddress() and profiling on STELVAR_PROFILING_ADDR
// when it is set and not empty. Logs a liveness address that it ignores.
Endpoints DefaultEndpoints();

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts later), and
// takes them back to their default action if they were ignored, so that they reach sigwait.
void BlockSignals();

// The answer of the readiness page: 200 with "ready", or 503 with the reason, one line each.
http::PageAnswer ReadinessPage(const metrics::Readiness& readiness);

// Runs the sequence once and returns the exit status: 1 after a failed key, store, consumer
// creation or handler step, else 0. The process-lifetime parts it starts (logging, the tree
// session) are left running: the caller flushes standard output and ends the process with the
// status.
class Service {
 public:
  // `readiness` follows the sequence (key pending, starting, running, ended, stopping) and is
  // served on the liveness server with the metrics page; it must outlive the service.
  Service(Steps steps, Endpoints endpoints, metrics::Readiness& readiness = metrics::Ready());
  // Destroys what Run left open (tests only: the service process ends without unwinding).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int Run();

 private:
  void startServers();
  void shutDown();

  // Constant after construction.
  const Steps steps_;
  const Endpoints endpoints_;
  metrics::Readiness& readiness_;

  // The start-up thread's state. A null server is one that never started or has been shut down;
  // a flag is set once its step's shutdown has been prepared.
  std::unique_ptr<http::Server> liveness_;
  std::unique_ptr<http::Server> profiling_;
  bool storePrepared_ = false;
  std::unique_ptr<QueueConsumer> consumer_;
  bool consumerPrepared_ = false;
  // Consumption ended without a stop: the service stops with exit status 1, so that its
  // supervisor starts it again rather than leaving a process that consumes nothing.
  std::atomic<bool> consumptionEnded_{false};
};

}  // namespace stelvar::service

#pragma once

// Whether the service is doing its work, for GET /api/v1/stelvar/ready: ready while consumption
// runs, advances (or has nothing to read) and the database answers (or there is nothing to
// write); otherwise not ready, with a one-line reason. Liveness is separate and does not depend on
// this.
//
// The start-up sequence moves the phase forward (Phase); the writer reports each try of a
// batch (TryBegan, TryEnded); the consumers report each partition's position (Progress) and
// whether the brokers answer their requests (BrokerAnswer). Thread rules: every call from any
// thread; the time is passed in, so the rules can be tested without waiting.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/base/mutex.h"

namespace stelvar::metrics {

class Readiness {
 public:
  using Clock = std::chrono::system_clock;

  enum class Phase {
    kKeyPending,  // the service key is not loaded yet
    kStarting,    // key loaded; the store and the consumer are being brought up
    kRunning,     // consumption runs
    kEnded,       // consumption ended although the service was not stopping
    kStopping,    // shutdown has begun
  };

  // A try running longer than this counts as waiting for the database since it began: a server
  // that froze mid-transaction answers nothing and fails nothing.
  static constexpr std::chrono::seconds kSlowTry{30};
  // A partition whose position stays put this long while records wait behind it is stuck.
  static constexpr std::chrono::seconds kStuck{60};

  // No broker answering the consumer's requests for longer than this counts as waiting for the
  // broker. librdkafka rides out a broker restart or a leader move by itself, reconnecting with a
  // backoff of up to 10 s; a request or two that fail meanwhile do not make the service unready.
  static constexpr std::chrono::seconds kBrokerSilence{15};

  struct Answer {
    bool ready = false;
    std::string reason;  // one line, no newline; "ready" when ready
  };

  void SetPhase(Phase p);
  // A try of a batch starts talking to the database at `now`.
  void TryBegan(Clock::time_point now);
  // That try ended: committed (`ok`), or failed and will be tried again.
  void TryEnded(bool ok, Clock::time_point now);

  // The partitions this instance reads, in the group mode (the ready line names them; an
  // instance without any is a standby and still ready). Never called in the default mode.
  void SetPartitions(std::vector<int32_t> partitions);

  // Consumption of `partition` stands at `next` (the next offset to hand over) while the
  // partition's end (the next offset to be written) is `high`, at `now`. Either unknown
  // (negative): nothing is learnt. In the group mode SetPartitions forgets the partitions that
  // are no longer assigned.
  void Progress(int32_t partition, int64_t next, int64_t high, Clock::time_point now);

  // What BrokerAnswer saw change, for the caller's log line.
  enum class BrokerChange {
    kNone,
    kLost,  // no broker has answered for more than kBrokerSilence: waiting for the broker
    kBack,  // the first answer after kLost
  };
  struct BrokerNews {
    BrokerChange change = BrokerChange::kNone;
    Clock::time_point silentSince;  // kLost, kBack: when the silence began
  };
  // A request to the cluster sent at `sent` ended at `now`: a broker answered it (`answered`,
  // also with an error of its own), or none did (unreachable, timed out). The silence counts
  // from the first unanswered request after the last answer; it is declared lost here, at the
  // end of a request, so that readiness and the caller's log line change together.
  BrokerNews BrokerAnswer(bool answered, Clock::time_point sent, Clock::time_point now);

  Answer Check(Clock::time_point now) const;

 private:
  mutable base::Mutex mu_;
  Phase phase_ GUARDED_BY(mu_) = Phase::kKeyPending;
  bool trying_ GUARDED_BY(mu_) = false;
  Clock::time_point tryBegan_ GUARDED_BY(mu_);
  // Set while the batch in hand has failed at least once and not yet been stored: the start of
  // its first failed try.
  bool failing_ GUARDED_BY(mu_) = false;
  Clock::time_point failingSince_ GUARDED_BY(mu_);
  // Set from the first unanswered request after an answer: when it was sent; `brokerLost_` once
  // the silence was declared.
  bool brokerSilent_ GUARDED_BY(mu_) = false;
  bool brokerLost_ GUARDED_BY(mu_) = false;
  Clock::time_point brokerSilentSince_ GUARDED_BY(mu_);
  bool group_ GUARDED_BY(mu_) = false;
  std::vector<int32_t> partitions_ GUARDED_BY(mu_);
  struct Position {
    int64_t next = -1;
    int64_t high = -1;
    Clock::time_point since;  // when `next` last changed
  };
  std::map<int32_t, Position> positions_ GUARDED_BY(mu_);
};

// The readiness of the process, never freed.
Readiness& Ready();

// "2006-01-02T15:04:05Z" for a time point (UTC, whole seconds).
std::string FormatUtc(Readiness::Clock::time_point t);

}  // namespace stelvar::metrics

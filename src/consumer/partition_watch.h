#pragma once

// The figures of the partitions one consumer reads, for the metrics page and readiness: each
// partition's position (the next offset to hand over), its end (the high watermark: the offset the
// next record written gets) and the lag between them. The consumption thread reports the position
// as it goes; a refresh thread of the watch's own asks the cluster for each partition's end every
// two seconds, so the end and the lag keep growing while the consumption thread is held up (the
// database away, a batch in hand) and readiness learns whether the brokers answer.
//
// Order of calls: Add the partitions, Start, report (Progress, Add, Drop) while consuming, Stop
// (also done by the destructor) before whatever the cluster's functions use goes. Thread rules:
// every call from any thread; Stop waits for the requests in progress (at most 2 kQueryTimeout).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "src/base/mutex.h"
#include "src/kafka/kafka.h"
#include "src/metrics/metrics.h"
#include "src/metrics/readiness.h"

namespace stelvar::consumer {

// How a watch keeps time; the service uses the defaults, tests shorten the pause and move the
// clock by hand.
struct PartitionWatchTiming {
  // From the end of one round of requests to the start of the next.
  std::chrono::milliseconds every{2000};
  // The time of readiness's reports; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class PartitionWatch {
 public:
  // How long one request may take: far beyond what a broker that answers at all needs for these
  // small requests, and short because Stop waits for it. A failed refresh asks whether a broker
  // answers at all, so a round with the brokers away (and Stop meanwhile) takes up to twice this;
  // with the only broker stopped, the watermark request fails at once and the question waits.
  static constexpr std::chrono::milliseconds kQueryTimeout{3000};

  // The cluster as the watch uses it (kafka::Client's QueryWatermarks and Reach): a partition's
  // watermarks, and whether any broker answers, each waiting up to the given time.
  struct Cluster {
    std::function<kafka::Watermarks(int32_t partition, std::chrono::milliseconds)> query;
    std::function<Error(std::chrono::milliseconds)> reach;
  };

  // `cluster` is called on the refresh thread only; the figures go to the metrics page and to
  // `readiness` (metrics::Ready() in service), which must outlive the watch.
  PartitionWatch(std::string topic, Cluster cluster, metrics::Readiness& readiness,
                 PartitionWatchTiming timing = {});
  ~PartitionWatch();
  PartitionWatch(const PartitionWatch&) = delete;
  PartitionWatch& operator=(const PartitionWatch&) = delete;

  // A partition read from now on, starting at `next` (negative: not known yet); its figures go
  // on the page.
  void Add(int32_t partition, int64_t next = -1);
  // A partition no longer read (it went to another member): its figures leave the page, and a
  // refresh that was under way for it is dropped.
  void Drop(int32_t partition);
  // The consumption thread's report: the next offset to hand over and the end as the client last
  // saw it while fetching; either negative when not known. A partition not added is ignored.
  void Progress(int32_t partition, int64_t next, int64_t fetchedHigh);

  // Starts the refresh thread; a second call does nothing.
  void Start();
  // Stops and joins it. Later calls do nothing.
  void Stop();

 private:
  struct Figures {
    int64_t next = -1;
    int64_t high = -1;
  };

  void run();
  // One round: every partition's end, or, with none read (a standby), partition 0's, only to
  // learn whether a broker answers.
  void refresh();
  void publishLocked(int32_t partition, const Figures& f) REQUIRES(mu_);
  metrics::Readiness::Clock::time_point now() const;

  // Constant after construction.
  const std::string topic_;
  const Cluster cluster_;
  metrics::Readiness& readiness_;
  const PartitionWatchTiming timing_;

  base::Mutex mu_;
  base::CondVar wake_{mu_};  // Stop
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<int32_t, Figures> parts_ GUARDED_BY(mu_);

  // The refresh thread's own: by partition, the text of the failed refresh last logged, so that a
  // failure that repeats is logged once.
  std::map<int32_t, std::string> failures_;
  std::jthread thread_;
};

namespace internal {
// Sets a partition's consumer figures: the position `next` (the next offset to handle) and the
// high watermark `high`, each when known (not negative), and the lag when both are.
void reportPosition(const metrics::PartitionGauges& g, int64_t next, int64_t high);
}  // namespace internal

}  // namespace stelvar::consumer

/*
 * Builds the process's Prometheus metrics once, hands out handles to them and renders them as
 * text. TheHolder creates the one Holder on first use; its constructor registers the families and
 * adds their fixed series at once, so these show 0 before anything has happened. Get gives the
 * shared handles, while Partition and DropPartition add and remove the gauges of other partitions
 * under a mutex. Page joins the registry's families with process figures read afresh from /proc.
 */
#include "src/metrics/metrics.h"

#include <dirent.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/base/file_read.h"
#include "src/base/mutex.h"

namespace stelvar::metrics {

// The handles wrap plain pointers to metrics owned by the registry. The methods are const because
// they change the metric, not the handle, which lets callers record through the const Metrics that
// Get returns.
void Counter::Add(double v) const { c_->Increment(v); }
double Counter::Value() const { return c_->Value(); }
void Gauge::Set(double v) const { g_->Set(v); }
double Gauge::Value() const { return g_->Value(); }
void Histogram::Observe(double v) const { h_->Observe(v); }

namespace {

// The process figures as metric families, read at each collection.
class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    const ProcessFigures f = ReadProcessFigures();
    std::vector<prometheus::MetricFamily> out;
    auto add = [&](const char* name, const char* help, prometheus::MetricType type, double v) {
      // Negative stands for a figure that could not be read; its family is left out of the page
      // rather than shown as -1.
      if (v < 0) return;
      prometheus::MetricFamily family{name, help, type, {}};
      prometheus::ClientMetric m;
      // The value must go into the member that matches the family's type, since the serializer
      // reads that one.
      if (type == prometheus::MetricType::Counter) {
        m.counter.value = v;
      } else {
        m.gauge.value = v;
      }
      family.metric.push_back(std::move(m));
      out.push_back(std::move(family));
    };
    add("stelvar_process_resident_memory_bytes", "Resident memory size in bytes.",
        prometheus::MetricType::Gauge, f.residentBytes);
    add("stelvar_process_open_fds", "Open file descriptors.", prometheus::MetricType::Gauge,
        f.openFds);
    add("stelvar_process_threads", "Threads of the process.", prometheus::MetricType::Gauge,
        f.threads);
    add("stelvar_process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
        prometheus::MetricType::Counter, f.cpuSeconds);
    add("stelvar_process_start_time_seconds",
        "Start time of the process since the Unix epoch, in seconds.",
        prometheus::MetricType::Gauge, f.startTimeSeconds);
    return out;
  }
};

// Bucket bounds: records per batch follow the consumer's batch sizes (1, then up to 1000);
// transaction times span a fast local commit to the retry-worthy slow ones.
const prometheus::Histogram::BucketBoundaries kBatchBuckets = {1,  2,   4,   8,   16,  32,
                                                               64, 128, 256, 512, 1000};
// Upper bounds in seconds, inclusive and ascending: a transaction of 0.03 s is first counted under
// 0.05, and one of 40 s only in the implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries kTransactionBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// The registry owns the families and series, so the pointers and handles here are valid as long as
// it is. `process` is not registered with it; Page collects it separately.
struct Holder {
  prometheus::Registry registry;
  ProcessCollector process;
  Metrics m;
  // The per-partition families.
  prometheus::Family<prometheus::Gauge>* position = nullptr;
  prometheus::Family<prometheus::Gauge>* highWatermark = nullptr;
  prometheus::Family<prometheus::Gauge>* lag = nullptr;
  base::Mutex mu;
  // Partitions other than 0, added on first request. Partition 0 has its handles in `m`.
  std::map<int32_t, PartitionGauges> partitions GUARDED_BY(mu);

  // Adds one series per family under the same partition label. The three family pointers must be
  // set before this is called.
  PartitionGauges MakePartition(int32_t partition) {
    const prometheus::Labels labels{{"partition", std::to_string(partition)}};
    return {Gauge(&position->Add(labels)), Gauge(&highWatermark->Add(labels)),
            Gauge(&lag->Add(labels))};
  }

  Holder() {
    auto counter = [&](const char* name,
                       const char* help) -> prometheus::Family<prometheus::Counter>& {
      return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
    };
    auto gauge = [&](const char* name, const char* help) -> prometheus::Family<prometheus::Gauge>& {
      return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
    };

    m.recordsConsumed = Counter(&counter("stelvar_records_consumed_total",
                                         "Records taken from the partition and handed to the "
                                         "writer.")
                                     .Add({}));
    auto& stored = counter("stelvar_records_stored_total",
                           "Records newly stored with their rows, by the kind they carried.");
    // The index ties handle to label: recordsStored[i] counts kRecordKinds[i]. The loops below for
    // reasons, tables and levels follow the same scheme, so a caller's index must come from the
    // same array.
    for (size_t i = 0; i < kRecordKinds.size(); ++i) {
      m.recordsStored[i] = Counter(&stored.Add({{"kind", std::string(kRecordKinds[i])}}));
    }
    auto& rejected = counter("stelvar_records_rejected_total",
                             "Records newly kept in rejectedEventTable, by reason.");
    for (size_t i = 0; i < kRejectionReasons.size(); ++i) {
      m.recordsRejected[i] =
          Counter(&rejected.Add({{"reason", std::string(kRejectionReasons[i])}}));
    }
    auto& rows = counter("stelvar_rows_inserted_total", "Rows committed, by table.");
    for (size_t i = 0; i < kTables.size(); ++i) {
      m.rows[i] = Counter(&rows.Add({{"table", std::string(kTables[i])}}));
    }
    // The bounds are given when the series is added, not when the family is registered.
    m.batchRecords = Histogram(&prometheus::BuildHistogram()
                                    .Name("stelvar_batch_records")
                                    .Help("Records per batch handed to the writer.")
                                    .Register(registry)
                                    .Add({}, kBatchBuckets));
    m.transactionSeconds =
        Histogram(&prometheus::BuildHistogram()
                       .Name("stelvar_transaction_duration_seconds")
                       .Help("Time from the start of a batch's transaction to its commit, for "
                             "the tries that committed.")
                       .Register(registry)
                       .Add({}, kTransactionBuckets));
    m.dbRetries = Counter(&counter("stelvar_db_retries_total",
                                   "Tries of a batch that failed (not for its data) and were "
                                   "started again after a pause.")
                               .Add({}));
    m.dbWaitSeconds = Counter(&counter("stelvar_db_wait_seconds_total",
                                       "Time spent pausing before a batch was tried again, in "
                                       "seconds.")
                                   .Add({}));
    position = &gauge("stelvar_consumer_position",
                      "The next offset to consume: the last handled record's offset + 1.");
    highWatermark = &gauge("stelvar_partition_high_watermark",
                           "The partition's high watermark (the offset of the next record to be "
                           "written), as last seen by the consumer.");
    lag = &gauge("stelvar_consumer_lag_records",
                 "Records written to the partition and not yet handled.");
    // Comes after the three families are registered, because MakePartition goes through their
    // pointers. Partition 0 thus exists from the start and is not entered in `partitions`.
    const PartitionGauges zero = MakePartition(0);
    m.position = zero.position;
    m.highWatermark = zero.highWatermark;
    m.lag = zero.lag;
    m.offsetCommits = Counter(
        &counter("stelvar_offset_commits_total", "Commits of the group's offset that succeeded.")
             .Add({}));
    m.offsetCommitFailures = Counter(&counter("stelvar_offset_commit_failures_total",
                                              "Commits of the group's offset that failed.")
                                          .Add({}));
    auto& lines = counter("stelvar_log_lines_total", "Log lines written, by level.");
    for (size_t i = 0; i < kLogLevels.size(); ++i) {
      m.logLines[i] = Counter(&lines.Add({{"level", std::string(kLogLevels[i])}}));
    }
    m.databaseUnencrypted =
        Gauge(&gauge("stelvar_database_unencrypted",
                     "1 when the database connection is not encrypted (dbsecure is not \"yes\"): "
                     "the password and the records cross the network in clear text.")
                   .Add({}));
  }
};

// The local static is initialised by the first call; other threads calling at that moment wait
// until the constructor is done.
Holder& TheHolder() {
  // Never freed: the handles are used by threads that outlive main's return.
  static Holder* const h = std::make_unique<Holder>().release();
  return *h;
}

// The fields of /proc/self/stat after the command name, numbered as in proc(5) (3 = state).
std::vector<std::string_view> StatFields(std::string_view stat) {
  // Three empty entries in front make the index equal the field number: the first token found
  // lands at 3.
  std::vector<std::string_view> fields(3);
  // The command name may itself hold spaces and parentheses, so the last one is taken: "7 (a) b) S
  // 1" gives S as field 3 and 1 as field 4.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    // Only separators are left, such as the newline at the end of the entry.
    if (start == std::string_view::npos) break;
    rest = rest.substr(start);
    // find_first_of gives npos for the last token when nothing follows it; min turns that into the
    // remaining length.
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest = rest.substr(end);
  }
  return fields;
}

double Number(std::string_view text) {
  double v = -1;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Empty, non-numeric or out-of-range text gives -1, which the callers take as "not known".
  // Characters after a leading number are ignored.
  return r.ec == std::errc() ? v : -1;
}

// The boot time since the Unix epoch, in seconds: the clocks' difference rather than "btime" of
// /proc/stat, which the unit's ProcSubset=pid hides. The process's start time in its stat
// entry counts on the boot-time clock.
double BootTime() {
  timespec real{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return -1;
  }
  // Seconds and nanoseconds are subtracted apart, as integers, to keep precision. A negative
  // nanosecond part needs no borrowing: 100.2 minus 40.7 is 60 + (-0.5) = 59.5.
  return static_cast<double>(real.tv_sec - boot.tv_sec) +
         static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
}

}  // namespace

const Metrics& Get() { return TheHolder().m; }

PartitionGauges Partition(int32_t partition) {
  Holder& h = TheHolder();
  // Needs no lock: these handles are set in the constructor and are not replaced afterwards.
  if (partition == 0) return {h.m.position, h.m.highWatermark, h.m.lag};
  base::MutexLock lock(h.mu);
  auto it = h.partitions.find(partition);
  // Lookup and creation happen under one lock, so two threads asking for a new partition get
  // handles to the same series.
  if (it == h.partitions.end())
    it = h.partitions.emplace(partition, h.MakePartition(partition)).first;
  return it->second;
}

void DropPartition(int32_t partition) {
  Holder& h = TheHolder();
  if (partition == 0) {
    // Partition 0's handles live in Metrics and stay valid: clear them instead.
    h.m.position.Set(0);
    h.m.highWatermark.Set(0);
    h.m.lag.Set(0);
    return;
  }
  base::MutexLock lock(h.mu);
  auto it = h.partitions.find(partition);
  // Dropping a partition that was not requested before, or was dropped already, does nothing.
  if (it == h.partitions.end()) return;
  // Remove destroys the metric, so copies of these handles must no longer be in use. The map entry
  // goes last because it holds the pointers needed here; a later Partition call starts new series
  // at 0.
  h.position->Remove(it->second.position.raw());
  h.highWatermark->Remove(it->second.highWatermark.raw());
  h.lag->Remove(it->second.lag.raw());
  h.partitions.erase(it);
}

std::string Page() {
  Holder& h = TheHolder();
  std::vector<prometheus::MetricFamily> families = h.registry.Collect();
  std::vector<prometheus::MetricFamily> process = h.process.Collect();
  // The process families follow the registry's. They are moved, since the temporary vector is not
  // needed again.
  families.insert(families.end(), std::make_move_iterator(process.begin()),
                  std::make_move_iterator(process.end()));
  return prometheus::TextSerializer().Serialize(families);
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  // sysconf gives -1 on failure, so ticks and page are tested for being positive before they are
  // used.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // `stat` must outlive `fields`, whose views point into its data.
  if (const base::FileContent stat = base::ReadWholeFile("/proc/self/stat"); !stat.err) {
    const std::vector<std::string_view> fields = StatFields(stat.data);
    // utime 14, stime 15, num_threads 20, starttime 22, rss 24 (pages)
    if (fields.size() > 24 && ticks > 0) {
      const double utime = Number(fields[14]);
      const double stime = Number(fields[15]);
      // With 100 ticks a second, utime 250 and stime 50 make 3 seconds. If either is unknown, the
      // sum is not set.
      if (utime >= 0 && stime >= 0) f.cpuSeconds = (utime + stime) / ticks;
      f.threads = Number(fields[20]);
      const double boot = BootTime();
      const double start = Number(fields[22]);
      // starttime is in ticks since boot, so it is turned into seconds and added to the boot time.
      if (boot >= 0 && start >= 0) f.startTimeSeconds = boot + start / ticks;
      const double rss = Number(fields[24]);
      // 1000 pages of 4096 bytes are 4096000 bytes.
      if (rss >= 0 && page > 0) f.residentBytes = rss * page;
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd"); d != nullptr) {
    double n = 0;
    while (const dirent* e = ::readdir(d)) {
      // Skips "." and ".."; the other entries are named by descriptor number.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // With 0, 1 and 2 open the loop counts 4 and the result is 3.
    f.openFds = n - 1;  // the directory's own descriptor
  }
  return f;
}

}  // namespace stelvar::metrics

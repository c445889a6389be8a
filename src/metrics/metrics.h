#pragma once

// The service's metrics and the page that shows them (the Prometheus text format). This is the
// only code that sees the metrics library; the parts that count get small handles that cost one
// atomic update each, resolved once, never a lookup by name or label on the way.
//
// Thread rules: every handle may be updated from any thread at any time; Page may be called
// from any thread. The registry lives until the process ends and is never destroyed, so the
// handles stay valid for the whole life of the process (also during and after shutdown).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace stelvar::metrics {

class Counter {
 public:
  explicit Counter(prometheus::Counter* c = nullptr) : c_(c) {}
  // `v` must not be negative.
  void Add(double v = 1) const;
  double Value() const;

 private:
  prometheus::Counter* c_;
};

class Gauge {
 public:
  explicit Gauge(prometheus::Gauge* g = nullptr) : g_(g) {}
  void Set(double v) const;
  double Value() const;
  prometheus::Gauge* raw() const { return g_; }

 private:
  prometheus::Gauge* g_;
};

class Histogram {
 public:
  explicit Histogram(prometheus::Histogram* h = nullptr) : h_(h) {}
  void Observe(double v) const;

 private:
  prometheus::Histogram* h_;
};

// The label values of the families counted by a fixed list of kinds. The writer and the logger
// index these arrays with their own numbering, which follows the same order.

// What a stored record carried: the first kind the handler stores (chunk, file, metadata, job).
inline constexpr std::array<std::string_view, 4> kRecordKinds = {"chunk", "file", "metadata",
                                                                 "job"};
// Why a record was kept in rejectedEventTable instead of (or beside) its rows.
enum class Rejection : size_t {
  kNoKind,    // none of the four kinds (an undecodable text among them)
  kTooLarge,  // too many rows for one record
  kRefused,   // the server refused one of its rows for its values
  // the Kafka client could not deliver it (a batch that fails to decompress or exceeds a size
  // limit, a corrupt record): one rejection stands for the whole batch
  kUndeliverable,
};
inline constexpr std::array<std::string_view, 4> kRejectionReasons = {"no_kind", "too_large",
                                                                      "refused", "undeliverable"};
// The tables rows go into: the five event tables in the store's order, then the rejections.
inline constexpr std::array<std::string_view, 6> kTables = {
    "chunkEventTable",    "fileChunkInfoTable", "fileEventTable",
    "metadataEventTable", "jobEventTable",      "rejectedEventTable"};
// The logger's levels by number (0 most severe).
inline constexpr std::array<std::string_view, 7> kLogLevels = {"panic", "fatal", "error", "warning",
                                                               "info",  "debug", "trace"};

// Every metric the service keeps. Names, types and labels are listed in docs/operations.md.
struct Metrics {
  // Records taken from the partition and handed to the writer (again after a restart, for those
  // read a second time).
  Counter recordsConsumed;
  // Records newly stored with their rows, by kind (kRecordKinds).
  std::array<Counter, kRecordKinds.size()> recordsStored;
  // Records newly kept as rejected, by reason (kRejectionReasons); a record counts once, under
  // the first reason that applies.
  std::array<Counter, kRejectionReasons.size()> recordsRejected;
  // Rows committed, by table (kTables).
  std::array<Counter, kTables.size()> rows;
  // Records per batch handed to the writer.
  Histogram batchRecords;
  // From the start of a transaction to its commit, for the tries that committed.
  Histogram transactionSeconds;
  // Tries of a batch that failed for a reason other than the data and were started again.
  Counter dbRetries;
  // Time spent pausing between those tries.
  Counter dbWaitSeconds;
  // Partition 0's figures (see PartitionGauges), the partition the default mode reads.
  Gauge position;
  Gauge highWatermark;
  Gauge lag;
  // Commits of the group's offset, and those that failed.
  Counter offsetCommits;
  Counter offsetCommitFailures;
  // Log lines written, by level (kLogLevels).
  std::array<Counter, kLogLevels.size()> logLines;
  // 1 when the store's database connection is not encrypted (dbsecure is not "yes"), 0 when it is
  // or the store has not started.
  Gauge databaseUnencrypted;
};

// The metrics of the process, created on the first call and never freed.
const Metrics& Get();

// One partition's consumer figures, labelled partition="N".
struct PartitionGauges {
  // The next offset to consume (the last handled record + 1).
  Gauge position;
  // The partition's high watermark as last seen by the client (the next offset to be written).
  Gauge highWatermark;
  // highWatermark - position, never below 0.
  Gauge lag;
};
// The figures of `partition`, made on the first call for it; they stay on the page until
// DropPartition. Partition 0's are Get()'s position, highWatermark and lag.
PartitionGauges Partition(int32_t partition);
// Takes a partition's figures off the page (the partition went to another instance); a later
// Partition call for it makes them anew.
void DropPartition(int32_t partition);

// The page for GET /metrics: every metric above plus the process figures read from /proc/self
// at the time of the call (resident memory, open descriptors, threads, CPU seconds, start time).
std::string Page();
// The content type of Page().
inline constexpr std::string_view kPageContentType = "text/plain; version=0.0.4; charset=utf-8";

// The process figures, read from /proc/self; a figure that cannot be read is left out of the
// page (and is negative here).
struct ProcessFigures {
  double residentBytes = -1;
  double openFds = -1;
  double threads = -1;
  double cpuSeconds = -1;
  double startTimeSeconds = -1;  // since the Unix epoch
};
ProcessFigures ReadProcessFigures();

}  // namespace stelvar::metrics

#include "src/store/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "src/base/strings.h"
#include "src/base/trace.h"
#include "src/events/print.h"
#include "src/log/log.h"
#include "src/metrics/metrics.h"
#include "src/metrics/readiness.h"
#include "src/store/collector.h"

namespace stelvar::store {

namespace internal {

// The records of one WriteBatch and the rows they make, gathered once and written by every try.
struct Batch {
  struct Record {
    const events::Message* msg = nullptr;
    events::DecodeResult decoded;  // the rows' text values are views into it
    Handled handled;
    int rows = 0;   // rows gathered so far, the next row's number
    int kind = -1;  // in metrics::kRecordKinds, from its first row; -1 with none
  };
  struct Row {
    int record = 0;  // in `records`
    int index = 0;   // the row's number within its record
  };
  struct Table {
    size_t columns = 0;
    std::vector<sql::Value> values;  // row after row
    std::vector<Row> rows;
    std::vector<uint8_t> skip;  // per row, for one try: 1 leaves it out
  };

  // Sized once per batch before any row is gathered, so that the views stay valid.
  std::vector<Record> records;
  std::array<Table, kEventTables> tables;
  // Rows that SQL Server refused in a try that it then rolled back whole: the redo leaves them
  // out and keeps their refusals.
  std::vector<Refusal> carried;
  // Rows (offset, number within the record) of a multi-row statement that SQL Server refused
  // and then rolled the transaction back: the redo executes them one by one, so that the
  // refused row is found.
  std::vector<std::pair<int64_t, int>> alone;

  void Reset(std::span<const events::Message> msgs) {
    records.clear();
    records.resize(msgs.size());
    for (size_t i = 0; i < msgs.size(); ++i) records[i].msg = &msgs[i];
    for (Table& t : tables) {
      t.values.clear();
      t.rows.clear();
    }
    carried.clear();
    alone.clear();
  }
  int64_t first() const { return records.front().msg->Offset; }
  int64_t last() const { return events::LastOffsetOf(*records.back().msg); }
  const std::string& topic() const { return records.front().msg->Topic; }
  int32_t partition() const { return records.front().msg->Partition; }
};

}  // namespace internal

namespace {

using namespace std::chrono_literals;

struct Backoff {
  base::Mutex mu;
  std::chrono::milliseconds first GUARDED_BY(mu){500};
  std::chrono::milliseconds cap GUARDED_BY(mu){30'000};
};
Backoff& backoff() {
  static Backoff b;
  return b;
}

// The error texts of a rejection are kept to this many bytes.
constexpr size_t kRejectedTextLimit = 16 * 1024;

Error Stopped() { return base::Of(events::kHandlerStopped); }

// The error of a batch given up because another writer moved its partition's position.
class FencedError final : public base::ErrorBase {
 public:
  explicit FencedError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  const std::string text_;
};

// Collects the rows the dispatcher hands over for one record of a batch.
class Gather final : public Store {
 public:
  Gather(internal::Batch& batch, int record) : batch_(batch), record_(record) {}

  sql::ExecResult SaveChunkEvent(std::span<const sql::Value> args) override {
    return add(EventTable::kChunk, args);
  }
  sql::ExecResult SaveFileChunkInfoEvent(std::span<const sql::Value> args) override {
    return add(EventTable::kFileChunk, args);
  }
  sql::ExecResult SaveFileEvent(std::span<const sql::Value> args) override {
    return add(EventTable::kFile, args);
  }
  sql::ExecResult SaveMetadataEvent(std::span<const sql::Value> args) override {
    return add(EventTable::kMetadata, args);
  }
  sql::ExecResult SaveJobEvent(std::span<const sql::Value> args) override {
    return add(EventTable::kJob, args);
  }

 private:
  sql::ExecResult add(EventTable table, std::span<const sql::Value> args);

  internal::Batch& batch_;
  const int record_;
};

// The stored positions of a topic among the rows of kPositionSelect.
StoredPositions TopicPositions(const sql::Rows& rows, std::string_view topic) {
  StoredPositions out;
  if (rows.err) {
    out.err = rows.err;
    return out;
  }
  for (const sql::Row& row : rows.rows) {
    if (row.size() < 3 || !row[0] || !row[1] || !row[2] || *row[0] != topic) continue;
    int32_t partition = 0;
    int64_t next = 0;
    if (!base::ParseWhole(*row[1], partition) || !base::ParseWhole(*row[2], next)) {
      out.err = base::Text(fmt::format(
          "the stored position of topic {} partition {} is not a number", topic, *row[1]));
      return out;
    }
    out.next[partition] = next;
  }
  return out;
}

// The stored position of a topic partition among the rows of kPositionSelect.
StoredPosition FindPosition(const sql::Rows& rows, std::string_view topic, int32_t partition) {
  StoredPositions all = TopicPositions(rows, topic);
  if (all.err) return {false, 0, std::move(all.err)};
  const auto it = all.next.find(partition);
  if (it == all.next.end()) return {};
  return {true, it->second, {}};
}

std::string RejectionText(const Handled& handled, const std::vector<internal::Refusal>& refused) {
  std::vector<std::string> parts;
  if (handled.decodeErr) parts.push_back(handled.decodeErr.text());
  if (handled.noKind) parts.push_back(std::string(kUnknownEventType));
  if (handled.unstorable) parts.push_back(handled.unstorable.text());
  for (const internal::Refusal& r : refused) parts.push_back(r.err.text());
  return internal::CleanText(fmt::format("{}", fmt::join(parts, "; ")), kRejectedTextLimit);
}

// The rejection text of what the Kafka client could not deliver.
std::string UndeliverableText(const events::Message& msg) {
  const int64_t last = events::LastOffsetOf(msg);
  const std::string which = last == msg.Offset ? fmt::format("offset {}", msg.Offset)
                                               : fmt::format("offsets {} to {}", msg.Offset, last);
  return internal::CleanText(
      fmt::format("the Kafka client could not deliver {}: {}", which, msg.Undeliverable),
      kRejectedTextLimit);
}

// The kind of record whose first row goes into `table` (metrics::kRecordKinds).
int KindOf(EventTable table) {
  switch (table) {
    case EventTable::kChunk:
      return 0;
    case EventTable::kFileChunk:
    case EventTable::kFile:
      return 1;
    case EventTable::kMetadata:
      return 2;
    case EventTable::kJob:
      return 3;
  }
  return -1;
}

sql::ExecResult Gather::add(EventTable table, std::span<const sql::Value> args) {
  internal::Batch::Table& t = batch_.tables[static_cast<size_t>(table)];
  t.columns = args.size();
  t.values.insert(t.values.end(), args.begin(), args.end());
  internal::Batch::Record& r = batch_.records[static_cast<size_t>(record_)];
  if (r.rows == 0) r.kind = KindOf(table);
  t.rows.push_back({record_, r.rows++});
  return {1, {}};
}

// A row refused in one try.
struct RowRefusal {
  EventTable table;
  size_t row;  // in its table
  Error err;
};

}  // namespace

bool IsFenced(const Error& err) { return err.As<FencedError>() != nullptr; }

RecordWriter::RecordWriter(sqlDb& db) : db_(db), batch_(std::make_unique<internal::Batch>()) {}
RecordWriter::~RecordWriter() = default;

void RecordWriter::SetFencing(bool on) { fencing_ = on; }

void RecordWriter::ForgetPosition(std::string_view topic, int32_t partition) {
  positions_.erase({std::string(topic), partition});
}

StoredPosition RecordWriter::ReadPosition(std::string_view topic, int32_t partition) {
  if (!db_.db) return {false, 0, base::Text("the store is not initialised")};
  return FindPosition(db_.db->Query(kPositionSelect), topic, partition);
}

StoredPositions RecordWriter::ReadPositions(std::string_view topic) {
  if (!db_.db) return {{}, base::Text("the store is not initialised")};
  return TopicPositions(db_.db->Query(kPositionSelect), topic);
}

bool RecordWriter::stopping() {
  base::MutexLock lock(mu_);
  return stopping_;
}

bool RecordWriter::pauseUnlessStopped(std::chrono::nanoseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + pause;
  base::MutexLock lock(mu_);
  while (!stopping_) {
    if (!changed_.WaitUntil(deadline) && !stopping_) return true;
  }
  return false;
}

void RecordWriter::Stop() {
  {
    base::MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    changed_.SignalAll();
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (busy_) {
      if (!changed_.WaitUntil(deadline)) break;
    }
    if (!busy_) return;
  }
  log::Infof(
      "Stopping: the database did not finish the record in hand within %v; aborting its "
      "calls, the record is read again at the next start\n",
      events::FormatDuration(kStopGrace));
  if (db_.db) db_.db->Abort();
}

Error RecordWriter::Write(const events::Message& msg) {
  return WriteBatch(std::span<const events::Message>(&msg, 1));
}

Error RecordWriter::WriteBatch(std::span<const events::Message> msgs) {
  if (msgs.empty()) return {};
  std::chrono::milliseconds pause, cap;
  {
    Backoff& b = backoff();
    base::MutexLock lock(b.mu);
    pause = b.first;
    cap = b.cap;
  }
  {
    base::MutexLock lock(mu_);
    if (stopping_) return Stopped();
  }
  const std::string& topic = msgs.front().Topic;
  const int32_t partition = msgs.front().Partition;
  for (const events::Message& m : msgs) {
    if (m.Topic != topic || m.Partition != partition) {
      return base::Text(fmt::format(
          "a batch holds records of one topic partition: the record at offset {} is of topic {} "
          "partition {}, the first of topic {} partition {}",
          m.Offset, m.Topic, m.Partition, topic, partition));
    }
  }

  // Each record is decoded and dispatched once, whatever the number of tries.
  internal::Batch& batch = *batch_;
  batch.Reset(msgs);
  for (size_t i = 0; i < batch.records.size(); ++i) {
    internal::Batch::Record& r = batch.records[i];
    if (!r.msg->Undeliverable.empty()) continue;  // nothing to decode: kept as rejected
    Gather gather(batch, static_cast<int>(i));
    r.handled = HandleRecord(gather, *r.msg, r.decoded);
  }

  auto which = [&] {
    return msgs.size() == 1
               ? fmt::format("the record at offset {}", batch.first())
               : fmt::format("the records at offsets {} to {}", batch.first(), batch.last());
  };
  int failures = 0;
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (stopping_) return Stopped();
      busy_ = true;
    }
    metrics::Ready().TryBegan(metrics::Readiness::Clock::now());
    Attempt a = attempt(batch, /*fresh=*/failures > 0);
    metrics::Ready().TryEnded(!a.err, metrics::Readiness::Clock::now());
    {
      base::MutexLock lock(mu_);
      busy_ = false;
      changed_.SignalAll();
    }
    if (!a.err) {
      if (failures > 0) {
        log::Infof("Stored %v of topic %v partition %v after %v failed attempts\n", which(), topic,
                   partition, failures);
      }
      return {};
    }
    // The outcome of a failed try may be unknown (a COMMIT cut off): the position is read back
    // before the next one.
    ForgetPosition(topic, partition);
    if (a.fenced) {
      log::Warnf("%v\n", a.err);
      return a.err;
    }
    if (a.retryNow) continue;
    if (stopping()) return Stopped();
    ++failures;
    log::Errorf(
        "Error while storing %v of topic %v partition %v: %v; trying again on a new connection "
        "in %v\n",
        which(), topic, partition, a.err, events::FormatDuration(pause));
    const metrics::Metrics& m = metrics::Get();
    m.dbRetries.Add();
    const auto waitBegan = std::chrono::steady_clock::now();
    const bool go = pauseUnlessStopped(pause);
    m.dbWaitSeconds.Add(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - waitBegan).count());
    if (!go) return Stopped();
    pause = std::min(pause * 2, cap);
  }
}

namespace {

sql::Stmt* StatementOf(const sqlDb& db, EventTable table) {
  switch (table) {
    case EventTable::kChunk:
      return db.chunkInsertStmt.get();
    case EventTable::kFileChunk:
      return db.fileChunkInsertStmt.get();
    case EventTable::kFile:
      return db.fileInsertStmt.get();
    case EventTable::kMetadata:
      return db.metaInsertStmt.get();
    case EventTable::kJob:
      return db.jobInsertStmt.get();
  }
  return nullptr;
}

base::SpanName TableSpanName(EventTable table) {
  switch (table) {
    case EventTable::kChunk:
      return "insert chunk";
    case EventTable::kFileChunk:
      return "insert file chunk";
    case EventTable::kFile:
      return "insert file";
    case EventTable::kMetadata:
      return "insert metadata";
    case EventTable::kJob:
      return "insert job";
  }
  return "insert";
}

// Whether the transaction is still open after a refused statement: SQL Server rolls the whole
// transaction back on some refusals (a conversion error on Babelfish; any error with
// XACT_ABORT on).
struct Open {
  bool open = true;
  Error err;
};
Open StillOpen(sql::Tx& tx) {
  sql::Rows r = tx.Query("SELECT @@TRANCOUNT");
  if (r.err) return {false, r.err};
  return {!r.rows.empty() && !r.rows[0].empty() && r.rows[0][0] && *r.rows[0][0] != "0", {}};
}

// The outcome of writing one table's rows.
struct TableWrite {
  Error fatal;               // the transaction must be redone
  bool unsupported = false;  // the driver takes no arrays: write row by row
  // The server refused the rows [lo, hi) and rolled the transaction back (`checkOpen` only).
  bool rolledBack = false;
  size_t lo = 0;
  size_t hi = 0;
};

// The table's rows not skipped, as arrays: a refused row is left out (the one the server names,
// else the one found by halving) and the rest executed again, until all that remain are in.
// With `checkOpen`, every refusal is followed by a look whether the transaction is still open.
TableWrite WriteArrays(sql::Tx& tx, sql::Stmt& stmt, EventTable table, internal::Batch::Table& t,
                       std::vector<RowRefusal>& refused, bool checkOpen) {
  const size_t n = t.rows.size();
  const size_t cols = t.columns;
  std::vector<std::pair<size_t, size_t>> ranges{{0, n}};
  while (!ranges.empty()) {
    const auto [lo, hi] = ranges.back();
    ranges.pop_back();
    if (std::all_of(t.skip.begin() + static_cast<ptrdiff_t>(lo),
                    t.skip.begin() + static_cast<ptrdiff_t>(hi), [](uint8_t s) { return s; })) {
      continue;
    }
    const sql::BatchResult r = tx.ExecBatch(
        stmt, std::span<const sql::Value>(t.values).subspan(lo * cols, (hi - lo) * cols), cols,
        std::span<const uint8_t>(t.skip).subspan(lo, hi - lo));
    if (!r.err) continue;
    if (base::Is(r.err, sql::kBatchUnsupported)) return {{}, true};
    if (!sql::IsDataError(r.err)) return {r.err, false};
    if (checkOpen) {
      const Open o = StillOpen(tx);
      if (o.err) return {o.err, false};
      if (!o.open) return {{}, false, true, lo, hi};
    }
    const auto named = r.row >= 0 ? lo + static_cast<size_t>(r.row) : hi;
    if (named < hi && !t.skip[named]) {
      t.skip[named] = 1;
      refused.push_back({table, named, r.err});
      ranges.push_back({lo, hi});
    } else if (hi - lo == 1) {
      t.skip[lo] = 1;
      refused.push_back({table, lo, r.err});
    } else {
      const size_t mid = lo + (hi - lo) / 2;
      ranges.push_back({mid, hi});
      ranges.push_back({lo, mid});
    }
  }
  return {};
}

static_assert(metrics::kTables.size() == kEventTables + 1);

// Adds a committed batch to the metrics: one update per figure and batch, none per row.
// `rejectedRows` is the rows that went into rejectedEventTable; `position` the stored position
// the transaction began from: records below it were in already and are not counted again.
void CountCommitted(const internal::Batch& b, const std::vector<std::string>& rejections,
                    size_t rejectedRows, int64_t position, double seconds) {
  const metrics::Metrics& m = metrics::Get();
  m.transactionSeconds.Observe(seconds);
  std::array<size_t, metrics::kRecordKinds.size()> stored{};
  std::array<size_t, metrics::kRejectionReasons.size()> rejected{};
  for (size_t i = 0; i < b.records.size(); ++i) {
    const internal::Batch::Record& r = b.records[i];
    if (r.msg->Offset < position) continue;
    if (!rejections[i].empty()) {
      const metrics::Rejection why = !r.msg->Undeliverable.empty()
                                         ? metrics::Rejection::kUndeliverable
                                     : r.handled.noKind     ? metrics::Rejection::kNoKind
                                     : r.handled.unstorable ? metrics::Rejection::kTooLarge
                                                            : metrics::Rejection::kRefused;
      ++rejected[static_cast<size_t>(why)];
    } else if (r.kind >= 0) {
      ++stored[static_cast<size_t>(r.kind)];
    }
  }
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] != 0) m.recordsStored[i].Add(static_cast<double>(stored[i]));
  }
  for (size_t i = 0; i < rejected.size(); ++i) {
    if (rejected[i] != 0) m.recordsRejected[i].Add(static_cast<double>(rejected[i]));
  }
  for (size_t ti = 0; ti < b.tables.size(); ++ti) {
    const internal::Batch::Table& t = b.tables[ti];
    const auto n = static_cast<size_t>(std::count(t.skip.begin(), t.skip.end(), uint8_t{0}));
    if (n != 0) m.rows[ti].Add(static_cast<double>(n));
  }
  if (rejectedRows != 0) m.rows[b.tables.size()].Add(static_cast<double>(rejectedRows));
}

}  // namespace

RecordWriter::Attempt RecordWriter::attempt(internal::Batch& b, bool fresh) {
  if (!db_.db) return {base::Text("the store is not initialised"), false};
  const auto began_at = std::chrono::steady_clock::now();
  sql::Began began = db_.db->Begin(fresh);
  if (began.err) return {began.err, false};
  sql::Tx& tx = *began.tx;
  const std::string& topic = b.topic();
  const int32_t partition = b.partition();

  std::pair<std::string, int32_t> key(topic, partition);
  auto known = positions_.find(key);
  if (known == positions_.end()) {
    const StoredPosition stored = FindPosition(tx.Query(kPositionSelect), topic, partition);
    if (stored.err) return {stored.err, false};
    known = positions_.emplace(std::move(key), stored.found ? stored.next : -1).first;
  }
  int64_t& position = known->second;
  for (const internal::Batch::Record& r : b.records) {
    if (r.msg->Offset >= position) break;
    log::Debugf(
        "The record at offset %v of topic %v partition %v is already stored (the stored "
        "position is %v)\n",
        r.msg->Offset, topic, partition, position);
  }
  if (position > b.last()) {
    (void)tx.Rollback();
    return {};
  }
  auto stored = [&](int record) {
    return b.records[static_cast<size_t>(record)].msg->Offset < position;
  };

  // Fenced, the position moves first, from the one expected: a writer that lost the partition
  // finds it moved (or the first row inserted) before it writes anything, and a writer that
  // got it meanwhile waits here on the row until this transaction ends.
  if (fencing_) {
    sql::ExecResult moved;
    if (position < 0) {
      if (!db_.positionInsertStmt) return {base::Text("sql: statement is not prepared"), false};
      moved = tx.Exec(*db_.positionInsertStmt,
                      {sql::Value{std::string_view(topic)}, sql::Value{int64_t{partition}},
                       sql::Value{int64_t{b.last() + 1}}, sql::Value{kPositionMetadata}});
    } else {
      if (!db_.positionUpdateStmt) return {base::Text("sql: statement is not prepared"), false};
      moved = tx.Exec(*db_.positionUpdateStmt,
                      {sql::Value{int64_t{b.last() + 1}}, sql::Value{kPositionMetadata},
                       sql::Value{std::string_view(topic)}, sql::Value{int64_t{partition}},
                       sql::Value{int64_t{position}}});
    }
    const bool taken =
        position < 0 ? sql::IsDuplicateKey(moved.err) : !moved.err && moved.rows_affected != 1;
    if (moved.err && !taken) return {moved.err, false};
    if (taken) {
      (void)tx.Rollback();
      const std::string expected =
          position < 0 ? std::string("no row") : fmt::format("next offset {}", position);
      const std::string dropped =
          b.records.size() == 1
              ? fmt::format("the record at offset {} was", b.first())
              : fmt::format("the batch at offsets {} to {} was", b.first(), b.last());
      return {Error(std::make_shared<FencedError>(
                  fmt::format("the position of topic {} partition {} moved to another "
                              "instance's (this one expected {}): {} dropped",
                              topic, partition, expected, dropped))),
              false, true};
    }
  }

  // Rows of records already stored stay out, and so do rows refused before a rollback.
  std::vector<RowRefusal> refused;
  for (size_t ti = 0; ti < b.tables.size(); ++ti) {
    internal::Batch::Table& t = b.tables[ti];
    t.skip.assign(t.rows.size(), 0);
    for (size_t i = 0; i < t.rows.size(); ++i) {
      const internal::Batch::Row& row = t.rows[i];
      if (stored(row.record)) {
        t.skip[i] = 1;
        continue;
      }
      for (const internal::Refusal& c : b.carried) {
        if (c.offset == b.records[static_cast<size_t>(row.record)].msg->Offset &&
            c.index == row.index) {
          t.skip[i] = 1;
          refused.push_back({static_cast<EventTable>(ti), i, c.err});
        }
      }
    }
  }

  const bool mssql = db_.dbType == DatastoreMSSQL;
  auto offsetOf = [&](const internal::Batch::Row& row) {
    return b.records[static_cast<size_t>(row.record)].msg->Offset;
  };
  // SQL Server rolled the transaction back on a refusal: the redo keeps what was refused so far
  // and leaves it out, so it cannot end the same way again.
  auto rolledBack = [&] {
    for (const RowRefusal& f : refused) {
      const internal::Batch::Row& row = b.tables[static_cast<size_t>(f.table)].rows[f.row];
      b.carried.push_back({offsetOf(row), row.index, f.err});
    }
    return Attempt{base::Text("the server rolled the transaction back after refusing a statement"),
                   true};
  };

  for (size_t ti = 0; ti < b.tables.size(); ++ti) {
    internal::Batch::Table& t = b.tables[ti];
    if (t.rows.empty()) continue;
    const auto table = static_cast<EventTable>(ti);
    sql::Stmt* stmt = StatementOf(db_, table);
    if (stmt == nullptr) return {base::Text("sql: statement is not prepared"), false};
    base::Span span(TableSpanName(table));
    // The rows that go one per statement: all of them where the driver takes no batches, else
    // those a rolled-back try marked (SQL Server).
    std::vector<size_t> single;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      if (t.skip[i]) continue;
      const internal::Batch::Row& row = t.rows[i];
      if (std::find(b.alone.begin(), b.alone.end(), std::make_pair(offsetOf(row), row.index)) !=
          b.alone.end()) {
        single.push_back(i);
        t.skip[i] = 1;
      }
    }
    const TableWrite w = WriteArrays(tx, *stmt, table, t, refused, mssql);
    for (size_t i : single) t.skip[i] = 0;
    if (w.fatal) return {w.fatal, false};
    if (w.rolledBack) {
      for (size_t i = w.lo; i < w.hi; ++i) {
        if (!t.skip[i]) b.alone.emplace_back(offsetOf(t.rows[i]), t.rows[i].index);
      }
      return rolledBack();
    }
    if (w.unsupported) {
      single.clear();
      for (size_t i = 0; i < t.rows.size(); ++i) {
        if (!t.skip[i]) single.push_back(i);
      }
    }
    // One execution per row: a refused row is undone alone.
    for (size_t i : single) {
      const sql::ExecResult r =
          tx.Exec(*stmt, std::span<const sql::Value>(t.values).subspan(i * t.columns, t.columns));
      if (!r.err) continue;
      if (!sql::IsDataError(r.err)) return {r.err, false};
      t.skip[i] = 1;
      refused.push_back({table, i, r.err});
      if (mssql) {
        const Open o = StillOpen(tx);
        if (o.err) return {o.err, false};
        if (!o.open) return rolledBack();
      }
    }
  }

  // The refusals of each record, in the record's insert order.
  std::vector<std::vector<internal::Refusal>> byRecord(b.records.size());
  for (const RowRefusal& f : refused) {
    const internal::Batch::Row& row = b.tables[static_cast<size_t>(f.table)].rows[f.row];
    byRecord[static_cast<size_t>(row.record)].push_back(
        {b.records[static_cast<size_t>(row.record)].msg->Offset, row.index, f.err});
  }
  std::vector<std::string> rejections(b.records.size());
  size_t rejectedRows = 0;
  for (size_t i = 0; i < b.records.size(); ++i) {
    const internal::Batch::Record& r = b.records[i];
    if (r.msg->Offset < position) continue;
    std::vector<internal::Refusal>& mine = byRecord[i];
    const bool undeliverable = !r.msg->Undeliverable.empty();
    if (!undeliverable && !r.handled.noKind && !r.handled.unstorable && mine.empty()) continue;
    std::sort(mine.begin(), mine.end(), [](const internal::Refusal& x, const internal::Refusal& y) {
      return x.index < y.index;
    });
    rejections[i] = undeliverable ? UndeliverableText(*r.msg) : RejectionText(r.handled, mine);
    const events::Message& msg = *r.msg;
    const std::string_view raw(msg.Value.data(), std::min(msg.Value.size(), kRejectedValueLimit));
    const std::array<sql::Value, 6> values{sql::Value{std::string_view(msg.Topic)},
                                           sql::Value{int64_t{partition}},
                                           sql::Value{int64_t{msg.Offset}},
                                           sql::Value{std::string_view(rejections[i])},
                                           sql::Value{sql::Bytes{raw}},
                                           sql::Value{static_cast<int64_t>(msg.Value.size())}};
    if (!db_.rejectedInsertStmt) return {base::Text("sql: statement is not prepared"), false};
    sql::ExecResult kept = tx.Exec(*db_.rejectedInsertStmt, values);
    if (!kept.err) ++rejectedRows;
    if (kept.err && !sql::IsDataError(kept.err)) return {kept.err, false};
    if (kept.err) {
      const log::ScopedFields fields = RecordLogFields(msg.Offset, partition);
      log::Errorf(
          "Error while keeping the rejected record at offset %v of topic %v partition %v "
          "in rejectedEventTable: %v\n",
          msg.Offset, topic, partition, kept.err);
    }
  }

  // Not fenced, the position is written last, whatever it was.
  if (!fencing_) {
    const std::array<sql::Value, 4> positionRow{
        sql::Value{std::string_view(topic)}, sql::Value{int64_t{partition}},
        sql::Value{int64_t{b.last() + 1}}, sql::Value{kPositionMetadata}};
    if (!db_.positionSaveStmt) return {base::Text("sql: statement is not prepared"), false};
    if (Error err = tx.Exec(*db_.positionSaveStmt, positionRow).err) return {err, false};
  }
  {
    base::Span span("commit");
    if (Error err = tx.Commit()) return {err, false};
  }
  CountCommitted(
      b, rejections, rejectedRows, position,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began_at).count());
  position = b.last() + 1;

  // What the dispatcher would have logged at each refused insert, then each rejection.
  for (const RowRefusal& f : refused) {
    const internal::Batch::Table& t = b.tables[static_cast<size_t>(f.table)];
    const internal::Batch::Record& r = b.records[static_cast<size_t>(t.rows[f.row].record)];
    const log::ScopedFields fields = RecordLogFields(r.msg->Offset, partition);
    LogRefusedRow(f.table,
                  std::span<const sql::Value>(t.values).subspan(f.row * t.columns, t.columns),
                  f.err);
  }
  for (size_t i = 0; i < b.records.size(); ++i) {
    if (rejections[i].empty()) continue;
    const log::ScopedFields fields = RecordLogFields(b.records[i].msg->Offset, partition);
    log::Errorf(
        "The record at offset %v of topic %v partition %v was rejected and kept in "
        "rejectedEventTable: %v\n",
        b.records[i].msg->Offset, topic, partition, rejections[i]);
  }
  return {};
}

RecordWriter& Writer() {
  // Never freed: the writer lives until the process ends, like the store it writes to.
  static RecordWriter* const writer = std::make_unique<RecordWriter>(Instance()).release();
  return *writer;
}

namespace internal {

ScopedBackoff::ScopedBackoff(std::chrono::milliseconds first, std::chrono::milliseconds cap) {
  Backoff& b = backoff();
  base::MutexLock lock(b.mu);
  previousFirst_ = b.first;
  previousCap_ = b.cap;
  b.first = first;
  b.cap = cap;
}

ScopedBackoff::~ScopedBackoff() {
  Backoff& b = backoff();
  base::MutexLock lock(b.mu);
  b.first = previousFirst_;
  b.cap = previousCap_;
}

std::string CleanText(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  std::string replacement;
  base::AppendRune(base::kReplacementRune, &replacement);
  while (!text.empty()) {
    char32_t rune;
    const size_t n = base::DecodeRune(text, &rune);
    const std::string_view piece = n != 0 ? text.substr(0, n) : std::string_view(replacement);
    if (out.size() + piece.size() > limit) break;
    out += piece;
    text.remove_prefix(n != 0 ? n : 1);
  }
  return out;
}

}  // namespace internal

}  // namespace stelvar::store

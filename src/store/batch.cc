/*
 * Carries a batch of Kafka records into SQL tables within one transaction that can be tried again.
 * Reset turns the records into flat arrays of cells, one per table, with their texts copied into
 * the batch. SkipStored then sets the skip marks of a try, and has to run before WriteRows, which
 * reads them. Rows refused for their values gather in a list that WriteRejections turns into
 * rejection rows and LogCommitted reports after the commit. What a redo must know after a server
 * rollback stays in the batch, keyed by offset and row number, while the skip marks are rebuilt
 * for the new try.
 */
#include "src/store/batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "src/base/strings.h"
#include "src/base/trace.h"
#include "src/log/log.h"
#include "src/metrics/metrics.h"
#include "src/store/db.h"

namespace stelvar::store::internal {
namespace {

// The error texts of a rejection are kept to this many bytes.
constexpr size_t kRejectedTextLimit = 16 * 1024;

Error NotPrepared() { return base::Text("sql: statement is not prepared"); }

// The error of a batch given up because another writer moved its partition's position.
class FencedError final : public base::ErrorBase {
 public:
  explicit FencedError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  const std::string text_;
};

// Joins every reason that applies, decoding first and refused rows last, so one record can give
// several texts parted by "; ". The caller sorts `refused` by row number beforehand, which fixes
// the order here.
std::string RejectionText(const Dispatched& d, const std::vector<Refusal>& refused) {
  std::vector<std::string> parts;
  if (d.decodeErr) parts.push_back(d.decodeErr.text());
  if (d.noKind) parts.push_back(std::string(kUnknownEventType));
  if (d.unstorable) parts.push_back(d.unstorable.text());
  for (const Refusal& r : refused) parts.push_back(r.err.text());
  return CleanText(fmt::format("{}", fmt::join(parts, "; ")), kRejectedTextLimit);
}

// The rejection text of what the Kafka client could not deliver.
std::string UndeliverableText(const events::Message& msg) {
  // One message can stand for a run of offsets: with Offset 4 and a last offset of 6 the text says
  // "offsets 4 to 6".
  const int64_t last = events::LastOffsetOf(msg);
  const std::string which = last == msg.Offset ? fmt::format("offset {}", msg.Offset)
                                               : fmt::format("offsets {} to {}", msg.Offset, last);
  return CleanText(
      fmt::format("the Kafka client could not deliver {}: {}", which, msg.Undeliverable),
      kRejectedTextLimit);
}

// Whether the transaction is still open after a refused statement: SQL Server rolls the whole
// transaction back on some refusals (a conversion error on Babelfish; any error with
// XACT_ABORT on).
struct Open {
  bool open = true;
  Error err;
};
// Has to be asked through the same transaction. SQL Server answers 0 when none is open; an answer
// without rows, or with a null, also counts as closed. A failed query leaves the state unknown and
// comes back in `err`, which ends the try.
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
TableWrite WriteArrays(sql::Tx& tx, sql::Stmt& stmt, EventTable table, Batch& b,
                       std::vector<RowRefusal>& refused, bool checkOpen) {
  const size_t ti = static_cast<size_t>(table);
  std::vector<uint8_t>& skip = b.skip[ti];
  const std::vector<sql::Value>& values = b.values[ti];
  const size_t cols = TableOf(table).columns();
  // A stack of half-open row ranges still to be sent, starting with the whole table. With four
  // rows, row 1 bad and not named by the server, the arrays sent are [0,4), [0,2), [0,1), [1,2)
  // and [2,4).
  std::vector<std::pair<size_t, size_t>> ranges{{0, b.rows[ti].size()}};
  while (!ranges.empty()) {
    const auto [lo, hi] = ranges.back();
    ranges.pop_back();
    // Nothing is left to send in this range, which is also the case for an empty one.
    if (std::all_of(skip.begin() + static_cast<ptrdiff_t>(lo),
                    skip.begin() + static_cast<ptrdiff_t>(hi), [](uint8_t s) { return s; })) {
      continue;
    }
    // The skipped rows are still among the values passed; the marks tell the driver to leave them
    // out, so row numbers keep counting from `lo`.
    const sql::BatchResult r =
        tx.ExecBatch(stmt, std::span<const sql::Value>(values).subspan(lo * cols, (hi - lo) * cols),
                     cols, std::span<const uint8_t>(skip).subspan(lo, hi - lo));
    if (!r.err) continue;
    if (base::Is(r.err, sql::kBatchUnsupported)) return {{}, true};
    // Only a refusal of the values is worth narrowing down. A lost connection, for instance, would
    // fail for each half as well.
    if (!sql::IsDataError(r.err)) return {r.err, false};
    // Asked before any other statement runs: once the server has ended the transaction, later
    // inserts would no longer be undone together with the batch.
    if (checkOpen) {
      const Open o = StillOpen(tx);
      if (o.err) return {o.err, false};
      if (!o.open) return {{}, false, true, lo, hi};
    }
    // The server's row number is relative to the array: with lo 2, row 1 means table row 3. A
    // negative number means no row was named, and `hi` then fails the test below.
    const auto named = r.row >= 0 ? lo + static_cast<size_t>(r.row) : hi;
    // A named row that is already skipped is not believed: sending the same range again with no
    // new mark could go on forever. Such an answer falls through to the halving, so each round
    // either marks a new row or shortens the range.
    if (named < hi && !skip[named]) {
      skip[named] = 1;
      refused.push_back({table, named, r.err});
      // The whole range goes again, which relies on a refused array leaving none of its rows in
      // the table.
      ranges.push_back({lo, hi});
    } else if (hi - lo == 1) {
      // A range of one row needs no name from the server. The row cannot have been skipped before,
      // or the range would have been passed over above.
      skip[lo] = 1;
      refused.push_back({table, lo, r.err});
    } else {
      // The upper half is pushed first so that the lower half is popped next, which keeps the rows
      // going in by ascending number.
      const size_t mid = lo + (hi - lo) / 2;
      ranges.push_back({mid, hi});
      ranges.push_back({lo, mid});
    }
  }
  return {};
}

// SQL Server rolled the transaction back on a refusal: the redo keeps what was refused so far
// and leaves it out, so it cannot end the same way again.
Step RolledBack(Batch& b, const std::vector<RowRefusal>& refused) {
  for (const RowRefusal& f : refused) {
    const Batch::Row& row = b.rows[static_cast<size_t>(f.table)][f.row];
    b.carried.push_back({b.offsetOf(row), row.index, f.err});
  }
  return {base::Text("the server rolled the transaction back after refusing a statement"), true};
}

// Writes one table's rows: as arrays, but those a rolled-back try marked (SQL Server) one by
// one, and all of them one by one where the driver takes no arrays.
Step WriteTable(sql::Tx& tx, const Statements& st, Batch& b, EventTable table,
                std::vector<RowRefusal>& refused) {
  const size_t ti = static_cast<size_t>(table);
  const std::vector<Batch::Row>& rows = b.rows[ti];
  std::vector<uint8_t>& skip = b.skip[ti];
  sql::Stmt* stmt = st.inserts[ti];
  if (stmt == nullptr) return {NotPrepared()};
  base::Span span(TableOf(table).span);
  std::vector<size_t> single;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Marked by SkipStored: stored already, or refused in an earlier try.
    if (skip[i]) continue;
    if (std::find(b.alone.begin(), b.alone.end(),
                  std::make_pair(b.offsetOf(rows[i]), rows[i].index)) != b.alone.end()) {
      single.push_back(i);
      // A temporary mark that keeps the row out of the arrays; it is taken back as soon as they
      // are done.
      skip[i] = 1;
    }
  }
  const TableWrite w = WriteArrays(tx, *stmt, table, b, refused, st.mssql);
  // Must come before the exits below and the single executions: a mark left at 1 would make
  // CountCommitted miss the row and the loops below pass over it.
  for (size_t i : single) skip[i] = 0;
  if (w.fatal) return {w.fatal};
  if (w.rolledBack) {
    // With rows 0 to 2 in the array and row 1 bad, this try marks all three to go alone. The
    // second try then executes row 0, is refused at row 1 and carries that row; the third stores
    // rows 0 and 2.
    for (size_t i = w.lo; i < w.hi; ++i) {
      if (!skip[i]) b.alone.emplace_back(b.offsetOf(rows[i]), rows[i].index);
    }
    return RolledBack(b, refused);
  }
  if (w.unsupported) {
    // Rebuilt instead of extended: the rows gathered earlier have their marks cleared by now, so
    // the loop finds them again and they would otherwise be inserted twice.
    single.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!skip[i]) single.push_back(i);
    }
  }
  // One execution per row: a refused row is undone alone.
  const size_t cols = TableOf(table).columns();
  for (size_t i : single) {
    const sql::ExecResult r =
        tx.Exec(*stmt, std::span<const sql::Value>(b.values[ti]).subspan(i * cols, cols));
    if (!r.err) continue;
    // Not about the row's values, so the whole try fails, with retryNow left false.
    if (!sql::IsDataError(r.err)) return {r.err};
    skip[i] = 1;
    refused.push_back({table, i, r.err});
    if (st.mssql) {
      const Open o = StillOpen(tx);
      if (o.err) return {o.err};
      // The refused row is already in `refused`, so the redo knows it by its offset and number and
      // does not send it again.
      if (!o.open) return RolledBack(b, refused);
    }
  }
  return {};
}

}  // namespace

}  // namespace stelvar::store::internal

namespace stelvar::store {
// Goes by the type of the error, not its text, so the message may change freely.
bool IsFenced(const Error& err) { return err.As<internal::FencedError>() != nullptr; }
}  // namespace stelvar::store

namespace stelvar::store::internal {

// Returns a view of the copy, not of the argument. Small texts share blocks and larger ones get an
// allocation of their own; growing either vector moves only the pointers, not the characters, so
// earlier views hold.
std::string_view TextStore::Keep(std::string_view text) {
  if (text.empty()) return {};
  // The bound is 16384 bytes: a text of that size still goes into a block, one byte more gets its
  // own allocation. It also keeps the unused end of a block that is left behind below that size.
  if (text.size() > kBlock / 4) {
    large_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(large_.back().get(), text.data(), text.size());
    return {large_.back().get(), text.size()};
  }
  // On the very first text `current_` stays 0 and a block is added. After Clear the kept blocks
  // are filled again in order, and a new one is allocated only when `current_` runs past them.
  if (blocks_.empty() || kBlock - used_ < text.size()) {
    if (!blocks_.empty()) ++current_;
    if (current_ == blocks_.size())
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    used_ = 0;
  }
  char* at = blocks_[current_].get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

// Ends the life of every view handed out, so cells that point here must be dropped too, as Reset
// does. At most four blocks, 256 KiB, stay allocated.
void TextStore::Clear() {
  constexpr size_t kKept = 4;
  if (blocks_.size() > kKept) blocks_.resize(kKept);
  current_ = 0;
  used_ = 0;
  large_.clear();
}

// The skip marks are not touched here; SkipStored sizes them for the new rows.
void Batch::Reset(std::span<const events::Message> msgs) {
  records.clear();
  records.resize(msgs.size());
  for (size_t t = 0; t < kEventTables; ++t) {
    values[t].clear();
    rows[t].clear();
  }
  texts.Clear();
  carried.clear();
  alone.clear();
  for (size_t i = 0; i < msgs.size(); ++i) {
    Record& r = records[i];
    // A pointer into the caller's array, so the messages must neither move nor go away while the
    // batch is in use.
    r.msg = &msgs[i];
    r.partition = msgs[i].Partition;
    r.offset = msgs[i].Offset;
    r.keySize = msgs[i].Key.size();
    r.valueSize = msgs[i].Value.size();
    if (!r.msg->Undeliverable.empty()) continue;  // nothing to decode: kept as rejected
    // The sizes before this record, so that only its own cells are copied below; those of earlier
    // records already point into `texts`.
    size_t before[kEventTables];
    for (size_t t = 0; t < kEventTables; ++t) before[t] = values[t].size();
    r.dispatched = HandleRecord(*r.msg, decoded, values);
    // The new rows, numbered in table order: a file event's chunk references come first. Their
    // texts are views into `decoded`, which the next record replaces.
    int index = 0;
    for (size_t t = 0; t < kEventTables; ++t) {
      for (size_t v = before[t]; v < values[t].size(); ++v) {
        if (auto* text = std::get_if<std::string_view>(&values[t][v])) *text = texts.Keep(*text);
      }
      // Derives the rows from the cells: 6 cells in a table of 3 columns make 2 rows. `index` runs
      // on across the tables, so a file event with two chunk references numbers them 0 and 1 and
      // its file row 2.
      const size_t made = values[t].size() / TableOf(static_cast<EventTable>(t)).columns();
      while (rows[t].size() < made) rows[t].push_back({static_cast<int>(i), index++});
    }
  }
}

bool Batch::Holds(std::span<const events::Message> msgs) const {
  // An empty batch is not held, even when no records were given last.
  if (records.size() != msgs.size() || msgs.empty()) return false;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Record& r = records[i];
    // The address is compared first but does not suffice, since other messages may later lie at
    // the same place; the copied offset and sizes tell most of those apart.
    if (r.msg != &msgs[i] || r.partition != msgs[i].Partition || r.offset != msgs[i].Offset ||
        r.keySize != msgs[i].Key.size() || r.valueSize != msgs[i].Value.size()) {
      return false;
    }
  }
  return true;
}

// Reads topic, partition and next offset from the first three columns and passes over other topics
// and rows with a null among them. One unreadable number fails the whole topic, so PositionIn
// reports it even when it belongs to another partition.
StoredPositions PositionsIn(const sql::Rows& rows, std::string_view topic) {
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

StoredPosition PositionIn(const sql::Rows& rows, std::string_view topic, int32_t partition) {
  StoredPositions all = PositionsIn(rows, topic);
  if (all.err) return {false, 0, std::move(all.err)};
  const auto it = all.next.find(partition);
  // No row is not an error: `found` stays false, and the caller can tell a new partition from a
  // failed read.
  if (it == all.next.end()) return {};
  return {true, it->second, {}};
}

StoredPosition ReadPosition(sql::Tx& tx, const Batch& b) {
  return PositionIn(tx.Query(kPositionSelect), b.topic(), b.partition());
}

// A writer that lost the partition finds the position moved (or the first row inserted)
// before it writes anything, and a writer that got it meanwhile waits here on the row until
// this transaction ends.
Step Fence(sql::Tx& tx, const Statements& st, const Batch& b, int64_t position) {
  const std::string& topic = b.topic();
  const int32_t partition = b.partition();
  // A negative position means that no row is expected, so the first one is inserted. The two
  // statements take their arguments in different orders: the update has the new values first, then
  // the row and position it must match.
  sql::Stmt* stmt = position < 0 ? st.positionInsert : st.positionUpdate;
  if (stmt == nullptr) return {NotPrepared()};
  const sql::ExecResult moved =
      position < 0
          ? tx.Exec(*stmt, {sql::Value{std::string_view(topic)}, sql::Value{int64_t{partition}},
                            sql::Value{int64_t{b.last() + 1}}, sql::Value{kPositionMetadata}})
          : tx.Exec(*stmt, {sql::Value{int64_t{b.last() + 1}}, sql::Value{kPositionMetadata},
                            sql::Value{std::string_view(topic)}, sql::Value{int64_t{partition}},
                            sql::Value{int64_t{position}}});
  // The insert shows a lost race by a duplicate key, the update by an affected count other than 1,
  // as when no row holds the expected position any more. Any other error says nothing about the
  // race and is returned as an ordinary failure.
  const bool taken =
      position < 0 ? sql::IsDuplicateKey(moved.err) : !moved.err && moved.rows_affected != 1;
  if (moved.err && !taken) return {moved.err};
  if (!taken) return {};
  (void)tx.Rollback();
  const std::string expected =
      position < 0 ? std::string("no row") : fmt::format("next offset {}", position);
  const std::string dropped =
      b.records.size() == 1 ? fmt::format("the record at offset {} was", b.first())
                            : fmt::format("the batch at offsets {} to {} was", b.first(), b.last());
  return {Error(std::make_shared<FencedError>(
              fmt::format("the position of topic {} partition {} moved to another "
                          "instance's (this one expected {}): {} dropped",
                          topic, partition, expected, dropped))),
          false, true};
}

void SkipStored(Batch& b, int64_t position, std::vector<RowRefusal>& refused) {
  for (size_t ti = 0; ti < kEventTables; ++ti) {
    const std::vector<Batch::Row>& rows = b.rows[ti];
    std::vector<uint8_t>& skip = b.skip[ti];
    // Starts from clean marks, so nothing a failed try skipped leaks into this one except through
    // `carried`.
    skip.assign(rows.size(), 0);
    for (size_t i = 0; i < rows.size(); ++i) {
      const int64_t offset = b.offsetOf(rows[i]);
      // The position is the next offset to read, so a record exactly at it is not stored yet: with
      // position 4, offset 3 stays out and offsets 4 and 5 go in.
      if (offset < position) {
        skip[i] = 1;
        continue;
      }
      // Matched by offset and number within the record. Rows below the position have been passed
      // over by now, so their carried refusals are not reported again.
      for (const Refusal& c : b.carried) {
        if (c.offset == offset && c.index == rows[i].index) {
          skip[i] = 1;
          refused.push_back({static_cast<EventTable>(ti), i, c.err});
        }
      }
    }
  }
}

Step WriteRows(sql::Tx& tx, const Statements& st, Batch& b, std::vector<RowRefusal>& refused) {
  for (const EventTableSpec& t : EventTables()) {
    // A table without rows needs no prepared statement.
    if (b.rows[static_cast<size_t>(t.id)].empty()) continue;
    Step s = WriteTable(tx, st, b, t.id, refused);
    // A step that asks for an immediate redo carries an error as well, so it leaves here with its
    // retryNow intact.
    if (s.err) return s;
  }
  return {};
}

Rejections WriteRejections(sql::Tx& tx, const Statements& st, const Batch& b, int64_t position,
                           const std::vector<RowRefusal>& refused) {
  // The refusals of each record, in the record's insert order.
  std::vector<std::vector<Refusal>> byRecord(b.records.size());
  // The refusals arrive by table, while a rejection row is written per record, so they are
  // regrouped here.
  for (const RowRefusal& f : refused) {
    const Batch::Row& row = b.rows[static_cast<size_t>(f.table)][f.row];
    byRecord[static_cast<size_t>(row.record)].push_back({b.offsetOf(row), row.index, f.err});
  }
  Rejections out;
  // Sized before any record is looked at: the functions run after the commit index it by record
  // and take an empty text for "not rejected".
  out.texts.resize(b.records.size());
  for (size_t i = 0; i < b.records.size(); ++i) {
    const events::Message& msg = *b.records[i].msg;
    const Dispatched& d = b.records[i].dispatched;
    if (msg.Offset < position) continue;
    std::vector<Refusal>& mine = byRecord[i];
    const bool undeliverable = !msg.Undeliverable.empty();
    // A decode error alone does not reject a record whose rows were stored; it only adds to the
    // text when another reason applies.
    if (!undeliverable && !d.noKind && !d.unstorable && mine.empty()) continue;
    std::sort(mine.begin(), mine.end(),
              [](const Refusal& x, const Refusal& y) { return x.index < y.index; });
    out.texts[i] = undeliverable ? UndeliverableText(msg) : RejectionText(d, mine);
    // Only the start of the value is kept when it is over the limit, while the last argument below
    // stores its full size, so a cut can be recognised.
    const std::string_view raw(msg.Value.data(), std::min(msg.Value.size(), kRejectedValueLimit));
    if (st.rejectedInsert == nullptr) return {NotPrepared()};
    const sql::ExecResult kept =
        tx.Exec(*st.rejectedInsert,
                {sql::Value{std::string_view(msg.Topic)}, sql::Value{int64_t{b.partition()}},
                 sql::Value{int64_t{msg.Offset}}, sql::Value{std::string_view(out.texts[i])},
                 sql::Value{sql::Bytes{raw}}, sql::Value{static_cast<int64_t>(msg.Value.size())}});
    if (!kept.err) {
      ++out.rows;
      continue;
    }
    if (!sql::IsDataError(kept.err)) return {kept.err};
    const log::ScopedFields fields = RecordLogFields(msg.Offset, b.partition());
    log::Errorf(
        "Error while keeping the rejected record at offset %v of topic %v partition %v "
        "in rejectedEventTable: %v\n",
        msg.Offset, b.topic(), b.partition(), kept.err);
  }
  return out;
}

Error MovePosition(sql::Tx& tx, const Statements& st, const Batch& b) {
  if (st.positionSave == nullptr) return NotPrepared();
  return tx
      .Exec(*st.positionSave,
            {sql::Value{std::string_view(b.topic())}, sql::Value{int64_t{b.partition()}},
             sql::Value{int64_t{b.last() + 1}}, sql::Value{kPositionMetadata}})
      .err;
}

// The metric arrays are indexed directly by table and by record kind. The one extra table slot, at
// kEventTables, counts the rejection rows.
static_assert(metrics::kTables.size() == kEventTables + 1);
static_assert(metrics::kRecordKinds.size() == static_cast<size_t>(RecordKind::kJob) + 1);

// One update per figure and batch, none per row.
void CountCommitted(const Batch& b, const Rejections& rejections, int64_t position,
                    double seconds) {
  const metrics::Metrics& m = metrics::Get();
  m.transactionSeconds.Observe(seconds);
  std::array<size_t, metrics::kRecordKinds.size()> stored{};
  std::array<size_t, metrics::kRejectionReasons.size()> rejected{};
  for (size_t i = 0; i < b.records.size(); ++i) {
    const Batch::Record& r = b.records[i];
    // Stored and counted by an earlier transaction; counting it again would inflate the figures
    // after a redelivery.
    if (r.msg->Offset < position) continue;
    if (!rejections.texts[i].empty()) {
      // A record counts under one reason only, the first that applies: an unknown kind goes before
      // a refused row.
      const auto why = !r.msg->Undeliverable.empty() ? metrics::Rejection::kUndeliverable
                       : r.dispatched.noKind         ? metrics::Rejection::kNoKind
                       : r.dispatched.unstorable     ? metrics::Rejection::kTooLarge
                                                     : metrics::Rejection::kRefused;
      ++rejected[static_cast<size_t>(why)];
    } else if (r.dispatched.kind) {
      ++stored[static_cast<size_t>(*r.dispatched.kind)];
    }
  }
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] != 0) m.recordsStored[i].Add(static_cast<double>(stored[i]));
  }
  for (size_t i = 0; i < rejected.size(); ++i) {
    if (rejected[i] != 0) m.recordsRejected[i].Add(static_cast<double>(rejected[i]));
  }
  for (size_t ti = 0; ti < kEventTables; ++ti) {
    const std::vector<uint8_t>& skip = b.skip[ti];
    // The marks still at 0 are the rows this try wrote: {0, 1, 0, 0} counts 3.
    const auto n = static_cast<size_t>(std::count(skip.begin(), skip.end(), uint8_t{0}));
    if (n != 0) m.rows[ti].Add(static_cast<double>(n));
  }
  if (rejections.rows != 0) m.rows[kEventTables].Add(static_cast<double>(rejections.rows));
}

void LogCommitted(const Batch& b, const std::vector<RowRefusal>& refused,
                  const Rejections& rejections) {
  // Reads the refused cells back out of the batch, so Reset must not run between the commit and
  // this.
  for (const RowRefusal& f : refused) {
    const size_t ti = static_cast<size_t>(f.table);
    const EventTableSpec& t = TableOf(f.table);
    const log::ScopedFields fields = RecordLogFields(b.offsetOf(b.rows[ti][f.row]), b.partition());
    t.logRefused(
        std::span<const sql::Value>(b.values[ti]).subspan(f.row * t.columns(), t.columns()), f.err);
  }
  for (size_t i = 0; i < b.records.size(); ++i) {
    if (rejections.texts[i].empty()) continue;
    const int64_t offset = b.records[i].msg->Offset;
    const log::ScopedFields fields = RecordLogFields(offset, b.partition());
    log::Errorf(
        "The record at offset %v of topic %v partition %v was rejected and kept in "
        "rejectedEventTable: %v\n",
        offset, b.topic(), b.partition(), rejections.texts[i]);
  }
}

std::string CleanText(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  std::string replacement;
  // Takes 3 bytes in UTF-8 for each bad byte, so the result can be longer than the input and the
  // reserved size is only an estimate.
  base::AppendRune(base::kReplacementRune, &replacement);
  while (!text.empty()) {
    char32_t rune;
    const size_t n = base::DecodeRune(text, &rune);
    const std::string_view piece = n != 0 ? text.substr(0, n) : std::string_view(replacement);
    // Checked before appending, so no character is split: with limit 4, "ab" followed by a bad
    // byte gives "ab", as 2 + 3 exceeds 4. It stops there, even if a shorter character further on
    // would still fit.
    if (out.size() + piece.size() > limit) break;
    out += piece;
    // An undecodable byte is dropped alone and decoding resumes at the next one, which also
    // guarantees that the loop ends.
    text.remove_prefix(n != 0 ? n : 1);
  }
  return out;
}

}  // namespace stelvar::store::internal

#include "src/store/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <span>
#include <vector>

#include "src/base/trace.h"
#include "src/events/print.h"
#include "src/log/log.h"
#include "src/store/collector.h"

namespace stelvar::store {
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

Error Stopped() { return base::Const(std::string(events::kHandlerStopped)); }

// The five inserts inside one transaction. A statement the server refuses for its values is
// noted and the record goes on (the server rolled back that statement alone); the first other
// failure is kept and every later statement fails with it, since the transaction must be redone.
// Statements are numbered in call order, which the dispatch rules make the same on every try;
// those in `skipped` are not sent again (SQL Server rolled a transaction back over their refusal).
class TxStore final : public Store {
 public:
  using Refused = internal::Refusal;

  TxStore(sql::Tx& tx, const sqlDb& db, const std::vector<Refused>& skipped)
      : tx_(tx), db_(db), skipped_(skipped) {}

  sql::ExecResult SaveChunkEvent(std::span<const sql::Value> args) override {
    base::Span span("insert chunk");
    return run(db_.chunkInsertStmt, args);
  }
  sql::ExecResult SaveFileChunkInfoEvent(std::span<const sql::Value> args) override {
    base::Span span("insert file chunk");
    return run(db_.fileChunkInsertStmt, args);
  }
  sql::ExecResult SaveFileEvent(std::span<const sql::Value> args) override {
    base::Span span("insert file");
    return run(db_.fileInsertStmt, args);
  }
  sql::ExecResult SaveMetadataEvent(std::span<const sql::Value> args) override {
    base::Span span("insert metadata");
    return run(db_.metaInsertStmt, args);
  }
  sql::ExecResult SaveJobEvent(std::span<const sql::Value> args) override {
    base::Span span("insert job");
    return run(db_.jobInsertStmt, args);
  }

  Error fatal;                   // the transaction must be redone
  bool rolledBack = false;       // ...at once, without the statements in `refused`
  std::vector<Refused> refused;  // statements refused for their values, in order

 private:
  sql::ExecResult run(const std::unique_ptr<sql::Stmt>& stmt, std::span<const sql::Value> args) {
    const int index = next_++;
    if (fatal) return {0, fatal};
    for (const Refused& r : skipped_) {
      if (r.index == index) {
        refused.push_back(r);
        return {0, r.err};
      }
    }
    if (!stmt) {
      fatal = base::Text("sql: statement is not prepared");
      return {0, fatal};
    }
    sql::ExecResult r = tx_.Exec(*stmt, args);
    if (!r.err) return r;
    if (!sql::IsDataError(r.err)) {
      fatal = r.err;
      return r;
    }
    refused.push_back({index, r.err});
    // SQL Server dooms the whole transaction on some refusals (and with XACT_ABORT on): it is
    // gone when no transaction is open any more.
    if (db_.dbType == DatastoreMSSQL) {
      sql::Rows open = tx_.Query("SELECT @@TRANCOUNT");
      if (open.err) {
        fatal = open.err;
      } else if (open.rows.empty() || open.rows[0].empty() || !open.rows[0][0] ||
                 *open.rows[0][0] == "0") {
        rolledBack = true;
        fatal = base::Text("the server rolled the transaction back after refusing a statement");
      }
    }
    return r;
  }

  sql::Tx& tx_;
  const sqlDb& db_;
  const std::vector<Refused>& skipped_;
  int next_ = 0;
};

// The stored position of a topic partition among the rows of kPositionSelect.
StoredPosition FindPosition(const sql::Rows& rows, std::string_view topic, int32_t partition) {
  StoredPosition out;
  if (rows.err) {
    out.err = rows.err;
    return out;
  }
  const std::string partitionText = std::to_string(partition);
  for (const sql::Row& row : rows.rows) {
    if (row.size() < 3 || !row[0] || !row[1] || !row[2]) continue;
    if (*row[0] != topic || *row[1] != partitionText) continue;
    const std::string& text = *row[2];
    int64_t next = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), next);
    if (ec != std::errc() || end != text.data() + text.size()) {
      out.err = base::Text(fmt::format(
          "the stored position of topic {} partition {} is not a number", topic, partition));
      return out;
    }
    out.found = true;
    out.next = next;
  }
  return out;
}

std::string RejectionText(const Handled& handled, const std::vector<TxStore::Refused>& refused) {
  std::vector<std::string> parts;
  if (handled.decodeErr) parts.push_back(handled.decodeErr.text());
  if (handled.noKind) parts.push_back(std::string(kUnknownEventType));
  for (const TxStore::Refused& r : refused) parts.push_back(r.err.text());
  return internal::CleanText(fmt::format("{}", fmt::join(parts, "; ")), kRejectedTextLimit);
}

}  // namespace

StoredPosition RecordWriter::ReadPosition(std::string_view topic, int32_t partition) {
  if (!db_.db) return {false, 0, base::Text("the store is not initialised")};
  return FindPosition(db_.db->Query(kPositionSelect), topic, partition);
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
  std::chrono::milliseconds pause, cap;
  {
    Backoff& b = backoff();
    base::MutexLock lock(b.mu);
    pause = b.first;
    cap = b.cap;
  }
  int failures = 0;
  skipped_.clear();
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (stopping_) return Stopped();
      busy_ = true;
    }
    Attempt a = attempt(msg, /*fresh=*/failures > 0);
    {
      base::MutexLock lock(mu_);
      busy_ = false;
      changed_.SignalAll();
    }
    if (!a.err) {
      if (failures > 0) {
        log::Infof(
            "Stored the record at offset %v of topic %v partition %v after %v failed "
            "attempts\n",
            msg.Offset, msg.Topic, kPartition, failures);
      }
      return {};
    }
    // The outcome of a failed try may be unknown (a COMMIT cut off): the position is read back
    // before the next one.
    positionKnown_ = false;
    if (a.retryNow) continue;
    if (stopping()) return Stopped();
    ++failures;
    log::Errorf(
        "Error while storing the record at offset %v of topic %v partition %v: %v; trying again "
        "on a new connection in %v\n",
        msg.Offset, msg.Topic, kPartition, a.err, events::FormatDuration(pause));
    if (!pauseUnlessStopped(pause)) return Stopped();
    pause = std::min(pause * 2, cap);
  }
}

RecordWriter::Attempt RecordWriter::attempt(const events::Message& msg, bool fresh) {
  if (!db_.db) return {base::Text("the store is not initialised"), false};
  sql::Began began = db_.db->Begin(fresh);
  if (began.err) return {began.err, false};
  sql::Tx& tx = *began.tx;

  if (!positionKnown_) {
    const StoredPosition stored = FindPosition(tx.Query(kPositionSelect), msg.Topic, kPartition);
    if (stored.err) return {stored.err, false};
    position_ = stored.found ? stored.next : -1;
    positionKnown_ = true;
  }
  if (position_ > msg.Offset) {
    log::Debugf(
        "The record at offset %v of topic %v partition %v is already stored (the stored "
        "position is %v)\n",
        msg.Offset, msg.Topic, kPartition, position_);
    (void)tx.Rollback();
    return {};
  }

  TxStore store(tx, db_, skipped_);
  const Handled handled = HandleRecord(store, msg);
  if (store.fatal) {
    if (store.rolledBack) {
      // The redo leaves out what was refused, so it cannot end the same way again.
      skipped_ = store.refused;
      return {store.fatal, true};
    }
    return {store.fatal, false};
  }

  const bool rejected = handled.noKind || !store.refused.empty();
  std::string rejection;
  if (rejected) {
    rejection = RejectionText(handled, store.refused);
    const std::string_view raw(msg.Value.data(), std::min(msg.Value.size(), kRejectedValueLimit));
    const std::array<sql::Value, 6> values{sql::Value{std::string_view(msg.Topic)},
                                           sql::Value{int64_t{kPartition}},
                                           sql::Value{int64_t{msg.Offset}},
                                           sql::Value{std::string_view(rejection)},
                                           sql::Value{sql::Bytes{raw}},
                                           sql::Value{static_cast<int64_t>(msg.Value.size())}};
    if (!db_.rejectedInsertStmt) return {base::Text("sql: statement is not prepared"), false};
    sql::ExecResult kept = tx.Exec(*db_.rejectedInsertStmt, values);
    if (kept.err && !sql::IsDataError(kept.err)) return {kept.err, false};
    if (kept.err) {
      log::Errorf(
          "Error while keeping the rejected record at offset %v of topic %v partition %v "
          "in rejectedEventTable: %v\n",
          msg.Offset, msg.Topic, kPartition, kept.err);
    }
  }

  const std::array<sql::Value, 4> position{
      sql::Value{std::string_view(msg.Topic)}, sql::Value{int64_t{kPartition}},
      sql::Value{int64_t{msg.Offset + 1}}, sql::Value{kPositionMetadata}};
  if (!db_.positionSaveStmt) return {base::Text("sql: statement is not prepared"), false};
  if (Error err = tx.Exec(*db_.positionSaveStmt, position).err) return {err, false};
  {
    base::Span span("commit");
    if (Error err = tx.Commit()) return {err, false};
  }
  position_ = msg.Offset + 1;
  if (rejected) {
    log::Errorf(
        "The record at offset %v of topic %v partition %v was rejected and kept in "
        "rejectedEventTable: %v\n",
        msg.Offset, msg.Topic, kPartition, rejection);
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
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(text.size(), limit));
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = 0;
    unsigned min = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      min = 0x10000;
    }
    bool valid = n != 0 && i + n <= text.size();
    unsigned cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; valid && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid && n > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      valid = false;
    }
    const std::string_view piece = valid ? text.substr(i, n) : kReplacement;
    if (out.size() + piece.size() > limit) break;
    out += piece;
    i += valid ? n : 1;
  }
  return out;
}

}  // namespace internal

}  // namespace stelvar::store

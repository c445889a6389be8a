/*
 * Drives batches of records into the database, repeating whole transactions until one commits, a
 * fence refuses it or Stop intervenes. WriteBatch takes a batch decoded ahead by Prepare or
 * decodes its own, then calls attempt in a loop; attempt does the database steps, and the Step it
 * returns decides between success, an immediate redo, a pause and giving up. The cached position
 * is advanced only after a commit and dropped after a failed try, so the next try reads the table
 * again. Two locks keep concerns apart: aheadMu_ guards the handover of decoded batches, mu_ the
 * stop and busy flags through which Stop and the write loop meet.
 */
#include "src/store/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "src/base/trace.h"
#include "src/events/print.h"
#include "src/log/log.h"
#include "src/metrics/metrics.h"
#include "src/metrics/readiness.h"

namespace stelvar::store {
namespace {

Error Stopped() { return base::Of(events::kHandlerStopped); }

// Collects borrowed pointers to the store's prepared statements; the store keeps ownership, so the
// result must not outlive them. It is built anew for each try.
internal::Statements StatementsOf(const sqlDb& db) {
  internal::Statements st;
  for (size_t t = 0; t < kEventTables; ++t) st.inserts[t] = db.insertStmts[t].get();
  st.positionSave = db.positionSaveStmt.get();
  st.positionUpdate = db.positionUpdateStmt.get();
  st.positionInsert = db.positionInsertStmt.get();
  st.rejectedInsert = db.rejectedInsertStmt.get();
  st.mssql = db.dbType == DatastoreMSSQL;
  return st;
}

// Refuses a batch of records of more than one topic partition.
Error OnePartition(std::span<const events::Message> msgs) {
  // Needs a non-empty span; WriteBatch has returned for an empty one before calling this.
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
  return {};
}

}  // namespace

RecordWriter::RecordWriter(sqlDb& db, Options options)
    : db_(db), options_(options), batch_(std::make_unique<internal::Batch>()) {}
RecordWriter::~RecordWriter() = default;

void RecordWriter::SetFencing(bool on) { fencing_ = on; }

void RecordWriter::ForgetPosition(std::string_view topic, int32_t partition) {
  positions_.erase({std::string(topic), partition});
}

StoredPosition RecordWriter::ReadPosition(std::string_view topic, int32_t partition) {
  if (!db_.db) return {false, 0, base::Text("the store is not initialised")};
  return internal::PositionIn(db_.db->Query(kPositionSelect), topic, partition);
}

StoredPositions RecordWriter::ReadPositions(std::string_view topic) {
  if (!db_.db) return {{}, base::Text("the store is not initialised")};
  return internal::PositionsIn(db_.db->Query(kPositionSelect), topic);
}

bool RecordWriter::stopping() {
  base::MutexLock lock(mu_);
  return stopping_;
}

bool RecordWriter::pauseUnlessStopped(std::chrono::nanoseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + pause;
  base::MutexLock lock(mu_);
  while (!stopping_) {
    // Only a wait that ran out with no stop set counts as a full pause. Any other wake-up goes
    // round the loop against the same deadline, so it cannot lengthen the pause.
    if (!changed_.WaitUntil(deadline) && !stopping_) return true;
  }
  return false;
}

void RecordWriter::Stop() {
  {
    base::MutexLock lock(mu_);
    // A second caller returns at once, without waiting for the try in progress.
    if (stopping_) return;
    stopping_ = true;
    changed_.SignalAll();
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (busy_) {
      if (!changed_.WaitUntil(deadline)) break;
    }
    // Leaving this block releases mu_ before Abort, because the write loop needs the lock to clear
    // busy_ once its calls fail.
    if (!busy_) return;
  }
  log::Infof(
      "Stopping: the database did not finish the record in hand within %v; aborting its "
      "calls, the record is read again at the next start\n",
      events::FormatDuration(kStopGrace));
  if (db_.db) db_.db->Abort();
}

Error RecordWriter::WriteBatch(std::span<const events::Message> msgs) {
  if (msgs.empty()) return {};
  std::chrono::milliseconds pause = options_.firstPause;
  if (stopping()) return Stopped();
  if (Error err = OnePartition(msgs)) return err;
  const std::string& topic = msgs.front().Topic;
  const int32_t partition = msgs.front().Partition;

  // Each record is decoded and dispatched once, whatever the number of tries: ahead by Prepare,
  // or here.
  bool decoded = false;
  {
    base::MutexLock lock(aheadMu_);
    if (prepared_ && prepared_->Holds(msgs)) {
      // After the swap prepared_ holds the previous batch, whose buffers go to spare_ if that
      // place is free; otherwise the reset below frees them.
      std::swap(batch_, prepared_);
      if (!spare_) spare_ = std::move(prepared_);
      prepared_.reset();
      decoded = true;
    }
  }
  internal::Batch& batch = *batch_;
  if (!decoded) batch.Reset(msgs);

  auto which = [&] {
    return msgs.size() == 1
               ? fmt::format("the record at offset {}", batch.first())
               : fmt::format("the records at offsets {} to {}", batch.first(), batch.last());
  };
  int failures = 0;
  for (;;) {
    {
      // The stop check and the busy mark share one lock, so Stop either sees the try and waits for
      // it, or no try begins.
      base::MutexLock lock(mu_);
      if (stopping_) return Stopped();
      busy_ = true;
    }
    metrics::Ready().TryBegan(metrics::Readiness::Clock::now());
    // The first try may use a pooled connection. Only counted failures ask for a fresh one, so an
    // immediate redo keeps the previous choice.
    const internal::Step a = attempt(batch, /*fresh=*/failures > 0);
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
    // A redo skips the pause, the failure count and the error line, but still passes the stop
    // check at the top of the loop.
    if (a.retryNow) continue;
    // A try cut off by Stop fails as well; it is not logged or counted as a retry.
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
    // With the default options the pauses run 0.5, 1, 2, 4, 8 and 16 s, then stay at 30 s, since
    // 32 s exceeds the cap.
    pause = std::min(pause * 2, options_.maxPause);
  }
}

void RecordWriter::Prepare(std::span<const events::Message> msgs) {
  std::unique_ptr<internal::Batch> b;
  {
    base::MutexLock lock(aheadMu_);
    // Without a spare, the batch not yet taken is reused. Either way prepared_ ends up empty, so
    // WriteBatch cannot pick up an outdated one meanwhile.
    b = spare_ ? std::move(spare_) : std::move(prepared_);
    prepared_.reset();
  }
  // Records of several partitions are decoded all the same: WriteBatch refuses them before it
  // looks for a prepared batch.
  if (msgs.empty()) {
    base::MutexLock lock(aheadMu_);
    if (b && !spare_) spare_ = std::move(b);
    return;
  }
  if (!b) b = std::make_unique<internal::Batch>();
  // Decoding runs outside the lock, so WriteBatch never waits on aheadMu_ for it.
  b->Reset(msgs);
  base::MutexLock lock(aheadMu_);
  prepared_ = std::move(b);
}

int64_t* RecordWriter::knownPosition(sql::Tx& tx, const internal::Batch& b, Error& err) {
  std::pair<std::string, int32_t> key(b.topic(), b.partition());
  auto known = positions_.find(key);
  if (known == positions_.end()) {
    const StoredPosition stored = internal::ReadPosition(tx, b);
    if (stored.err) {
      err = stored.err;
      return nullptr;
    }
    // The -1 lies below every real offset, so no record counts as stored. Map nodes do not move,
    // so the returned pointer holds until the entry is erased.
    known = positions_.emplace(std::move(key), stored.found ? stored.next : -1).first;
  }
  return &known->second;
}

// One try: every step in one transaction. The Tx rolls back whatever a failed step leaves.
internal::Step RecordWriter::attempt(internal::Batch& b, bool fresh) {
  if (!db_.db) return {base::Text("the store is not initialised")};
  const auto beganAt = std::chrono::steady_clock::now();
  sql::Began began = db_.db->Begin(fresh);
  if (began.err) return {began.err};
  sql::Tx& tx = *began.tx;

  Error err;
  int64_t* const known = knownPosition(tx, b, err);
  if (known == nullptr) return {err};
  const int64_t position = *known;
  for (const internal::Batch::Record& r : b.records) {
    if (r.msg->Offset >= position) break;
    log::Debugf(
        "The record at offset %v of topic %v partition %v is already stored (the stored "
        "position is %v)\n",
        r.msg->Offset, b.topic(), b.partition(), position);
  }
  // The position is the next offset wanted. For offsets 5 to 7, position 8 means everything is in
  // and the try succeeds without writing; at position 7 the record at 7 is still written.
  if (position > b.last()) {
    (void)tx.Rollback();
    return {};
  }

  const internal::Statements st = StatementsOf(db_);
  if (fencing_) {
    // Fencing claims the position before any row is written, which is why MovePosition is skipped
    // further down.
    internal::Step fenced = internal::Fence(tx, st, b, position);
    if (fenced.err) return fenced;
  }
  // Starts empty on each try, so refusals from a rolled-back transaction do not carry over.
  std::vector<internal::RowRefusal> refused;
  internal::SkipStored(b, position, refused);
  internal::Step wrote = internal::WriteRows(tx, st, b, refused);
  if (wrote.err) return wrote;
  internal::Rejections rejections = internal::WriteRejections(tx, st, b, position, refused);
  if (rejections.err) return {rejections.err};
  if (!fencing_) {
    if (Error moved = internal::MovePosition(tx, st, b)) return {moved};
  }
  {
    base::Span span("commit");
    if (Error committed = tx.Commit()) return {committed};
  }
  // Counting and logging wait for the commit; done earlier, a batch that is retried would be
  // reported more than once.
  internal::CountCommitted(
      b, rejections, position,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - beganAt).count());
  *known = b.last() + 1;
  internal::LogCommitted(b, refused, rejections);
  return {};
}

// The function-local static is initialised once, even when several threads make the first call
// together.
RecordWriter& Writer() {
  // Never freed: the writer lives until the process ends, like the store it writes to.
  static RecordWriter* const writer = std::make_unique<RecordWriter>(Instance()).release();
  return *writer;
}

Error ProcessConsumedBatch(std::span<const events::Message> msgs) {
  return Writer().WriteBatch(msgs);
}

void PrepareConsumedBatch(std::span<const events::Message> msgs) { Writer().Prepare(msgs); }

}  // namespace stelvar::store

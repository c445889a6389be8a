#pragma once

// The transactional writer: stores each consumed record exactly once. One database transaction
// holds the rows of a batch of records (in offset order), their rejections (when a record is
// kept in rejectedEventTable instead of, or beside, its rows) and the consumer's next position
// in consumerOffsetTable, so the tables and the position never disagree, whatever fails when.
//
// What happens to a batch:
//  - Each record is decoded and dispatched once (Dispatch, collector.h), and its rows are
//    gathered per table; the steps of each try are those of batch.h.
//  - The rows of each table go in with one batch execution where the driver can
//    (sql::Tx::ExecBatch: arrays on MariaDB, multi-row INSERTs on SQL Server), else one
//    execution per row.
//  - A record is rejected when it has no known kind (an undecodable text among them) or when the
//    server refuses one of its rows for its values (sql::IsDataError). A refused array applies
//    none of its rows: the row the server names is left out and the rest executed again; where
//    it names none, the array is halved until the refused row is found. The record's other rows
//    stay. Where SQL Server rolls the whole transaction back on refusing a multi-row INSERT,
//    the transaction is redone at once with that statement's rows executed one by one, and
//    again without the refused row once it is found. A rejected record gets one row in
//    rejectedEventTable with the error texts and its raw value (up to kRejectedValueLimit bytes)
//    and one error line naming its topic, partition and offset.
//  - Any other failure (connection lost, time-out, server busy or going down, deadlock, a
//    missing table or column) rolls the transaction back and the whole batch is tried again on
//    a fresh connection after a pause of 0.5 s, doubling up to 30 s (Options), with one error line
//    per pause, until it is stored or Stop is called. Before every retry the position is read back
//    from the table: records below the stored position are already in and are not written
//    again (a COMMIT whose outcome was unknown may have stored them).
//  - A batch holds records of one topic partition; the position is kept per topic partition,
//    so batches of different partitions may come in any order.
//  - With fencing on (SetFencing), several writers may share a topic's partitions, and one of
//    them may still believe it owns a partition it lost. The position then moves only from the
//    one this writer last read or wrote (an UPDATE on the expected next offset, or an INSERT of
//    a partition's first row), first thing in the transaction: when another writer moved it, or
//    inserted the first row before this one, the transaction is rolled back, the partition's
//    position forgotten, and the batch returned with an error that IsFenced recognises (no
//    retry: the caller goes back to the stored position).
//
// Decoding needs no database, so a batch may be decoded ahead (Prepare) while the one before it
// is being written; WriteBatch then takes the decoded records instead of decoding them again.
//
// Thread rules: WriteBatch and ForgetPosition run one call at a time, on the thread that
// handles batches (the consumption thread; in the group mode the worker a batch is handed to);
// Prepare one call at a time on any thread, beside WriteBatch; SetFencing before the first
// write. ReadPosition and Stop may be called from any thread. The writer's store must be
// initialised before the first call and shut down only after the last write has returned.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/events/event.h"
#include "src/store/batch.h"
#include "src/store/db.h"

namespace stelvar::store {

// The partition a consumer outside a group reads, and events::Message::Partition by default.
inline constexpr int32_t kPartition = 0;

class RecordWriter {
 public:
  struct Options {
    // The pauses between tries: `firstPause`, doubling up to `maxPause`.
    std::chrono::milliseconds firstPause{500};
    std::chrono::milliseconds maxPause{30'000};
  };
  explicit RecordWriter(sqlDb& db) : RecordWriter(db, Options{}) {}
  RecordWriter(sqlDb& db, Options options);
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Stores records of one topic partition in offset order (msg.Topic, msg.Partition,
  // msg.Offset) in one transaction. Returns no error once all of them are in, or were already;
  // events::kHandlerStopped when Stop came first, or with fencing on an error that IsFenced
  // recognises when another writer moved the position: then none is newly stored, and the
  // stored position still points at the first. Records of more than one topic or partition
  // are refused.
  Error WriteBatch(std::span<const events::Message> msgs);

  // Decodes and dispatches the records of the next WriteBatch while the current one is written.
  // The caller keeps the records unchanged until it gives WriteBatch the same span, or calls
  // Prepare again (an empty span drops what was prepared). A WriteBatch of other records
  // decodes its own.
  void Prepare(std::span<const events::Message> msgs);

  // Makes the position update conditional on the position this writer expects (see above).
  // Off by default; set before the first write.
  void SetFencing(bool on);
  // Drops the position kept for the topic partition: the next transaction of the partition
  // reads it back from the table. For a partition that this writer (re)gains.
  void ForgetPosition(std::string_view topic, int32_t partition);

  // The stored position of a topic partition.
  StoredPosition ReadPosition(std::string_view topic, int32_t partition);
  // Every stored position of a topic.
  StoredPositions ReadPositions(std::string_view topic);

  // Ends the writer: a pause between tries ends at once; a try in progress gets kStopGrace to
  // finish, then the store's database calls are aborted (sql::DB::Abort), so a frozen server
  // cannot hold the stop. Later calls of WriteBatch return events::kHandlerStopped at once.
  void Stop();

  static constexpr std::chrono::seconds kStopGrace{2};

 private:
  internal::Step attempt(internal::Batch& batch, bool fresh);
  // The stored next offset of the batch's partition, read in `tx` unless known; null when the
  // read failed (`err` set).
  int64_t* knownPosition(sql::Tx& tx, const internal::Batch& batch, Error& err);
  // Waits `pause` unless Stop comes first; false when stopping.
  bool pauseUnlessStopped(std::chrono::nanoseconds pause);
  bool stopping();

  // Constant after construction.
  sqlDb& db_;
  const Options options_;

  // The thread of WriteBatch only.
  bool fencing_ = false;
  // The stored next offset of each topic partition read or written since the last failure of
  // one of its tries; -1 when the table has no row. A partition missing is read back.
  std::map<std::pair<std::string, int32_t>, int64_t> positions_;
  // The batch in hand, kept from call to call for its buffers.
  std::unique_ptr<internal::Batch> batch_;

  // Batches pass from Prepare to WriteBatch here: `prepared_` is the last one Prepare made, not
  // yet taken; `spare_` one for Prepare to fill (WriteBatch leaves its last batch there).
  base::Mutex aheadMu_;
  std::unique_ptr<internal::Batch> prepared_ GUARDED_BY(aheadMu_);
  std::unique_ptr<internal::Batch> spare_ GUARDED_BY(aheadMu_);

  base::Mutex mu_;
  base::CondVar changed_{mu_};  // stopping_ or busy_ changed
  bool stopping_ GUARDED_BY(mu_) = false;
  bool busy_ GUARDED_BY(mu_) = false;  // a try is talking to the server
};

// The writer of the process, over Instance(); created on the first call and never freed.
RecordWriter& Writer();

// Stores the records through Writer() (RecordWriter::WriteBatch): the consumer's batch handler.
Error ProcessConsumedBatch(std::span<const events::Message> msgs);
// Decodes the consumer's next batch ahead through Writer() (RecordWriter::Prepare).
void PrepareConsumedBatch(std::span<const events::Message> msgs);

}  // namespace stelvar::store

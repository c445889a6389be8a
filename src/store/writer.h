#pragma once

// The transactional writer: stores each consumed record exactly once. One database transaction
// holds the record's rows, its rejection (when it is kept in rejectedEventTable instead of, or
// beside, its rows) and the consumer's next position in consumerOffsetTable, so the tables and
// the position never disagree, whatever fails when.
//
// What happens to a record:
//  - Its rows go in by the dispatch rules of ProcessConsumedTo (collector.h).
//  - It is rejected when it has no known kind (an undecodable text among them) or when the
//    server refuses one of its statements for its values (sql::IsDataError). A refused
//    statement is rolled back alone by the server; the record's other rows stay. A rejected
//    record gets one row in rejectedEventTable with the error texts and its raw value (up to
//    kRejectedValueLimit bytes) and one error line naming its topic, partition and offset.
//  - Any other failure (connection lost, time-out, server busy or going down, deadlock, a
//    missing table or column) rolls the transaction back and the whole record is tried again on
//    a fresh connection after a pause of 0.5 s, doubling up to 30 s, with one error line per
//    pause, until it is stored or Stop is called. When the outcome of a COMMIT is unknown, the
//    position is read back from the table before the next try: a record below the stored
//    position is already in and is not written again.
//
// Thread rules: Write runs on the consumption thread only, one record at a time. ReadPosition
// and Stop may be called from any thread. The writer's store must be initialised before the
// first call and shut down only after the last Write has returned.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/events/event.h"
#include "src/store/db.h"

namespace stelvar::store {

// The partition every record is read from and its position kept for.
inline constexpr int32_t kPartition = 0;
// The metadata stored with every position.
inline constexpr std::string_view kPositionMetadata = "Next Offset to consume";

struct [[nodiscard]] StoredPosition {
  bool found = false;  // the table has a row for the topic and partition
  int64_t next = 0;    // the next offset to read
  Error err;
};

namespace internal {
// A statement of a record, numbered in call order, that the server refused for its values.
struct Refusal {
  int index = 0;
  Error err;
};
}  // namespace internal

class RecordWriter {
 public:
  explicit RecordWriter(sqlDb& db) : db_(db) {}
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Stores the record (msg.Topic, kPartition, msg.Offset) and returns no error once it is in,
  // or was already. Returns events::kHandlerStopped when Stop came first: the record is not
  // stored and the stored position still points at it.
  Error Write(const events::Message& msg);

  // The stored position of a topic partition.
  StoredPosition ReadPosition(std::string_view topic, int32_t partition);

  // Ends the writer: a pause between tries ends at once; a try in progress gets kStopGrace to
  // finish, then the store's database calls are aborted (sql::DB::Abort), so a frozen server
  // cannot hold the stop. Later Writes return events::kHandlerStopped at once.
  void Stop();

  static constexpr std::chrono::seconds kStopGrace{2};

 private:
  struct Attempt {
    Error err;              // the try failed: roll back, pause, try again
    bool retryNow = false;  // the server rolled back a refusal: redo at once without it
  };
  Attempt attempt(const events::Message& msg, bool fresh);
  // Waits `pause` unless Stop comes first; false when stopping.
  bool pauseUnlessStopped(std::chrono::nanoseconds pause);
  bool stopping();

  sqlDb& db_;

  // Consumption thread only.
  bool positionKnown_ = false;  // position_ was read or written on the current connection run
  int64_t position_ = -1;       // the stored next offset; -1 when the table has no row
  // Statements of the current record that a server refused in a try it then rolled back whole:
  // the redo leaves them out and keeps their refusals.
  std::vector<internal::Refusal> skipped_;

  base::Mutex mu_;
  base::CondVar changed_{mu_};  // stopping_ or busy_ changed
  bool stopping_ GUARDED_BY(mu_) = false;
  bool busy_ GUARDED_BY(mu_) = false;  // a try is talking to the server
};

// The writer of the process, over Instance(); created on the first call and never freed.
RecordWriter& Writer();

namespace internal {

// The pauses between tries: `first`, doubling up to `cap` (0.5 s and 30 s in service). The
// guard replaces them for its lifetime; make and destroy it while no Write runs.
class ScopedBackoff {
 public:
  ScopedBackoff(std::chrono::milliseconds first, std::chrono::milliseconds cap);
  ~ScopedBackoff();
  ScopedBackoff(const ScopedBackoff&) = delete;
  ScopedBackoff& operator=(const ScopedBackoff&) = delete;

 private:
  std::chrono::milliseconds previousFirst_;
  std::chrono::milliseconds previousCap_;
};

// `text` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD and cut
// to at most `limit` bytes at a character boundary.
std::string CleanText(std::string_view text, size_t limit);

}  // namespace internal

}  // namespace stelvar::store

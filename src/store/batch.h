#pragma once

// The batch of records a writer stores, and the steps of one transaction that stores it, in
// the order the writer (writer.h) runs them:
//   ReadPosition     the stored position of the batch's partition, unless the writer knows it
//   Fence            with fencing on: the position moves first, from the one expected
//   SkipStored       rows of records below the position stay out, and rows refused before a
//                    rollback
//   WriteRows        the rows, by table: arrays where the driver takes them, else row by row
//   WriteRejections  one rejectedEventTable row per rejected record
//   MovePosition     without fencing: the position written last, whatever it was
//   Commit
// then, once committed, CountCommitted and LogCommitted. A step that fails returns its error
// and leaves the rollback to the writer (the Tx's destructor). The steps read the batch and
// the statements they are given, and write only the batch's per-try state (skip marks, the
// refusals carried to a redo).
//
// One thread at a time, the writer's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/events/decode.h"
#include "src/events/event.h"
#include "src/sql/sql.h"
#include "src/store/collector.h"
#include "src/store/tables.h"

namespace stelvar::store {

// The metadata stored with every position.
inline constexpr std::string_view kPositionMetadata = "Next Offset to consume";

struct [[nodiscard]] StoredPosition {
  bool found = false;  // the table has a row for the topic and partition
  int64_t next = 0;    // the next offset to read
  Error err;
};

// Whether `err` is a fenced writer's: another writer moved the position of the batch's
// partition (Fence). Nothing of the batch was stored.
bool IsFenced(const Error& err);

// A topic's stored positions: the next offset to read, by partition.
struct [[nodiscard]] StoredPositions {
  std::map<int32_t, int64_t> next;
  Error err;
};

namespace internal {

// A row of a record, numbered in the record's insert order, that the server refused for its
// values.
struct Refusal {
  int64_t offset = 0;
  int index = 0;
  Error err;
};

// Copies of texts in blocks that never move, so that views of them stay valid until Clear.
class TextStore {
 public:
  std::string_view Keep(std::string_view text);
  // Forgets every text; keeps a few blocks for the next batch.
  void Clear();

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;  // of kBlock bytes each
  size_t current_ = 0;                           // the block being filled
  size_t used_ = 0;                              // of that block
  std::vector<std::unique_ptr<char[]>> large_;   // a text of over kBlock / 4 bytes each
};

// The records of one WriteBatch and the rows they make, dispatched once and written by every
// try.
struct Batch {
  struct Record {
    const events::Message* msg = nullptr;
    // What Holds compares besides the address: the record's place and sizes when decoded.
    int32_t partition = 0;
    int64_t offset = 0;
    size_t keySize = 0;
    size_t valueSize = 0;
    Dispatched dispatched;
  };
  struct Row {
    int record = 0;  // in `records`
    int index = 0;   // the row's number within its record
  };

  // Takes the records (kept by the caller for the batch's life), decodes and dispatches each
  // (an undeliverable one makes no rows) and numbers the rows.
  void Reset(std::span<const events::Message> msgs);
  // Whether Reset was last given these very records: the same objects, of the same offsets and
  // sizes. Reads nothing through the pointers kept, which may dangle when it is not.
  bool Holds(std::span<const events::Message> msgs) const;

  int64_t first() const { return records.front().msg->Offset; }
  int64_t last() const { return events::LastOffsetOf(*records.back().msg); }
  const std::string& topic() const { return records.front().msg->Topic; }
  int32_t partition() const { return records.front().msg->Partition; }
  int64_t offsetOf(const Row& row) const {
    return records[static_cast<size_t>(row.record)].msg->Offset;
  }

  std::vector<Record> records;
  // By table, row after row. A record is decoded into `decoded` and its rows' texts are copied
  // into `texts`: one decoded event (of every kind, and so large) at a time.
  TableValues values;
  events::DecodeResult decoded;
  TextStore texts;
  std::array<std::vector<Row>, kEventTables> rows;  // by table
  std::array<std::vector<uint8_t>, kEventTables>
      skip;  // by table, per row, for one try: 1 leaves it out
  // Rows that SQL Server refused in a try that it then rolled back whole: the redo leaves them
  // out and keeps their refusals.
  std::vector<Refusal> carried;
  // Rows (offset, number within the record) of a multi-row statement that SQL Server refused
  // and then rolled the transaction back: the redo executes them one by one, so that the
  // refused row is found.
  std::vector<std::pair<int64_t, int>> alone;
};

// The store's statements a try runs, and its dialect.
struct Statements {
  std::array<sql::Stmt*, kEventTables> inserts{};  // by EventTable
  sql::Stmt* positionSave = nullptr;               // the upsert
  sql::Stmt* positionUpdate = nullptr;             // fenced: from the expected position
  sql::Stmt* positionInsert = nullptr;             // fenced: a partition's first row
  sql::Stmt* rejectedInsert = nullptr;
  bool mssql = false;
};

// A row refused in one try.
struct RowRefusal {
  EventTable table;
  size_t row;  // in its table
  Error err;
};

// How a step ended.
struct [[nodiscard]] Step {
  Error err;              // the try failed: roll back, pause, try again
  bool retryNow = false;  // the server rolled back a refusal: redo at once without it
  bool fenced = false;    // another writer moved the position: give the batch up
};

// The stored positions of a topic among the rows of kPositionSelect.
StoredPositions PositionsIn(const sql::Rows& rows, std::string_view topic);
// The stored position of a topic partition among the rows of kPositionSelect.
StoredPosition PositionIn(const sql::Rows& rows, std::string_view topic, int32_t partition);
// Reads the stored position of the batch's topic partition in the transaction.
StoredPosition ReadPosition(sql::Tx& tx, const Batch& b);

// Moves the position to b.last() + 1 from `position` (-1: no row yet, so the first row is
// inserted). Fenced when another writer moved it or inserted the row first; the transaction
// then holds nothing of the batch.
Step Fence(sql::Tx& tx, const Statements& st, const Batch& b, int64_t position);

// Marks, for this try, the rows of records below `position` and the rows refused in an earlier
// try that the server rolled back; the latter are refused again.
void SkipStored(Batch& b, int64_t position, std::vector<RowRefusal>& refused);

// Writes every row not skipped, table by table; a row the server refuses for its values is
// left out and added to `refused`. When SQL Server rolled the transaction back on a refusal,
// the batch keeps what is known for the redo and the step says so (retryNow).
Step WriteRows(sql::Tx& tx, const Statements& st, Batch& b, std::vector<RowRefusal>& refused);

// The rejections of one try: the text of each record's (empty: not rejected) and the rows
// written.
struct [[nodiscard]] Rejections {
  Error err;
  std::vector<std::string> texts{};  // by record
  size_t rows = 0;
};
// Writes a rejectedEventTable row for each record at or above `position` that is undeliverable,
// makes no rows, or had rows refused. A rejection that the server refuses for its values is
// logged and left out.
Rejections WriteRejections(sql::Tx& tx, const Statements& st, const Batch& b, int64_t position,
                           const std::vector<RowRefusal>& refused);

// The upsert of the position to b.last() + 1.
Error MovePosition(sql::Tx& tx, const Statements& st, const Batch& b);

// After the commit: the metrics of the records newly stored (those at or above `position`,
// the position the transaction began from), then one line per refused row and per rejection.
void CountCommitted(const Batch& b, const Rejections& rejections, int64_t position, double seconds);
void LogCommitted(const Batch& b, const std::vector<RowRefusal>& refused,
                  const Rejections& rejections);

// `text` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD and cut
// to at most `limit` bytes at a character boundary.
std::string CleanText(std::string_view text, size_t limit);

}  // namespace internal
}  // namespace stelvar::store

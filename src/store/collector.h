#pragma once

// The event handler of the queue consumer: decodes one record and stores the first kind it
// carries (chunk, file, metadata, job run, in that order) through the reporting store.
//
// Runs on one thread at a time (the consumption thread, or in the group mode the worker the
// batch was handed to), one record at a time; keeps no state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/base/error.h"
#include "src/events/decode.h"
#include "src/events/event.h"
#include "src/log/log.h"
#include "src/store/db.h"

namespace stelvar::store {

// A file event with more chunk references than this is stored as a rejected record, not as
// rows: one record must not turn into an unbounded number of inserts.
// The decoder keeps one more reference than this, which is enough to tell.
inline constexpr size_t kMaxChunkReferences = events::kMaxChunkReferences;

// The error returned for a record that carries none of the four kinds.
inline constexpr std::string_view kUnknownEventType = "UnknownEventType";

// Stores the record exactly once, in its topic partition, through the process's transactional
// writer (writer.h): its rows by the rules below, a rejection when it has none or the server
// refuses one for its values, and the consumer's position, in one transaction. Returns an error
// only when the writer was stopped before the record was stored.
Error ProcessConsumed(const events::Message& msg);
// The same for records of one topic partition in offset order, stored together in one
// transaction.
Error ProcessConsumedBatch(std::span<const events::Message> msgs);

// Decodes msg.Value (key, topic and offset are not used) and inserts the first kind it carries
// through `store`. Returns no error when the chosen kind's row was stored: a failed insert of a
// file event's chunk reference is logged and not returned. A decode error is logged and the parts
// it left present are stored as usual. A failed insert is logged when it is the record's own
// fault (the server refused its values, or the store is not a database); a failure of the server
// or the connection is only returned, for the caller to retry and report.
Error ProcessConsumedTo(store::Store& store, const events::Message& msg);

// What ProcessConsumedTo did with a record.
struct [[nodiscard]] Handled {
  Error err;            // ProcessConsumedTo's result
  Error decodeErr;      // the decoder's error, if any
  bool noKind = false;  // the record carried none of the four kinds
  Error unstorable;     // the record is too large to store as rows (nothing was stored)
};
Handled HandleRecord(store::Store& store, const events::Message& msg);
// The same, keeping the decoded record in `decoded`: the text values handed to `store` are
// views into it, valid for as long as it is kept unchanged.
Handled HandleRecord(store::Store& store, const events::Message& msg,
                     events::DecodeResult& decoded);

// The partition and offset of a record as pairs of every line logged while the result lives on
// this thread: `offset="<offset>" partition="<partition>"` after the message.
log::ScopedFields RecordLogFields(int64_t offset, int32_t partition);

// The tables of the five inserts, in the order of the Store operations that fill them.
enum class EventTable { kChunk, kFileChunk, kFile, kMetadata, kJob };
inline constexpr int kEventTables = 5;
// Logs the line that HandleRecord logs when the server refuses a row of `table` for its values,
// for a caller that writes the rows later; `args` are the row's values as handed to the store.
void LogRefusedRow(EventTable table, std::span<const sql::Value> args, const Error& err);

}  // namespace stelvar::store

#pragma once

// Dispatch of decoded records: which rows a record makes, or why it makes none. The first kind a
// record carries (chunk, file, metadata, job run, in that order) is the one stored; its rows
// come from the table description (tables.h). Nothing here talks to the database: the writer
// (writer.h) stores the rows, and keeps the records that make none as rejected.
//
// Keeps no state; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "src/base/error.h"
#include "src/events/decode.h"
#include "src/events/event.h"
#include "src/log/log.h"
#include "src/store/tables.h"

namespace stelvar::store {

// A file event with more chunk references than this is stored as a rejected record, not as
// rows: one record must not turn into an unbounded number of inserts.
// The decoder keeps one more reference than this, which is enough to tell.
inline constexpr size_t kMaxChunkReferences = events::kMaxChunkReferences;

// The rejection text of a record that carries none of the four kinds.
inline constexpr std::string_view kUnknownEventType = "UnknownEventType";

// What a record makes: rows of one kind, or the reasons it makes none.
struct [[nodiscard]] Dispatched {
  std::optional<RecordKind> kind;  // the kind whose rows were made; none when no rows were
  Error decodeErr;                 // the decoder's error, if any (rows may still be made)
  bool noKind = false;             // the record carried none of the four kinds
  Error unstorable;                // the record is too large to store as rows
};

// The rows of the first kind that `decoded` carries, appended to `rows` by table (text values
// are views into `decoded`, valid while it is kept unchanged), or why there are none.
Dispatched Dispatch(const events::DecodeResult& decoded, TableValues& rows);

// Decodes msg.Value into `decoded`, dispatches it into `rows` and logs what the record is
// (its decode error, the kind stored, or why it makes no rows) with the record's partition and
// offset.
Dispatched HandleRecord(const events::Message& msg, events::DecodeResult& decoded,
                        TableValues& rows);

// The partition and offset of a record as pairs of every line logged while the result lives on
// this thread: `offset="<offset>" partition="<partition>"` after the message.
log::ScopedFields RecordLogFields(int64_t offset, int32_t partition);

}  // namespace stelvar::store

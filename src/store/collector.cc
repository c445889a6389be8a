/*
 * Turns one consumed message into table rows. The value is decoded, the first kind present is
 * chosen, and the table description appends that kind's rows to the caller's lists, one list per
 * table. HandleRecord then picks its log line from the same outcome it returns, so the log and the
 * caller agree on what became of the record.
 */
#include "src/store/collector.h"

#include <fmt/format.h>

#include <string>

#include "src/base/trace.h"
#include "src/events/print.h"

namespace stelvar::store {
namespace {

// The order of the checks decides: an event with both ChunkEvent and DbRunHistory set counts as
// kChunk, and its job part makes no rows.
std::optional<RecordKind> FirstKind(const events::Event& ev) {
  if (ev.ChunkEvent) return RecordKind::kChunk;
  if (ev.FileEvent) return RecordKind::kFile;
  if (ev.MetadataEvent) return RecordKind::kMetadata;
  if (ev.DbRunHistory) return RecordKind::kJob;
  return std::nullopt;
}

// The line of the kind a record is stored as.
void LogKind(const events::Event& ev, RecordKind kind) {
  // Each case dereferences its member unchecked, so the kind must come from FirstKind on this same
  // event.
  switch (kind) {
    case RecordKind::kChunk:
      log::Debugf("***Stelvar*** Chunk Event %+v", *ev.ChunkEvent);
      return;
    case RecordKind::kFile:
      log::Debugf("***Stelvar*** file Event %+v", *ev.FileEvent);
      return;
    case RecordKind::kMetadata:
      log::Debugf("***Stelvar*** Metadata Event  %+v", *ev.MetadataEvent);
      return;
    case RecordKind::kJob:
      log::Debugf("***Stelvar*** Job Event  %+v", *ev.DbRunHistory);
      return;
  }
}

}  // namespace

Dispatched Dispatch(const events::DecodeResult& decoded, TableValues& rows) {
  const events::Event& ev = decoded.event;
  Dispatched out;
  out.decodeErr = decoded.err;
  const std::optional<RecordKind> kind = FirstKind(ev);
  if (!kind) {
    out.noKind = true;
    return out;
  }
  // Checked before anything is appended, so a refused record leaves rows untouched. Exactly
  // kMaxChunkReferences references still pass.
  if (*kind == RecordKind::kFile && ev.FileEvent->ChunkIDs.size() > kMaxChunkReferences) {
    out.unstorable = base::Text(
        fmt::format("the file event {} names more than the {} chunk references a record may hold",
                    ev.FileEvent->FileID, kMaxChunkReferences));
    return out;
  }
  out.kind = kind;
  // The loop goes on after a match because one kind can feed several tables.
  for (const EventTableSpec& t : EventTables()) {
    if (t.kind == *kind) t.appendRows(ev, rows[static_cast<size_t>(t.id)]);
  }
  return out;
}

Dispatched HandleRecord(const events::Message& msg, events::DecodeResult& decoded,
                        TableValues& rows) {
  base::Span span("record handled");
  // Held in a named local so that the fields last until the return and cover every line logged
  // below.
  const log::ScopedFields fields = RecordLogFields(msg.Offset, msg.Partition);
  decoded = events::Decode(msg.Value);
  // A decode error does not end the work, since whatever was decoded may still carry a kind.
  if (decoded.err) log::Errorf("Error while unmarshalling event data: %s", decoded.err);
  const Dispatched out = Dispatch(decoded, rows);
  if (out.unstorable) {
    TableOf(EventTable::kFile).logRefused({}, out.unstorable);
  } else if (out.noKind) {
    log::Error("Stelvar: Couldn't unmarshall to any of the events.");
  } else {
    // The kind is set here: Dispatch leaves it empty only on the two outcomes handled above.
    LogKind(decoded.event, *out.kind);
  }
  return out;
}

log::ScopedFields RecordLogFields(int64_t offset, int32_t partition) {
  return log::ScopedFields(
      {{"partition", std::to_string(partition)}, {"offset", std::to_string(offset)}});
}

}  // namespace stelvar::store

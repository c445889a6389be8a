#include "src/store/collector.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "src/base/trace.h"
#include "src/events/decode.h"
#include "src/events/print.h"
#include "src/log/log.h"
#include "src/store/writer.h"

namespace stelvar::store {
namespace {

using sql::Value;

// Integers of up to 32 bits and flags travel as signed 64-bit values, unsigned 64-bit ones as
// such; a flag is 1 or 0.
Value Int(int64_t v) { return Value{v}; }
Value U32(uint32_t v) { return Value{static_cast<int64_t>(v)}; }
Value U64(uint64_t v) { return Value{v}; }
Value Flag(bool v) { return Value{int64_t{v ? 1 : 0}}; }
// A view: the decoded event outlives the insert.
Value Text(const std::string& v) { return Value{std::string_view(v)}; }

// The date-time as written, with its offset.
Value Time(const events::DateTime& t) {
  const events::CivilTime c = t.Local();
  return Value{sql::DateTime{c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second, c.Nanosecond,
                             t.OffsetSeconds()}};
}

// Whether a failed insert is the record's own fault, worth its error line here; other failures
// are the server's or the connection's, which the caller retries and reports once per pause.
bool OwnFault(const Error& err) {
  const auto* p = err.As<base::PlatformError>();
  if (p == nullptr || (p->library() != "mysql" && p->library() != "mssql")) return true;
  return sql::IsDataError(err);
}

Error Dispatch(store::Store& store, const events::Event& ev);

}  // namespace

Handled HandleRecord(store::Store& store, const events::Message& msg) {
  events::DecodeResult decoded;
  return HandleRecord(store, msg, decoded);
}

Handled HandleRecord(store::Store& store, const events::Message& msg,
                     events::DecodeResult& decoded) {
  base::Span span("record handled");
  const log::ScopedFields fields = RecordLogFields(msg.Offset, msg.Partition);
  decoded = events::Decode(msg.Value);
  if (decoded.err) log::Errorf("Error while unmarshalling event data: %s", decoded.err);
  const events::Event& ev = decoded.event;
  Handled out;
  out.decodeErr = decoded.err;
  out.noKind = !ev.ChunkEvent && !ev.FileEvent && !ev.MetadataEvent && !ev.DbRunHistory;
  if (!ev.ChunkEvent && ev.FileEvent && ev.FileEvent->ChunkIDs.size() > kMaxChunkReferences) {
    out.unstorable = base::Text(
        fmt::format("the file event {} names more than the {} chunk references a record may hold",
                    ev.FileEvent->FileID, kMaxChunkReferences));
    LogRefusedRow(EventTable::kFile, {}, out.unstorable);
    out.err = out.unstorable;
    return out;
  }
  out.err = Dispatch(store, ev);
  return out;
}

Error ProcessConsumedTo(store::Store& store, const events::Message& msg) {
  return HandleRecord(store, msg).err;
}

log::ScopedFields RecordLogFields(int64_t offset, int32_t partition) {
  return log::ScopedFields(
      {{"partition", std::to_string(partition)}, {"offset", std::to_string(offset)}});
}

void LogRefusedRow(EventTable table, std::span<const sql::Value> args, const Error& err) {
  switch (table) {
    case EventTable::kChunk:
      log::Errorf("Error while saving Chunk event : %s", err);
      return;
    case EventTable::kFileChunk: {
      const std::optional<std::string_view> fileId =
          args.empty() ? std::nullopt : sql::TextOf(args[0]);
      log::Errorf("Error while saving fileChunkInfo for file event %s : %s",
                  fileId.value_or(std::string_view()), err);
      return;
    }
    case EventTable::kFile:
      log::Errorf("Error while saving File event : %s", err);
      return;
    case EventTable::kMetadata:
      log::Errorf("Error while saving Metadata event : %s", err);
      return;
    case EventTable::kJob:
      log::Errorf("Error while saving Job event : %s", err);
      return;
  }
}

namespace {

Error Dispatch(store::Store& store, const events::Event& ev) {
  if (ev.ChunkEvent) {
    const events::ChunkEvent& c = *ev.ChunkEvent;
    log::Debugf("***Stelvar*** Chunk Event %+v", c);
    const std::array<Value, 9> values{Text(c.ChunkID), Text(c.ObjectID),   Text(c.TargetName),
                                      U32(c.TargetId), Text(c.BucketName), U64(c.Size),
                                      Int(c.Usecount), Text(c.Timestamp),  Flag(c.IsUpload)};
    if (Error err = store.SaveChunkEvent(values).err) {
      if (OwnFault(err)) LogRefusedRow(EventTable::kChunk, values, err);
      return err;
    }
    return {};
  }

  if (ev.FileEvent) {
    const events::FileEvent& f = *ev.FileEvent;
    log::Debugf("***Stelvar*** file Event %+v", f);
    for (const events::FileChunkInfo& ref : f.ChunkIDs) {
      const std::array<Value, 3> values{Text(f.FileID), Text(ref.ChunkID), Int(ref.Offset)};
      if (Error err = store.SaveFileChunkInfoEvent(values).err) {
        if (OwnFault(err)) LogRefusedRow(EventTable::kFileChunk, values, err);
      }
    }
    // In the column order of the INSERT text, which differs from the table's.
    const std::array<Value, 14> values{Text(f.FileID),     U64(f.JobID),       Text(f.JobStartTime),
                                       Text(f.JobEndTime), U32(f.TierID),      Text(f.AgentName),
                                       Text(f.VolName),    Text(f.TargetName), U32(f.TargetId),
                                       Text(f.BucketName), U64(f.Size),        Text(f.Time),
                                       Flag(f.IsUpload),   Flag(f.IsDelete)};
    if (Error err = store.SaveFileEvent(values).err) {
      if (OwnFault(err)) LogRefusedRow(EventTable::kFile, values, err);
      return err;
    }
    return {};
  }

  if (ev.MetadataEvent) {
    const events::MetadataEvent& m = *ev.MetadataEvent;
    log::Debugf("***Stelvar*** Metadata Event  %+v", m);
    const std::array<Value, 5> values{Text(m.FileID), Text(m.ParentID), Text(m.Name), U64(m.JobID),
                                      Flag(m.Isfile)};
    if (Error err = store.SaveMetadataEvent(values).err) {
      if (OwnFault(err)) LogRefusedRow(EventTable::kMetadata, values, err);
      return err;
    }
    return {};
  }

  if (ev.DbRunHistory) {
    const events::DbRunHistory& j = *ev.DbRunHistory;
    log::Debugf("***Stelvar*** Job Event  %+v", j);
    const std::array<Value, 11> values{U64(j.ID),
                                       U32(j.Instance),
                                       U32(j.ClTierID),
                                       Time(j.StartTime),
                                       Time(j.EndTime),
                                       Text(j.Status),
                                       Text(j.ErrorDetails),
                                       Text(j.TriggerSource),
                                       U64(j.FilesMigrated),
                                       U64(j.DataSize),
                                       Time(j.LastUpdateTime)};
    if (Error err = store.SaveJobEvent(values).err) {
      if (OwnFault(err)) LogRefusedRow(EventTable::kJob, values, err);
      return err;
    }
    return {};
  }

  log::Error("Stelvar: Couldn't unmarshall to any of the events.");
  return base::Const(std::string(kUnknownEventType));
}

}  // namespace

Error ProcessConsumed(const events::Message& msg) { return Writer().Write(msg); }

Error ProcessConsumedBatch(std::span<const events::Message> msgs) {
  return Writer().WriteBatch(msgs);
}

}  // namespace stelvar::store

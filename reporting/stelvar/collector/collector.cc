/*
 * Turns one queue record into rows of the reporting store. The message is decoded once, the
 * optional kinds are tested in a fixed order, and the first one present has its fields packed into
 * an array of sql values for the matching Save call. That branch then returns, so a record
 * carrying both a chunk and a file event stores only the chunk. Text values are views into the
 * decoded event, which therefore has to stay alive until the Save call is done.
 */
#include "reporting/stelvar/collector/collector.h"

#include <array>

#include "microservices/common/calmsg/decode.h"
#include "microservices/common/calmsg/print.h"
#include "shared/clog/clog.h"
#include "shared/trace/trace.h"

namespace stelvar::collector {
namespace {

using sql::Value;

// Integers of up to 32 bits and flags travel as signed 64-bit values, unsigned 64-bit ones as
// such; a flag is 1 or 0.
Value Int(int64_t v) { return Value{v}; }
// Widening from unsigned keeps large values positive: 4294967295 stays 4294967295 rather than
// becoming -1.
Value U32(uint32_t v) { return Value{static_cast<int64_t>(v)}; }
Value U64(uint64_t v) { return Value{v}; }
Value Flag(bool v) { return Value{int64_t{v ? 1 : 0}}; }
// A view: the decoded event outlives the insert.
Value Text(const std::string& v) { return Value{std::string_view(v)}; }

// The date-time as written, with its offset.
Value Time(const calmsg::DateTime& t) {
  const calmsg::CivilTime c = t.Local();
  return Value{sql::DateTime{c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second, c.Nanosecond,
                             t.OffsetSeconds()}};
}

}  // namespace

Error ProcessConsumedTo(db::Store& store, const calmsg::Message& msg) {
  trace::Span span("record handled");
  calmsg::DecodeResult decoded = calmsg::Decode(msg.Value);
  // No return here: when decoding leaves no kind present, the caller gets kUnknownEventType and
  // the decode error appears only in the log.
  if (decoded.err) clog::Errorf("Error while unmarshalling event data: %s", decoded.err);
  const calmsg::Event& ev = decoded.event;

  if (ev.ChunkEvent) {
    const calmsg::ChunkEvent& c = *ev.ChunkEvent;
    clog::Debugf("***Stelvar*** Chunk Event %+v", c);
    // Position alone ties a field to its column; each element is a Value, so two swapped fields
    // would still compile.
    const std::array<Value, 9> values{Text(c.ChunkID),   Text(c.ObjectID),   Text(c.TargetName),
                                      U32(c.TargetId),   Text(c.BucketName), U64(c.Size),
                                      Int(c.Usecount),   Text(c.Timestamp),  Flag(c.IsUpload)};
    if (Error err = store.SaveChunkEvent(values).err) {
      clog::Errorf("Error while saving Chunk event : %s", err);
      return err;
    }
    return {};
  }

  if (ev.FileEvent) {
    const calmsg::FileEvent& f = *ev.FileEvent;
    clog::Debugf("***Stelvar*** file Event %+v", f);
    // References go in before the file row: three chunks make three inserts and then the file's
    // own, and an empty list leaves just the file row. Rows already stored are not undone here if
    // a later insert fails.
    for (const calmsg::FileChunkInfo& ref : f.ChunkIDs) {
      const std::array<Value, 3> values{Text(f.FileID), Text(ref.ChunkID), Int(ref.Offset)};
      if (Error err = store.SaveFileChunkInfoEvent(values).err) {
        clog::Errorf("Error while saving fileChunkInfo for file event %s : %s", f.FileID, err);
      }
    }
    // In the column order of the INSERT text, which differs from the table's.
    const std::array<Value, 14> values{
        Text(f.FileID),     U64(f.JobID),       Text(f.JobStartTime), Text(f.JobEndTime),
        U32(f.TierID),      Text(f.AgentName),  Text(f.VolName),      Text(f.TargetName),
        U32(f.TargetId),    Text(f.BucketName), U64(f.Size),          Text(f.Time),
        Flag(f.IsUpload),   Flag(f.IsDelete)};
    if (Error err = store.SaveFileEvent(values).err) {
      clog::Errorf("Error while saving File event : %s", err);
      return err;
    }
    return {};
  }

  if (ev.MetadataEvent) {
    const calmsg::MetadataEvent& m = *ev.MetadataEvent;
    clog::Debugf("***Stelvar*** Metadata Event  %+v", m);
    const std::array<Value, 5> values{Text(m.FileID), Text(m.ParentID), Text(m.Name),
                                      U64(m.JobID), Flag(m.Isfile)};
    if (Error err = store.SaveMetadataEvent(values).err) {
      clog::Errorf("Error while saving Metadata event : %s", err);
      return err;
    }
    return {};
  }

  if (ev.DbRunHistory) {
    const calmsg::DbRunHistory& j = *ev.DbRunHistory;
    clog::Debugf("***Stelvar*** Job Event  %+v", j);
    // The three times here are Time values with an offset, whereas chunk and file events pass
    // theirs as text.
    const std::array<Value, 11> values{
        U64(j.ID),           U32(j.Instance),      U32(j.ClTierID),     Time(j.StartTime),
        Time(j.EndTime),     Text(j.Status),       Text(j.ErrorDetails), Text(j.TriggerSource),
        U64(j.FilesMigrated), U64(j.DataSize),     Time(j.LastUpdateTime)};
    if (Error err = store.SaveJobEvent(values).err) {
      clog::Errorf("Error while saving Job event : %s", err);
      return err;
    }
    return {};
  }

  clog::Error("Stelvar: Couldn't unmarshall to any of the events.");
  return ctserr::Const(std::string(kUnknownEventType));
}

Error ProcessConsumed(const calmsg::Message& msg) { return ProcessConsumedTo(db::Instance(), msg); }

}  // namespace stelvar::collector

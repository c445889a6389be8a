#pragma once

// The event records that the product's services publish on the "ReportingEvents" topic, and
// the queue record that carries them. Plain values: no behaviour, default-constructed fields
// are the zero values a record without the key leaves behind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/events/datetime.h"

namespace stelvar::events {

using RunIDT = std::uint64_t;     // identifier of a job run
using TierIDT = std::uint32_t;    // identifier of a tier
using PolicyIDT = std::uint32_t;  // identifier of a policy

// One queue record as the consumer hands it to a handler.
// The error a record handler returns when it was stopped before the record was handled; the
// consumer leaves such a record unmarked without an error line.
inline constexpr base::ErrorKind kHandlerStopped{
    "the handler was stopped before the record was stored"};

struct Message {
  std::string Key;    // bytes
  std::string Value;  // bytes: one JSON event record
  std::string Topic;
  std::int64_t Offset = 0;
  std::int32_t Partition = 0;
  // Set for what the Kafka client could not deliver (a record or a compressed batch that fails
  // to decompress, exceeds a size limit or is corrupt): the client's error. Key and Value are
  // empty then, and the message stands for offsets Offset to LastOffset.
  std::string Undeliverable{};
  std::int64_t LastOffset = -1;

  friend bool operator==(const Message&, const Message&) = default;
};

// The last offset a message stands for: its own, or the end of an undeliverable batch.
inline std::int64_t LastOffsetOf(const Message& m) {
  return m.LastOffset > m.Offset ? m.LastOffset : m.Offset;
}

// An event about a chunk of an object in a bucket of a storage target.
struct ChunkEvent {
  std::string ChunkID;         // "chunkid"
  std::string ObjectID;        // "objectid"
  std::uint32_t TargetId = 0;  // "targetid"
  std::string TargetName;      // "targetname"
  std::string BucketName;      // "bucketname"
  std::uint64_t Size = 0;      // "size"
  std::int64_t Usecount = 0;   // "usecount"
  bool IsUpload = false;       // "isupload"
  std::string Timestamp;       // "timestamp", kept as written

  friend bool operator==(const ChunkEvent&, const ChunkEvent&) = default;
};

// One element of a file event's "chunkids".
struct FileChunkInfo {
  std::string ChunkID;      // "chunkid"
  std::int64_t Offset = 0;  // "offset"

  friend bool operator==(const FileChunkInfo&, const FileChunkInfo&) = default;
};

// An event about a file of a volume handled by a job, with the chunks that make it up.
struct FileEvent {
  std::string FileID;                   // "file_id"
  std::vector<FileChunkInfo> ChunkIDs;  // "chunkids"
  std::uint32_t TierID = 0;             // "tier_id"
  std::uint32_t TargetId = 0;           // "target_id"
  std::string AgentName;                // "agentname"
  std::string VolName;                  // "vol_name"
  std::string TargetName;               // "target_name"
  std::string BucketName;               // "bucket_name"
  std::uint64_t Size = 0;               // "file_size"
  std::uint64_t JobID = 0;              // "file_job_id"
  std::string JobStartTime;             // "jobstarttime", kept as written
  std::string JobEndTime;               // "jobendtime", kept as written
  bool IsUpload = false;                // "is_upload"
  bool IsDelete = false;                // "is_delete"
  std::string Time;                     // "time_stamp", kept as written

  friend bool operator==(const FileEvent&, const FileEvent&) = default;
};

// A file-system entry under its parent, seen by a job.
struct MetadataEvent {
  std::string FileID;       // "fileid"
  std::string ParentID;     // "parentid"
  std::string Name;         // "name"
  std::uint64_t JobID = 0;  // "meta_job_id"
  bool Isfile = false;      // "isfile"

  friend bool operator==(const MetadataEvent&, const MetadataEvent&) = default;
};

// One run of a tiering job. Its keys are the field names.
struct DbRunHistory {
  RunIDT ID = 0;
  std::uint32_t Instance = 0;
  TierIDT ClTierID = 0;
  DateTime StartTime;
  DateTime EndTime;
  std::string Status;
  std::string ErrorDetails;
  std::string TriggerSource;
  std::string StopSource;
  std::uint64_t FilesMigrated = 0;
  std::uint64_t DataSize = 0;
  std::uint64_t FilesDeleted = 0;
  std::uint64_t DataSizeDeleted = 0;
  DateTime LastUpdateTime;
  std::uint64_t EstimatedSpace = 0;
  std::uint8_t EstimateForRecall = 0;
  PolicyIDT PolicyID = 0;

  friend bool operator==(const DbRunHistory&, const DbRunHistory&) = default;
};

// The envelope of one record: each kind is present as soon as the record holds one of its keys.
struct Event {
  std::optional<events::ChunkEvent> ChunkEvent;
  std::optional<events::FileEvent> FileEvent;
  std::optional<events::MetadataEvent> MetadataEvent;
  std::optional<events::DbRunHistory> DbRunHistory;

  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace stelvar::events

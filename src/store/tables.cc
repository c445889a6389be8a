/*
 * Describes the tables that events are stored in: the create text for each SQL dialect, the
 * columns of the insert, the function that turns an event into rows, and the log lines for
 * failures. EventTables() ties these together, one entry a table. A row function appends plain
 * values to a flat list, row after row, and the values bind to the insert's columns by position
 * alone. A change to a column therefore touches both create texts, the entry's column list and the
 * row function together. Text values point into the event, which has to stay alive until they have
 * been used.
 */
#include "src/store/tables.h"

#include "src/log/log.h"

namespace stelvar::store {
namespace {

// Schema texts, executed exactly as written.
constexpr std::string_view kMySQLChunkEventTable =
    "CREATE TABLE IF NOT EXISTS chunkEventTable (chunkid varchar(36) NOT NULL, objectid "
    "varchar(36) NOT NULL, targetname varchar(50) NOT NULL, target int(11) NOT NULL, bucket "
    "varchar(64) NOT NULL, size int(10) unsigned DEFAULT NULL, usecount int(10) unsigned "
    "DEFAULT NULL, timestamp varchar(36) NOT NULL, isupload TINYINT NOT NULL)";
// T-SQL has no CREATE TABLE IF NOT EXISTS, so the sysobjects lookup (xtype 'U' is a user table)
// makes a second start harmless. The size columns differ in range from MySQL's: int is signed
// here, so 3000000000 fits the unsigned MySQL column but not this one, whose largest value is
// 2147483647. The nvarchar columns hold Unicode text whatever the collation.
constexpr std::string_view kMSSQLChunkEventTable =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='chunkEventTable' AND xtype='U') "
    "BEGIN CREATE TABLE chunkEventTable (chunkid varchar(36) NOT NULL, objectid varchar(36) "
    "NOT NULL, targetname nvarchar(50) NOT NULL, target int NOT NULL, bucket nvarchar(64) "
    "NOT NULL, size int DEFAULT NULL, usecount int DEFAULT NULL, timestamp varchar(36) NOT "
    "NULL, isupload TINYINT NOT NULL) END";
// Creates the table with the renamed column. A table that already exists is left as it is, even
// with the old column name, which is why a separate alter text follows.
constexpr std::string_view kMySQLFileChunkInfoTable =
    "CREATE TABLE IF NOT EXISTS fileChunkInfoTable (fileid varchar(36) NOT NULL, chunkid "
    "varchar(36) NOT NULL, chunkoffset int(11) NOT NULL)";
constexpr std::string_view kMSSQLFileChunkInfoTable =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='fileChunkInfoTable' AND xtype='U') "
    "BEGIN CREATE TABLE fileChunkInfoTable (fileid varchar(36) NOT NULL, chunkid varchar(36) "
    "NOT NULL, chunkoffset int NOT NULL) END";
// This has no condition of its own: once the column is called chunkoffset there is no `offset` to
// change and the server answers with an error. CHANGE restates the column's definition, so the
// type given here is the one it has afterwards.
constexpr std::string_view kMySQLAlterFileChunkOffset =
    "ALTER TABLE fileChunkInfoTable CHANGE `offset` `chunkoffset` int(11)";
// Only where the old column is there: a failed sp_rename leaves a Babelfish session acting as
// the login's own role rather than the database's dbo, and the tables it creates afterwards are
// then owned by that role, which the later sessions (as dbo) may not read.
constexpr std::string_view kMSSQLAlterFileChunkOffset =
    "IF COL_LENGTH('dbo.fileChunkInfoTable', 'offset') IS NOT NULL exec sp_rename @objname = "
    "'dbo.fileChunkInfoTable.offset', @newname = 'chunkoffset', @objtype = 'COLUMN'";
// The job's start and end are varchar here because a file event carries them as text, and they are
// stored as sent. The size is a signed bigint, so 9007199254740993 is kept exactly.
constexpr std::string_view kMySQLFileEventTable =
    "CREATE TABLE IF NOT EXISTS fileEventTable (fileid varchar(36) NOT NULL, tierid int(11) "
    "NOT NULL, agentname varchar(50) NOT NULL, volname varchar(16) NOT NULL, targetname "
    "varchar(50) NOT NULL, target int(11) NOT NULL, bucket varchar(64) NOT NULL, size bigint "
    "DEFAULT NULL, jobid int(11) NOT NULL, jobstarttime varchar(50), jobendtime varchar(50), "
    "isupload TINYINT NOT NULL, isdelete TINYINT NOT NULL, timestamp varchar(36) NOT NULL)";
constexpr std::string_view kMSSQLFileEventTable =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='fileEventTable' AND xtype='U') "
    "BEGIN CREATE TABLE fileEventTable (fileid varchar(36) NOT NULL, tierid int NOT NULL, "
    "agentname nvarchar(50) NOT NULL, volname nvarchar(16) NOT NULL, targetname nvarchar(50) "
    "NOT NULL, target int NOT NULL, bucket nvarchar(64) NOT NULL, size bigint DEFAULT NULL, "
    "jobid int NOT NULL, jobstarttime varchar(50), jobendtime varchar(50), isupload TINYINT "
    "NOT NULL, isdelete TINYINT NOT NULL, timestamp varchar(36) NOT NULL) END";
constexpr std::string_view kMySQLMetadataEventTable =
    "CREATE TABLE IF NOT EXISTS metadataEventTable (fileid varchar(36) NOT NULL, parentid "
    "varchar(36) NOT NULL, name varchar(255) NOT NULL, jobid int NOT NULL, isfile tinyint(1) "
    "NOT NULL)";
constexpr std::string_view kMSSQLMetadataEventTable =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='metadataEventTable' AND xtype='U') "
    "BEGIN CREATE TABLE metadataEventTable (fileid varchar(36) NOT NULL, parentid "
    "varchar(36) NOT NULL, name nvarchar(255) NOT NULL, jobid int NOT NULL, isfile tinyint "
    "NOT NULL) END";
// The jobid and instance columns are text although JobRows sends numbers; the server converts
// them, so ID 5 is found as jobid = '5'.
constexpr std::string_view kMySQLJobEventTable =
    "CREATE TABLE IF NOT EXISTS jobEventTable (jobid varchar(36) NOT NULL, instance "
    "varchar(36) NOT NULL, cltierid int NOT NULL, starttime varchar(50) NOT NULL, endtime "
    "varchar(50) NOT NULL, status varchar(36) NOT NULL, errordetails varchar(255), "
    "triggersrc varchar(36), filesmigrated bigint NOT NULL, datasize bigint NOT NULL, "
    "lastupdatetime varchar(50) NOT NULL)";
constexpr std::string_view kMSSQLJobEventTable =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='jobEventTable' AND xtype='U') BEGIN "
    "CREATE TABLE jobEventTable (jobid varchar(36) NOT NULL, instance varchar(36) NOT NULL, "
    "cltierid int NOT NULL, starttime varchar(50) NOT NULL, endtime varchar(50) NOT NULL, "
    "status varchar(36) NOT NULL, errordetails nvarchar(255), triggersrc varchar(36), "
    "filesmigrated bigint NOT NULL, datasize bigint NOT NULL, lastupdatetime varchar(50) NOT "
    "NULL)END";

using sql::Value;

// Integers of up to 32 bits and flags travel as signed 64-bit values, unsigned 64-bit ones as
// such; a flag is 1 or 0.
Value Int(int64_t v) { return Value{v}; }
// Widening keeps the value positive: 4294967295 stays 4294967295, where a signed 32-bit integer
// would make it -1.
Value U32(uint32_t v) { return Value{static_cast<int64_t>(v)}; }
// Not cast to int64_t, because a value above 9223372036854775807 would turn negative.
Value U64(uint64_t v) { return Value{v}; }
Value Flag(bool v) { return Value{int64_t{v ? 1 : 0}}; }
// A view: the decoded event outlives the rows.
Value Text(const std::string& v) { return Value{std::string_view(v)}; }

// The date-time as written, with its offset.
Value Time(const events::DateTime& t) {
  // The calendar fields are local to the event's offset, so the offset has to travel with them.
  // 08:00:00.25 at -05:00 is the instant 13:00:00.25 UTC; without the offset it would pass for
  // 08:00:00.25.
  const events::CivilTime c = t.Local();
  return Value{sql::DateTime{c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second, c.Nanosecond,
                             t.OffsetSeconds()}};
}

// The rows of each table, in the column order of its insert.
void ChunkRows(const events::Event& ev, std::vector<Value>& out) {
  // The event must hold a ChunkEvent: it is dereferenced unchecked, as its counterpart is in each
  // row function below. The caller has to match the function to the kind of event.
  const events::ChunkEvent& c = *ev.ChunkEvent;
  // Size is sent at its full 64 bits though the column is narrower, so a value such as
  // 9007199254740993 reaches the server and is refused there rather than being cut short here.
  out.insert(out.end(), {Text(c.ChunkID), Text(c.ObjectID), Text(c.TargetName), U32(c.TargetId),
                         Text(c.BucketName), U64(c.Size), Int(c.Usecount), Text(c.Timestamp),
                         Flag(c.IsUpload)});
}
// Appends one row for each chunk reference, so the number of rows varies: four references give 12
// values, and a file event without references gives none.
void FileChunkRows(const events::Event& ev, std::vector<Value>& out) {
  const events::FileEvent& f = *ev.FileEvent;
  for (const events::FileChunkInfo& ref : f.ChunkIDs) {
    // The file's ID comes first in each row; the save-error logger of this table reads it from
    // there.
    out.insert(out.end(), {Text(f.FileID), Text(ref.ChunkID), Int(ref.Offset)});
  }
}
// The insert's column order differs from the table's.
void FileRows(const events::Event& ev, std::vector<Value>& out) {
  const events::FileEvent& f = *ev.FileEvent;
  // Follows the column list of the kFile entry, where jobid is second, not the create text, where
  // it is ninth. Neighbours of the same type, such as JobStartTime and JobEndTime, would be stored
  // the wrong way round without an error if they were swapped.
  out.insert(out.end(),
             {Text(f.FileID), U64(f.JobID), Text(f.JobStartTime), Text(f.JobEndTime), U32(f.TierID),
              Text(f.AgentName), Text(f.VolName), Text(f.TargetName), U32(f.TargetId),
              Text(f.BucketName), U64(f.Size), Text(f.Time), Flag(f.IsUpload), Flag(f.IsDelete)});
}
void MetadataRows(const events::Event& ev, std::vector<Value>& out) {
  const events::MetadataEvent& m = *ev.MetadataEvent;
  out.insert(out.end(),
             {Text(m.FileID), Text(m.ParentID), Text(m.Name), U64(m.JobID), Flag(m.Isfile)});
}
void JobRows(const events::Event& ev, std::vector<Value>& out) {
  const events::DbRunHistory& j = *ev.DbRunHistory;
  // Unlike a file event's times, these are date-time values with an offset, not text, though their
  // columns are varchar too.
  out.insert(out.end(),
             {U64(j.ID), U32(j.Instance), U32(j.ClTierID), Time(j.StartTime), Time(j.EndTime),
              Text(j.Status), Text(j.ErrorDetails), Text(j.TriggerSource), U64(j.FilesMigrated),
              U64(j.DataSize), Time(j.LastUpdateTime)});
}

}  // namespace

// Returns the one shared list, built on the first call and kept until the program ends, so
// references into it stay valid. C++ makes that first construction safe when several threads call
// at once. The kFile record kind appears in two entries, because one file event feeds both
// fileChunkInfoTable and fileEventTable.
const std::array<EventTableSpec, kEventTables>& EventTables() {
  using T = EventTable;
  using K = RecordKind;
  using Row = std::span<const Value>;
  // The initialisers are positional: table, record kind, insert name and columns, MySQL and T-SQL
  // create texts, MySQL and T-SQL alter texts, two labels, row function, then the loggers for a
  // failed create and a failed save. Only fileChunkInfoTable has alter texts; the others leave
  // both empty.
  static const std::array<EventTableSpec, kEventTables> tables{{
      {T::kChunk,
       K::kChunk,
       {"chunkEventTable",
        {"chunkid", "objectid", "targetname", "target", "bucket", "size", "usecount", "timestamp",
         "isupload"}},
       kMySQLChunkEventTable,
       kMSSQLChunkEventTable,
       {},
       {},
       "Chunk Event Info",
       "insert chunk",
       ChunkRows,
       [](const Error& err, std::string_view) {
         log::Errorf("Error creating Chunk Event Info Table. %v\n", err);
       },
       [](Row, const Error& err) { log::Errorf("Error while saving Chunk event : %s", err); }},
      {T::kFileChunk,
       K::kFile,
       {"fileChunkInfoTable", {"fileid", "chunkid", "chunkoffset"}},
       kMySQLFileChunkInfoTable,
       kMSSQLFileChunkInfoTable,
       kMySQLAlterFileChunkOffset,
       kMSSQLAlterFileChunkOffset,
       "File Chunk Event Info",
       "insert file chunk",
       FileChunkRows,
       [](const Error& err, std::string_view) {
         log::Errorf("Error creating File Chunk Event Info Table. %v\n", err);
       },
       [](Row row, const Error& err) {
         // The row can be empty, so its size is checked before row[0] is read. Otherwise the first
         // value is the file ID that FileChunkRows put there.
         const std::optional<std::string_view> fileId =
             row.empty() ? std::nullopt : sql::TextOf(row[0]);
         // Without a file ID the message is still logged, with nothing in the ID's place, so the
         // error itself is not lost.
         log::Errorf("Error while saving fileChunkInfo for file event %s : %s",
                     fileId.value_or(std::string_view()), err);
       }},
      {T::kFile,
       K::kFile,
       {"fileEventTable",
        {"fileid", "jobid", "jobstarttime", "jobendtime", "tierid", "agentname", "volname",
         "targetname", "target", "bucket", "size", "timestamp", "isupload", "isdelete"}},
       kMySQLFileEventTable,
       kMSSQLFileEventTable,
       {},
       {},
       "File Event Info",
       "insert file",
       FileRows,
       [](const Error& err, std::string_view) {
         log::Errorf("Error creating File Event Info Table. %v\n", err);
       },
       [](Row, const Error& err) { log::Errorf("Error while saving File event : %s", err); }},
      {T::kMetadata,
       K::kMetadata,
       {"metadataEventTable", {"fileid", "parentid", "name", "jobid", "isfile"}},
       kMySQLMetadataEventTable,
       kMSSQLMetadataEventTable,
       {},
       {},
       "Metadata Event Info",
       "insert metadata",
       MetadataRows,
       [](const Error& err, std::string_view) {
         log::Errorf("Error creating Metadata Event Info Table. %v\n", err);
       },
       [](Row, const Error& err) { log::Errorf("Error while saving Metadata event : %s", err); }},
      {T::kJob,
       K::kJob,
       {"jobEventTable",
        {"jobid", "instance", "cltierid", "starttime", "endtime", "status", "errordetails",
         "triggersrc", "filesmigrated", "datasize", "lastupdatetime"}},
       kMySQLJobEventTable,
       kMSSQLJobEventTable,
       {},
       {},
       "Job Event Info",
       "insert job",
       JobRows,
       [](const Error& err, std::string_view text) {
         // The one create logger that uses its second argument, printing it on a new line after
         // the error.
         log::Errorf("Error creating Job Event Info Table. %v\n %v", err, text);
       },
       [](Row, const Error& err) { log::Errorf("Error while saving Job event : %s", err); }},
  }};
  return tables;
}

}  // namespace stelvar::store

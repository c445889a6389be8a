#pragma once

// The five event tables, described once: name, columns and insert, the schema texts of both
// dialects, how a decoded record's fields become rows, and the lines logged about them. The
// schema (db.h), dispatch (collector.h), the writer's batches (writer.h) and the metrics all
// read this description; none of them lists the tables again.
//
// Everything here is constant; any thread may read it.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/trace.h"
#include "src/events/event.h"
#include "src/sql/sql.h"
#include "src/sql/value.h"

namespace stelvar::store {

// The event tables, in the order their rows are numbered within a record and written in a
// transaction (a file event's chunk references before the file row).
enum class EventTable { kChunk, kFileChunk, kFile, kMetadata, kJob };
inline constexpr size_t kEventTables = 5;

// The kinds of record, in the order dispatch picks the first one present (and the order of
// metrics::kRecordKinds).
enum class RecordKind { kChunk, kFile, kMetadata, kJob };

struct EventTableSpec {
  EventTable id;
  RecordKind kind;     // the kind of record whose rows go here
  sql::Insert insert;  // the table's name and the insert's columns, in binding order
  // CREATE texts, run as written; and an upgrade of an older schema run after the create,
  // whose failure is expected on every start but the first after the upgrade (empty: none).
  std::string_view mysqlCreate;
  std::string_view mssqlCreate;
  std::string_view mysqlUpgrade;
  std::string_view mssqlUpgrade;
  // In the statement's failure line: "Error creating <label> insert statement. ...".
  std::string_view label;
  base::SpanName span;  // the trace span of the table's inserts in a transaction

  // Appends to `out` the rows, row after row, that the record's part of `kind` makes in this
  // table. Text values are views into `ev`: keep it unchanged while the rows are used.
  void (*appendRows)(const events::Event& ev, std::vector<sql::Value>& out);
  // Logs the failure of the table's CREATE text `text`.
  void (*logCreateFailed)(const Error& err, std::string_view text);
  // Logs the server's refusal of one of the table's rows (`row` may be empty when there is none,
  // a record too large to make rows).
  void (*logRefused)(std::span<const sql::Value> row, const Error& err);

  std::string_view create(bool mssql) const { return mssql ? mssqlCreate : mysqlCreate; }
  std::string_view upgrade(bool mssql) const { return mssql ? mssqlUpgrade : mysqlUpgrade; }
  size_t columns() const { return insert.columns.size(); }
};

// The five tables, in EventTable order.
const std::array<EventTableSpec, kEventTables>& EventTables();
inline const EventTableSpec& TableOf(EventTable t) { return EventTables()[static_cast<size_t>(t)]; }

// The values of rows by table (EventTable order), row after row in the column order of the
// table's insert.
using TableValues = std::array<std::vector<sql::Value>, kEventTables>;

}  // namespace stelvar::store

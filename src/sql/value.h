#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/base/error.h"

namespace stelvar::sql {

// A civil date and time as it was written, with the offset it was written with. The instant
// it names is the civil time minus the offset. The zero value is the zero time
// (0001-01-01 00:00:00 UTC).
struct DateTime {
  int year = 1;
  int month = 1;           // 1..12
  int day = 1;             // 1..31
  int hour = 0;            // 0..23
  int minute = 0;          // 0..59
  int second = 0;          // 0..59
  int nanos = 0;           // 0..999999999
  int offset_seconds = 0;  // east of UTC

  // The same instant at offset zero.
  DateTime UTC() const;
  // Whether this is the instant 0001-01-01 00:00:00 UTC (at any offset).
  bool IsZero() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Raw bytes for a binary column, bound as they are: any byte values, NULs and invalid UTF-8
// included. A view: the caller keeps the bytes alive until the execution returns.
struct Bytes {
  std::string_view data;

  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// NULL for a date-time-with-offset column. SQL Server's driver binds it with the date-time type,
// as a server may refuse a NULL of another type there (Babelfish refuses a character NULL for a
// datetimeoffset column); MySQL's binds it as any NULL.
struct NullDateTime {
  friend bool operator==(const NullDateTime&, const NullDateTime&) = default;
};

// One value bound to a statement placeholder. The alternative held is the value's kind;
// drivers bind each kind in their own way (see mysql.h and mssql.h). Text comes owned or as a
// view whose characters the caller keeps alive until the execution returns; both are the same
// kind to the drivers.
using Value = std::variant<std::monostate,    // NULL
                           std::string,       // text (UTF-8)
                           int64_t,           // signed 64-bit
                           uint64_t,          // unsigned 64-bit
                           DateTime,          // date-time with offset
                           std::string_view,  // text (UTF-8), not owned
                           Bytes,             // binary, not owned
                           NullDateTime>;     // NULL of a date-time

// Whether the value is a NULL (of any kind).
inline bool IsNull(const Value& v) {
  return std::holds_alternative<std::monostate>(v) || std::holds_alternative<NullDateTime>(v);
}

// The text of a text value (owned or viewed); nothing for the other kinds.
inline std::optional<std::string_view> TextOf(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return std::string_view(*s);
  if (const auto* s = std::get_if<std::string_view>(&v)) return *s;
  return std::nullopt;
}

// The text a MySQL column receives for a date-time: in UTC; the date alone when the time of
// day is zero; else "YYYY-MM-DD hh:mm:ss" and, for a non-zero fraction, "." and the nine
// fraction digits without trailing zeros; the zero time as "0000-00-00". A year outside
// 1..9999 (after the conversion to UTC) is an error.
struct DateTimeText {
  std::string text;
  Error err;
};
DateTimeText MySQLDateTimeText(const DateTime& t);

}  // namespace stelvar::sql

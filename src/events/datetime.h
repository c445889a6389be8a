#pragma once

// The date-time value of the job records: an instant with nanoseconds that keeps the UTC offset
// it was written with, so that it prints and stores the way the writer wrote it.

#include <cstdint>
#include <string>
#include <string_view>

namespace stelvar::events {

// A calendar date and time of day, as read on a clock at some UTC offset.
struct CivilTime {
  int Year = 1;  // 0..9999 for parsed values
  int Month = 1;
  int Day = 1;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  std::int32_t Nanosecond = 0;

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

class DateTime {
 public:
  // The zero time: year 1, January 1, 00:00:00 UTC.
  DateTime() = default;

  // An instant given as seconds since 1970-01-01T00:00:00Z and nanoseconds (0..999999999),
  // shown at `offset_seconds` east of UTC; `utc` marks a time written with "Z" (zone name UTC),
  // which needs offset 0.
  static DateTime FromUnix(std::int64_t unix_seconds, std::int32_t nanos,
                           std::int32_t offset_seconds, bool utc);

  // Seconds since 1970-01-01T00:00:00Z (negative before), and the nanoseconds within it.
  std::int64_t UnixSeconds() const { return unix_; }
  std::int32_t Nanos() const { return nanos_; }
  // The written offset, seconds east of UTC.
  std::int32_t OffsetSeconds() const { return offset_; }
  // True for the zone "Z" and for the zero time; a written "+00:00" is a numeric zone instead.
  bool IsUTC() const { return utc_; }
  // True for the instant of the zero time, whatever offset it is shown at.
  bool IsZero() const { return unix_ == kZeroUnix && nanos_ == 0; }

  // The date and time of day as written (at the kept offset), and the same instant in UTC.
  CivilTime Local() const;
  CivilTime UTC() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;

  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  std::int64_t unix_ = kZeroUnix;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
  bool utc_ = true;
};

// Parses an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of a second after
// a period (digits beyond nanoseconds are dropped), then "Z" or "+hh:mm" / "-hh:mm". Strict: the
// letters must be capitals, every field has its fixed width, and each is checked against its
// range (the day against the month's length in that year; no leap second). On failure returns
// false, leaves *out alone and puts the reason into *why when given.
bool ParseRFC3339(std::string_view text, DateTime* out, std::string* why = nullptr);

}  // namespace stelvar::events

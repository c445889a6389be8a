/*
 * Turns RFC 3339 text into an instant, and an instant back into calendar fields. ParseRFC3339
 * checks the fixed-width part, the fraction and the zone in that order, then counts the days to
 * the date, subtracts the zone offset and hands the UTC seconds to FromUnix. Local and UTC go the
 * other way through CivilFromSeconds, the former after adding the kept offset back, so a parsed
 * time reads as written.
 */
#include "src/events/datetime.h"

namespace stelvar::events {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms,
// valid for any year representable here, negative ones included).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years run from March here, so January and February count to the year before and a leap day
  // comes last. 1970-01-01 becomes year 1969, day 306: era 4 and doe 135080 give 584388 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: -1 (January
  // of year 0) lands in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next calendar year; day 306 gives mp 10, hence January 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (m <= 2));
  *month = m;
  *day = d;
}

CivilTime CivilFromSeconds(std::int64_t seconds, std::int32_t nanos) {
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // The remainder takes the sign of the dividend: -1 second gives day 0, remainder -1, corrected
  // to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilTime c;
  CivilFromDays(days, &c.Year, &c.Month, &c.Day);
  c.Hour = static_cast<int>(rem / 3600);
  c.Minute = static_cast<int>(rem / 60 % 60);
  c.Second = static_cast<int>(rem % 60);
  c.Nanosecond = nanos;
  return c;
}

bool IsLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The fixed-width decimal field at text[pos, pos+width), or -1 when a byte is not a digit.
int Field(std::string_view text, size_t pos, size_t width) {
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (!IsDigit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

bool Fail(std::string* why, const char* reason) {
  if (why) *why = reason;
  return false;
}

}  // namespace

DateTime DateTime::FromUnix(std::int64_t unix_seconds, std::int32_t nanos,
                            std::int32_t offset_seconds, bool utc) {
  DateTime t;
  t.unix_ = unix_seconds;
  t.nanos_ = nanos;
  t.offset_ = utc ? 0 : offset_seconds;
  t.utc_ = utc;
  return t;
}

CivilTime DateTime::Local() const { return CivilFromSeconds(unix_ + offset_, nanos_); }
CivilTime DateTime::UTC() const { return CivilFromSeconds(unix_, nanos_); }

bool ParseRFC3339(std::string_view s, DateTime* out, std::string* why) {
  // 2006-01-02T15:04:05 is 19 bytes; the shortest zone ("Z") makes 20.
  if (s.size() < 20) return Fail(why, "too short");
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return Fail(why, "expected the form YYYY-MM-DDTHH:MM:SS");
  }
  const int year = Field(s, 0, 4), month = Field(s, 5, 2), day = Field(s, 8, 2);
  const int hour = Field(s, 11, 2), minute = Field(s, 14, 2), second = Field(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return Fail(why, "expected digits in the date and time");
  }
  // Must come before the day check, since DaysIn indexes its table with the month.
  if (month < 1 || month > 12) return Fail(why, "month out of range");
  if (day < 1 || day > DaysIn(month, year)) return Fail(why, "day out of range");
  if (hour > 23) return Fail(why, "hour out of range");
  if (minute > 59) return Fail(why, "minute out of range");
  if (second > 59) return Fail(why, "second out of range");

  size_t pos = 19;
  std::int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int kept = 0;
    while (pos < s.size() && IsDigit(s[pos])) {
      // Digits past the ninth are consumed but not stored, which also keeps nanos within 32 bits.
      if (kept < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return Fail(why, "expected digits after the period");
    // Scales a short fraction: .25 leaves 25 with two kept, and seven more steps make 250000000.
    for (; kept < 9; ++kept) nanos *= 10;
  }

  if (pos >= s.size()) return Fail(why, "missing zone");
  bool utc = false;
  int offset = 0;
  if (s[pos] == 'Z') {
    utc = true;
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    // The exact length keeps the reads below inside the text and leaves nothing after the zone.
    if (s.size() - pos != 6 || s[pos + 3] != ':') return Fail(why, "expected a zone as +hh:mm");
    const int oh = Field(s, pos + 1, 2), om = Field(s, pos + 4, 2);
    if (oh < 0 || om < 0) return Fail(why, "expected digits in the zone");
    if (oh > 23 || om > 59) return Fail(why, "zone offset out of range");
    offset = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return Fail(why, "expected Z or a numeric zone");
  }
  if (pos != s.size()) return Fail(why, "extra text after the zone");

  const std::int64_t local =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  *out = DateTime::FromUnix(local - offset, nanos, offset, utc);
  return true;
}

}  // namespace stelvar::events

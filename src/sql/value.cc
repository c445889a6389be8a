/*
 * Converts date-times to UTC and writes them as MySQL text. UTC turns the civil fields into
 * seconds since 1970, subtracts the offset and splits the result into fields again; IsZero and
 * MySQLDateTimeText work on that result, so equal instants written at different offsets are
 * treated alike.
 */
#include "src/sql/value.h"

#include <fmt/format.h>

namespace stelvar::sql {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969 with
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March: 0 is March, 10 is January, and January and February belong to the next
  // civil year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Rounds down where plain division rounds towards zero: FloorDiv(-1, 86400) is -1, which keeps the
// time of day in UTC from going negative before 1970.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

DateTime DateTime::UTC() const {
  const int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset_seconds;
  const int64_t days = FloorDiv(secs, 86400);
  const int64_t rest = secs - days * 86400;
  DateTime u;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  u.year = static_cast<int>(y);
  u.month = static_cast<int>(m);
  u.day = static_cast<int>(d);
  u.hour = static_cast<int>(rest / 3600);
  u.minute = static_cast<int>(rest / 60 % 60);
  u.second = static_cast<int>(rest % 60);
  u.nanos = nanos;
  u.offset_seconds = 0;
  return u;
}

bool DateTime::IsZero() const { return UTC() == DateTime{}; }

DateTimeText MySQLDateTimeText(const DateTime& t) {
  const DateTime u = t.UTC();
  // Must come before the midnight case, which would write this instant as 0001-01-01.
  if (u == DateTime{}) return {"0000-00-00", {}};
  if (u.year < 1 || u.year > 9999) {
    return {"", base::Text(fmt::format("year is not in the range [1, 9999]: {}", u.year))};
  }
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}", u.year, u.month, u.day);
  if (u.hour == 0 && u.minute == 0 && u.second == 0 && u.nanos == 0) return {s, {}};
  s += fmt::format(" {:02d}:{:02d}:{:02d}", u.hour, u.minute, u.second);
  if (u.nanos != 0) {
    std::string frac = fmt::format("{:09d}", u.nanos);
    // 250000000 becomes "25". The fraction isn't zero here, so at least one digit stays.
    frac.erase(frac.find_last_not_of('0') + 1);
    s += '.';
    s += frac;
  }
  return {s, {}};
}

}  // namespace stelvar::sql

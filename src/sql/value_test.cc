/*
 * Checks the text MySQLDateTimeText gives for each form it can take, and the error for years that
 * leave 1..9999 once converted to UTC. Both tests walk a table of cases.
 */
#include "src/sql/value.h"

#include <gtest/gtest.h>

namespace stelvar::sql {
namespace {

TEST(MySQLDateTimeText, Forms) {
  struct Case {
    const char* name;
    // Filled by position: year, month, day, hour, minute, second, nanos, offset in seconds east of
    // UTC.
    DateTime t;
    const char* want;
  };
  const Case cases[] = {
      {"zero time", DateTime{}, "0000-00-00"},
      {"zero time written at another offset", {1, 1, 1, 2, 0, 0, 0, 7200}, "0000-00-00"},
      {"midnight UTC is the date alone", {2025, 3, 1, 0, 0, 0, 0, 0}, "2025-03-01"},
      {"whole seconds", {2025, 3, 1, 8, 0, 5, 0, 0}, "2025-03-01 08:00:05"},
      {"fraction trimmed", {2025, 3, 1, 8, 0, 0, 250000000, 0}, "2025-03-01 08:00:00.25"},
      {"nine digits", {2025, 3, 1, 8, 0, 0, 1, 0}, "2025-03-01 08:00:00.000000001"},
      {"offset converted to UTC", {2025, 3, 1, 8, 0, 0, 0, -5 * 3600}, "2025-03-01 13:00:00"},
      {"offset crossing the day", {2025, 3, 1, 1, 30, 0, 0, 2 * 3600}, "2025-02-28 23:30:00"},
      {"offset making midnight", {2025, 3, 1, 2, 0, 0, 0, 2 * 3600}, "2025-03-01"},
      {"leap day", {2024, 2, 29, 23, 0, 0, 0, -3600}, "2024-03-01"},
      {"fraction kept at midnight", {2025, 3, 1, 0, 0, 0, 5, 0}, "2025-03-01 00:00:00.000000005"},
      {"year 9999", {9999, 12, 31, 23, 59, 59, 999999999, 0}, "9999-12-31 23:59:59.999999999"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the rows share the same checks.
    SCOPED_TRACE(c.name);
    DateTimeText got = MySQLDateTimeText(c.t);
    EXPECT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.text, c.want);
  }
}

TEST(MySQLDateTimeText, YearOutOfRange) {
  struct Case {
    DateTime t;
    const char* want;
  };
  // Both dates are in range as written and leave it through the offset: 23:00 at -01:00 is
  // midnight of year 10000, and 00:30 at +01:00 is 23:30 on the last day of year 0.
  const Case cases[] = {
      {{9999, 12, 31, 23, 0, 0, 0, -3600}, "year is not in the range [1, 9999]: 10000"},
      {{1, 1, 1, 0, 30, 0, 0, 3600}, "year is not in the range [1, 9999]: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    DateTimeText got = MySQLDateTimeText(c.t);
    // ASSERT stops here, so the text of an absent error isn't compared.
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.text(), c.want);
  }
}

}  // namespace
}  // namespace stelvar::sql

/*
 * Checks the zero time, the texts the parser accepts and those it refuses. Accepted rows have the
 * instant, the offset, the UTC mark and the local reading tested apart, since different offsets
 * can name the same instant. Refused rows also check that a reason is given and the output stays
 * untouched.
 */
#include "src/events/datetime.h"

#include <gtest/gtest.h>

#include <string>

namespace stelvar::events {
namespace {

TEST(DateTime, ZeroTime) {
  const DateTime zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_TRUE(zero.IsUTC());
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  EXPECT_EQ(zero.Nanos(), 0);
  EXPECT_EQ(zero.OffsetSeconds(), 0);
  EXPECT_EQ(zero.Local(), (CivilTime{1, 1, 1, 0, 0, 0, 0}));
  DateTime parsed;
  ASSERT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z", &parsed));
  // Equality covers the offset and the UTC mark as well as the instant, so a text with +00:00
  // would not match here.
  EXPECT_EQ(parsed, zero);
}

TEST(ParseRFC3339, Accepted) {
  struct Case {
    const char* text;
    std::int64_t unix;
    std::int32_t nanos;
    std::int32_t offset;
    bool utc;
    CivilTime local;
  };
  // The first five rows fall in the same second, 1740816000, whatever their offset. The last row
  // lies in year -1 once its hour is subtracted, yet must still read back locally as year 0.
  const Case cases[] = {
      {"2025-03-01T08:00:00Z", 1740816000, 0, 0, true, {2025, 3, 1, 8, 0, 0, 0}},
      {"2025-03-01T10:00:00.25+02:00",
       1740816000,
       250000000,
       7200,
       false,
       {2025, 3, 1, 10, 0, 0, 250000000}},
      {"2025-03-01T03:00:00.000000001-05:00",
       1740816000,
       1,
       -18000,
       false,
       {2025, 3, 1, 3, 0, 0, 1}},
      {"2025-03-01T08:00:00+00:00", 1740816000, 0, 0, false, {2025, 3, 1, 8, 0, 0, 0}},
      {"2025-03-01T08:00:00.1234567891234Z",
       1740816000,
       123456789,
       0,
       true,
       {2025, 3, 1, 8, 0, 0, 123456789}},
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0, true, {2024, 2, 29, 23, 59, 59, 0}},
      {"2000-02-29T00:00:00+05:30", 951782400 - 19800, 0, 19800, false, {2000, 2, 29, 0, 0, 0, 0}},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, true, {9999, 12, 31, 23, 59, 59, 0}},
      {"0000-01-01T00:00:00+01:00", -62167219200 - 3600, 0, 3600, false, {0, 1, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DateTime t;
    std::string why;
    ASSERT_TRUE(ParseRFC3339(c.text, &t, &why)) << why;
    EXPECT_EQ(t.UnixSeconds(), c.unix);
    EXPECT_EQ(t.Nanos(), c.nanos);
    EXPECT_EQ(t.OffsetSeconds(), c.offset);
    EXPECT_EQ(t.IsUTC(), c.utc);
    EXPECT_EQ(t.Local(), c.local);
  }
  // A zone west of UTC: subtracting the offset of -28800 turns 01:30 local into 09:30 UTC.
  DateTime t;
  ASSERT_TRUE(ParseRFC3339("2025-03-01T01:30:00-08:00", &t));
  EXPECT_EQ(t.UTC(), (CivilTime{2025, 3, 1, 9, 30, 0, 0}));
  EXPECT_EQ(t.Local(), (CivilTime{2025, 3, 1, 1, 30, 0, 0}));
}

TEST(ParseRFC3339, Refused) {
  // Some rows fail on length before their visible fault is reached: the two-digit year has 18
  // bytes. The full-width digits take three bytes each in UTF-8, so offset 4 holds no hyphen.
  const char* cases[] = {
      "",
      "2025-03-01",
      "2025-03-01 08:00:00Z",  // blank instead of T
      "2025-03-01t08:00:00Z",  // small t
      "2025-03-01T08:00:00z",  // small z
      "2025-03-01T08:00:00",   // no zone
      "25-03-01T08:00:00Z",    // two-digit year
      "+2025-03-01T08:00:00Z",
      "2025-3-01T08:00:00Z",
      "2025-03-01T8:00:00Z",
      "2025-13-01T08:00:00Z",
      "2025-00-01T08:00:00Z",
      "2025-02-29T08:00:00Z",  // not a leap year
      "1900-02-29T08:00:00Z",
      "2025-04-31T08:00:00Z",
      "2025-03-00T08:00:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T08:60:00Z",
      "2025-03-01T08:00:60Z",   // no leap second
      "2025-03-01T08:00:00.Z",  // period without digits
      "2025-03-01T08:00:00,5Z",
      "2025-03-01T08:00:00+0200",
      "2025-03-01T08:00:00+02",
      "2025-03-01T08:00:00+24:00",
      "2025-03-01T08:00:00+02:60",
      "2025-03-01T08:00:00Z ",
      "2025-03-01T08:00:00ZZ",
      "2025-03-01T08:00:00+02:00x",
      "2025-03-01T08:00:00 +02:00",
      "２０２５-03-01T08:00:00Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Starts from a value other than the default, so that a reset to the zero time would show too.
    DateTime t = DateTime::FromUnix(5, 0, 0, true);
    std::string why;
    EXPECT_FALSE(ParseRFC3339(text, &t, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(t.UnixSeconds(), 5);  // left alone
  }
}

}  // namespace
}  // namespace stelvar::events

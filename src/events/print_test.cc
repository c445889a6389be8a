/*
 * Compares the printed text of event records, date-times, durations and an absent error with
 * literal strings. Each table holds an input, or text already produced from one, beside the exact
 * string wanted, and a loop compares the two under a trace that tells which row failed. Date-times
 * other than the default one are read with ParseRFC3339 first, so those rows depend on the parser
 * as well as on the printer.
 */
#include "src/events/print.h"

#include <gtest/gtest.h>

#include <string>

#include "src/base/error.h"

namespace stelvar::events {
namespace {

// A literal that does not parse marks the test as failed and names itself, but the caller still
// gets a DateTime back and goes on.
DateTime Parse(const char* text) {
  DateTime t;
  EXPECT_TRUE(ParseRFC3339(text, &t)) << text;
  return t;
}

// Needs n to be at most s.size(): a larger n wraps the unsigned subtraction and substr throws
// std::out_of_range.
std::string Tail(const std::string& s, size_t n) { return s.substr(s.size() - n); }

TEST(Print, Records) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const ChunkEvent chunk{.ChunkID = "c-9",
                         .ObjectID = "o-2",
                         .TargetId = 4,
                         .TargetName = "east",
                         .BucketName = "b1",
                         .Size = 2048,
                         .Usecount = 1,
                         .IsUpload = true,
                         .Timestamp = "t"};
  // JobStartTime, JobEndTime, IsUpload and Time are left unset here, and the expected text still
  // lists them, blank or false.
  const FileEvent file{.FileID = "f-3",
                       .ChunkIDs = {{"x", 0}, {"y", 512}},
                       .TierID = 1,
                       .TargetId = 2,
                       .AgentName = "ag",
                       .VolName = "v",
                       .TargetName = "tn",
                       .BucketName = "bk",
                       .Size = 9,
                       .JobID = 7,
                       .IsDelete = true};
  // The start is 13:00:00.25 in UTC, yet 08:00:00.25 -0500 is expected: printing keeps the offset
  // the time was written with.
  const DbRunHistory job{.ID = 5,
                         .Instance = 1,
                         .ClTierID = 2,
                         .StartTime = Parse("2025-03-01T08:00:00.25-05:00"),
                         .EndTime = Parse("2025-03-01T13:00:00Z"),
                         .Status = "done"};
  // The value 65 is the letter A in ASCII, so an 8-bit field printed as a character would show
  // "A". The wanted tail is exactly 32 characters long, which is where the argument to Tail comes
  // from.
  const Case cases[] = {
      {"chunk", PlusV(chunk),
       "{ChunkID:c-9 ObjectID:o-2 TargetId:4 TargetName:east BucketName:b1 Size:2048 "
       "Usecount:1 IsUpload:true Timestamp:t}"},
      {"file", PlusV(file),
       "{FileID:f-3 ChunkIDs:[{ChunkID:x Offset:0} {ChunkID:y Offset:512}] TierID:1 TargetId:2 "
       "AgentName:ag VolName:v TargetName:tn BucketName:bk Size:9 JobID:7 JobStartTime: "
       "JobEndTime: IsUpload:false IsDelete:true Time:}"},
      {"file without chunks", PlusV(FileEvent{.FileID = "f-4"}),
       "{FileID:f-4 ChunkIDs:[] TierID:0 TargetId:0 AgentName: VolName: TargetName: "
       "BucketName: Size:0 JobID:0 JobStartTime: JobEndTime: IsUpload:false IsDelete:false "
       "Time:}"},
      {"chunk reference", PlusV(FileChunkInfo{"a b", -1}), "{ChunkID:a b Offset:-1}"},
      {"metadata", PlusV(MetadataEvent{"f", "p", "n", 3, true}),
       "{FileID:f ParentID:p Name:n JobID:3 Isfile:true}"},
      {"job", PlusV(job),
       "{ID:5 Instance:1 ClTierID:2 StartTime:2025-03-01 08:00:00.25 -0500 -0500 "
       "EndTime:2025-03-01 13:00:00 +0000 UTC Status:done ErrorDetails: TriggerSource: "
       "StopSource: FilesMigrated:0 DataSize:0 FilesDeleted:0 DataSizeDeleted:0 "
       "LastUpdateTime:0001-01-01 00:00:00 +0000 UTC EstimatedSpace:0 EstimateForRecall:0 "
       "PolicyID:0}"},
      {"8-bit field is a number", Tail(PlusV(DbRunHistory{.EstimateForRecall = 65}), 32),
       "EstimateForRecall:65 PolicyID:0}"},
      {"formatter", fmt::format("Chunk Event {}", ChunkEvent{.ChunkID = "c"}),
       "Chunk Event {ChunkID:c ObjectID: TargetId:0 TargetName: BucketName: Size:0 Usecount:0 "
       "IsUpload:false Timestamp:}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Print, DateTimes) {
  struct Case {
    DateTime t;
    const char* want;
  };
  // A zero offset has two forms: "Z" prints as "+0000 UTC", while "+00:00" prints its number
  // twice. Trailing zeros of the fraction are dropped, so .120 becomes .12, and a whole second has
  // no fraction.
  const Case cases[] = {
      {DateTime(), "0001-01-01 00:00:00 +0000 UTC"},
      {Parse("2025-03-01T08:00:00.25-05:00"), "2025-03-01 08:00:00.25 -0500 -0500"},
      {Parse("2025-03-01T10:00:00+02:00"), "2025-03-01 10:00:00 +0200 +0200"},
      {Parse("2025-03-01T10:00:00+00:00"), "2025-03-01 10:00:00 +0000 +0000"},
      {Parse("2025-03-01T10:00:00.000000001Z"), "2025-03-01 10:00:00.000000001 +0000 UTC"},
      {Parse("2025-03-01T10:00:00.120Z"), "2025-03-01 10:00:00.12 +0000 UTC"},
      {Parse("2025-03-01T23:59:59+05:30"), "2025-03-01 23:59:59 +0530 +0530"},
      {Parse("0001-01-01T00:00:00-00:30"), "0001-01-01 00:00:00 -0030 -0030"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDateTime(c.t), c.want);
    // The fmt formatter has to agree with the plain function.
    EXPECT_EQ(fmt::format("{}", c.t), c.want);
  }
}

TEST(Print, Durations) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Below one second a single unit is used, so 1500us is "1.5ms"; from one second on, smaller
  // parts stay even when zero, so 2h is "2h0m0s". The bytes C2 B5 are the micro sign in UTF-8.
  // INT64_MIN is covered because its magnitude does not fit in a signed 64-bit number.
  const Case cases[] = {
      {0s, "0s"},
      {60s, "1m0s"},
      {1500ms, "1.5s"},
      {2h, "2h0m0s"},
      {3s, "3s"},
      {1h + 1min + 1s + 1ns, "1h1m1.000000001s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// A default-constructed Error stands for no error and still has a printable text.
TEST(Print, AbsentError) {
  EXPECT_EQ(Error().text(), "<nil>");
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

}  // namespace
}  // namespace stelvar::events

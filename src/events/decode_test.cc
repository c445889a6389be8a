/*
 * Feeds JSON texts to Decode and checks both halves of the result, the Event and the error, since
 * an event can come back partly filled beside an error. Short inputs are rows of one table run by
 * a single loop, the mapping from key to field is checked on one large record through its printed
 * form, and the nesting limit has tests that build their long inputs in code. The tests share only
 * constants and small builder functions, so they can run in any order. PrintTo sits in the
 * namespace of Event, outside the unnamed one, because GoogleTest finds it there by
 * argument-dependent lookup.
 */
#include "src/events/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "src/events/print.h"

namespace stelvar::events {

// Readable failure output for whole events.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "Chunk=" << (e.ChunkEvent ? PlusV(*e.ChunkEvent) : "absent")
      << " File=" << (e.FileEvent ? PlusV(*e.FileEvent) : "absent")
      << " Metadata=" << (e.MetadataEvent ? PlusV(*e.MetadataEvent) : "absent")
      << " Job=" << (e.DbRunHistory ? PlusV(*e.DbRunHistory) : "absent");
}

namespace {

using Kind = DecodeError::Kind;

// Builds an event in which only the chunk part is present, so comparing with it also proves that
// the other three parts are absent. Chunk({}) is not the same as Event{}: the first holds a chunk
// part with zero fields, as a record with "chunkid":null gives, the second holds no part at all.
Event Chunk(ChunkEvent c) { return Event{.ChunkEvent = std::move(c)}; }
// The same for the file part. Fields left out of the braces keep their zero values, so a row that
// names one field still checks that the others were not touched.
Event File(FileEvent f) { return Event{.FileEvent = std::move(f)}; }
// The same for the job part; its three date-times compare as default DateTime values unless a row
// sets them.
Event Job(DbRunHistory j) { return Event{.DbRunHistory = std::move(j)}; }

// Must equal the depth that Decode accepts, counted in open arrays and objects. The test below
// that uses it expects success at this depth and a syntax error one level deeper, so a change of
// the decoder's limit has to be made here too. DeepNestingUnderUnknownKey spells the same number
// out.
constexpr size_t kMaxNesting = 10000;

// The instant written as 2025-03-01T10:00:00.25+02:00: 1740787200 is midnight UTC of that day, 8
// hours more give 08:00 UTC, which is 10:00 at an offset of 7200 seconds, and .25 s is 250000000
// ns. It stands above kCases because a row there copies it while the table is being built.
const DateTime kTenPlus2 = DateTime::FromUnix(1740787200 + 8 * 3600, 250000000, 7200, false);

// The whole decoding contract in one table: input, the complete event it gives (absent parts
// and zero fields included), and the kind of error (with a piece of its text where the case is
// about which error is reported).
struct Case {
  // Shown by SCOPED_TRACE when a check fails; it is the only thing that tells which row was
  // running, as the rows share the same check lines.
  const char* name;
  std::string input;
  // Compared as a whole also when an error is expected. That is how a row tells a type error,
  // which keeps the other members, from a syntax error, which leaves Event{}.
  Event want;
  // No value means that Decode must report no error, so a row that leaves it out is a check for
  // success and not a row without an error check.
  std::optional<Kind> err = std::nullopt;
  // Text that the error message must contain. It is looked at only when err is set, and null skips
  // the check.
  const char* err_has = nullptr;
};

// Rows with several faults pin down which one is reported. For
// {"size":"x","LastUpdateTime":"yesterday"} the text for size is a type error and decoding goes
// on, then the bad date-time stops it and takes the place of the first error; both kinds are
// present because their keys were seen. Number rows come in pairs around a bound: 4294967295 fits
// tier_id, 4294967296 does not. In the 8-bit row 255 is stored first and the refused 256 leaves it
// there, so the row expects a value and an error together.
const Case kCases[] = {
    // Kinds and key matching.
    {"chunk with size", R"({"chunkid":"c1","size":10})", Chunk({.ChunkID = "c1", .Size = 10})},
    {"key in capitals", R"({"CHUNKID":"c1"})", Chunk({.ChunkID = "c1"})},
    {"key in mixed case", R"({"ChunkId":"c1"})", Chunk({.ChunkID = "c1"})},
    {"target_id is a file key", R"({"target_id":5})", File({.TargetId = 5})},
    {"targetid is a chunk key", R"({"targetid":5})", Chunk({.TargetId = 5})},
    {"time_stamp vs timestamp", R"({"time_stamp":"a","timestamp":"b"})",
     Event{.ChunkEvent = ChunkEvent{.Timestamp = "b"}, .FileEvent = FileEvent{.Time = "a"}}},
    {"underscore kept under folding", R"({"Target_Id":1})", File({.TargetId = 1})},
    {"id in small letters finds ID", R"({"id":7})", Job({.ID = 7})},
    {"job keys in small letters", R"({"status":"ok","datasize":3,"policyid":4})",
     Job({.Status = "ok", .DataSize = 3, .PolicyID = 4})},
    {"escaped key", R"({"chunk\u0069d":"c"})", Chunk({.ChunkID = "c"})},
    {"kelvin sign folds to k", "{\"chun\xE2\x84\xAAid\":\"c\"}", Chunk({.ChunkID = "c"})},
    {"escaped kelvin sign", R"({"CHUN\u212AID":"c"})", Chunk({.ChunkID = "c"})},
    {"long s folds to s", R"({"\u017Fize":3})", Chunk({.Size = 3})},
    {"other non-ASCII never matches", R"({"s\u00efze":3})", Event{}},
    {"two kinds at once", R"({"chunkid":"c1","fileid":"f1"})",
     Event{.ChunkEvent = ChunkEvent{.ChunkID = "c1"},
           .MetadataEvent = MetadataEvent{.FileID = "f1"}}},
    {"parentid is a metadata key", R"({"ParentID":"p"})",
     Event{.MetadataEvent = MetadataEvent{.ParentID = "p"}}},
    {"all four kinds", R"({"isupload":true,"is_delete":true,"isfile":true,"Instance":2})",
     Event{.ChunkEvent = ChunkEvent{.IsUpload = true},
           .FileEvent = FileEvent{.IsDelete = true},
           .MetadataEvent = MetadataEvent{.Isfile = true},
           .DbRunHistory = DbRunHistory{.Instance = 2}}},
    {"whitespace everywhere", " \t\r\n{ \"chunkid\" : \"c\" ,\n\"size\"\t:\r1 } \n",
     Chunk({.ChunkID = "c", .Size = 1})},

    // Presence before the value.
    {"null value makes the kind present", R"({"chunkid":null})", Chunk({})},
    {"unusable value makes the kind present", R"({"size":"x"})", Chunk({}), Kind::kType},
    {"null date-time", R"({"StartTime":null})", Job({})},

    // Top level.
    {"empty object", "{}", Event{}},
    {"only unknown keys", R"({"other":1,"Chunk_ID":"x"})", Event{}},
    {"null top level", " null ", Event{}},
    {"array top level", "[]", Event{}, Kind::kType, "array"},
    {"string top level", R"("text")", Event{}, Kind::kType, "string"},
    {"number top level", "1", Event{}, Kind::kType},
    {"flag top level", "true", Event{}, Kind::kType},

    // Syntax: nothing applied.
    {"empty record", "", Event{}, Kind::kSyntax, "empty record"},
    {"only whitespace", " \n", Event{}, Kind::kSyntax},
    {"truncated after keys", R"({"chunkid":"c1","size":)", Event{}, Kind::kSyntax},
    {"trailing comma", R"({"chunkid":"c1",})", Event{}, Kind::kSyntax},
    {"text after the value", R"({"chunkid":"c1"} x)", Event{}, Kind::kSyntax},
    {"two values", R"({"chunkid":"c1"}{})", Event{}, Kind::kSyntax},
    {"leading zero", R"({"size":01})", Event{}, Kind::kSyntax},
    {"single quotes", R"({'chunkid':'c'})", Event{}, Kind::kSyntax},
    {"raw control character", "{\"chunkid\":\"a\tb\"}", Event{}, Kind::kSyntax},
    {"non-JSON whitespace", "{\"chunkid\":\"c\"}\v", Event{}, Kind::kSyntax},
    // ... also when the fault comes after members that were already read, or inside a value
    // that is being skipped.
    {"bad literal after applied members", R"({"chunkid":"c1","size":5,"isupload":tru})", Event{},
     Kind::kSyntax},
    {"bracket mismatch under an unknown key", R"({"chunkid":"c1","x":[1}})", Event{},
     Kind::kSyntax},
    {"bracket mismatch in a wrong-typed value", R"({"chunkid":{"a":[}}})", Event{}, Kind::kSyntax},
    {"truncated inside chunkids", R"({"file_id":"f","chunkids":[{"chunkid":"a"},)", Event{},
     Kind::kSyntax},
    {"element closed by a bracket", R"({"chunkids":[{"chunkid":"a"]})", Event{}, Kind::kSyntax},
    {"trailing comma in chunkids", R"({"chunkids":[{"chunkid":"a"},]})", Event{}, Kind::kSyntax},
    {"missing colon after a known key", R"({"chunkid" "c1"})", Event{}, Kind::kSyntax},
    {"bad escape in a key", R"({"chunkid":"c1","a\qb":1})", Event{}, Kind::kSyntax},
    {"bad number after a date-time error", R"({"StartTime":"x","DataSize":1.})", Event{},
     Kind::kSyntax},
    {"unterminated string in a skipped value", R"({"StartTime":5,"x":["a})", Event{},
     Kind::kSyntax},

    // Type errors leave the field and go on; the first is reported.
    {"string for a number", R"({"size":"10","chunkid":"c1"})", Chunk({.ChunkID = "c1"}),
     Kind::kType, "\"size\""},
    {"negative for unsigned", R"({"size":-1})", Chunk({}), Kind::kType},
    {"beyond 32 bits", R"({"tier_id":4294967296})", File({}), Kind::kType, "4294967296"},
    {"largest 32-bit", R"({"tier_id":4294967295})", File({.TierID = 4294967295u})},
    {"minus zero for unsigned", R"({"size":-0})", Chunk({}), Kind::kType},
    {"fraction", R"({"size":1.0})", Chunk({}), Kind::kType},
    {"exponent", R"({"size":1e3})", Chunk({}), Kind::kType},
    {"beyond 64 bits", R"({"size":18446744073709551616})", Chunk({}), Kind::kType},
    {"largest 64-bit", R"({"size":18446744073709551615})", Chunk({.Size = 18446744073709551615u})},
    {"minus zero for signed", R"({"usecount":-0})", Chunk({})},
    {"smallest signed", R"({"usecount":-9223372036854775808})", Chunk({.Usecount = INT64_MIN})},
    {"beyond signed", R"({"usecount":9223372036854775808})", Chunk({}), Kind::kType},
    {"8-bit range", R"({"EstimateForRecall":255,"EstimateForRecall":256})",
     Job({.EstimateForRecall = 255}), Kind::kType},
    {"number for text", R"({"chunkid":5})", Chunk({}), Kind::kType},
    {"object for text", R"({"chunkid":{"a":1},"objectid":"o"})", Chunk({.ObjectID = "o"}),
     Kind::kType},
    {"string for a flag", R"({"isupload":"true"})", Chunk({}), Kind::kType},
    {"number for a flag", R"({"isupload":1})", Chunk({}), Kind::kType},
    {"first type error reported", R"({"size":"x","tier_id":-1})",
     Event{.ChunkEvent = ChunkEvent{}, .FileEvent = FileEvent{}}, Kind::kType, "\"size\""},
    {"objects and arrays in turn at one level",
     R"({"x":[{"a":[{}]},[6],{"b":[]}],"y":{"c":[[1],{}]},"chunkid":"c"})",
     Chunk({.ChunkID = "c"})},
    {"huge numbers under unknown keys",
     R"({"x":1e400,"y":-123456789012345678901234567890,)"
     R"("chunkid":"c"})",
     Chunk({.ChunkID = "c"})},

    // Duplicates in order.
    {"last one wins", R"({"chunkid":"a","chunkid":"b"})", Chunk({.ChunkID = "b"})},
    {"bad duplicate keeps the earlier value", R"({"size":1,"size":"x"})", Chunk({.Size = 1}),
     Kind::kType},
    {"null duplicate keeps the earlier value", R"({"chunkid":"a","CHUNKID":null})",
     Chunk({.ChunkID = "a"})},

    // Date-times.
    {"blank instead of T stops decoding",
     R"({"Status":"done","StartTime":"2025-03-01 10:00:00Z","DataSize":5})",
     Job({.Status = "done"}), Kind::kDateTime, "StartTime"},
    {"fraction and offset kept", R"({"StartTime":"2025-03-01T10:00:00.25+02:00","DataSize":5})",
     Job({.StartTime = kTenPlus2, .DataSize = 5})},
    {"number for a date-time stops decoding", R"({"EndTime":5,"chunkid":"c"})", Job({}),
     Kind::kDateTime},
    {"date-time error wins over an earlier type error",
     R"({"size":"x","LastUpdateTime":"yesterday"})",
     Event{.ChunkEvent = ChunkEvent{}, .DbRunHistory = DbRunHistory{}}, Kind::kDateTime},
    {"syntax error wins over a date-time error", R"({"StartTime":"bad",})", Event{}, Kind::kSyntax},

    // chunkids.
    {"two chunk references",
     R"({"chunkids":[{"chunkid":"a","offset":0},{"chunkid":"b","offset":4096}]})",
     File({.ChunkIDs = {{"a", 0}, {"b", 4096}}})},
    {"empty list", R"({"chunkids":[]})", File({})},
    {"null empties the list", R"({"chunkids":[{"chunkid":"a"}],"chunkids":null})", File({})},
    {"array replaces the list, elements start empty",
     R"({"chunkids":[{"chunkid":"a","offset":1}],"chunkids":[{"offset":2}]})",
     File({.ChunkIDs = {{"", 2}}})},
    {"non-object element stays empty", R"({"chunkids":[1,{"chunkid":"b"}]})",
     File({.ChunkIDs = {{"", 0}, {"b", 0}}}), Kind::kType, "chunkids[0]"},
    {"null element is an empty element", R"({"chunkids":[null]})", File({.ChunkIDs = {{}}})},
    {"string for the list", R"({"chunkids":"x"})", File({}), Kind::kType},
    {"element keys belong to the element",
     R"({"chunkids":[{"CHUNKID":"a","Offset":-7,"size":3,"file_id":"f"}]})",
     File({.ChunkIDs = {{"a", -7}}})},
    {"element type error", R"({"chunkids":[{"offset":"x"}]})", File({.ChunkIDs = {{}}}),
     Kind::kType, "chunkids[0].offset"},

    // Strings.
    {"escapes resolved", R"({"chunkid":"a\nb\"\\\/\u00e9\ud83d\ude00"})",
     Chunk({.ChunkID = "a\nb\"\\/\xC3\xA9\xF0\x9F\x98\x80"})},
    {"lone surrogate", R"({"chunkid":"\ud800x"})", Chunk({.ChunkID = "\xEF\xBF\xBDx"})},
    {"invalid UTF-8",
     "{\"chunkid\":\"a\xFF"
     "b\"}",
     Chunk({.ChunkID = "a\xEF\xBF\xBD"
                       "b"})},
};

// One loop serves all rows, so a new decoding rule needs only a new row in kCases.
TEST(Decode, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const DecodeResult got = Decode(c.input);
    // EXPECT and not ASSERT, so that a wrong event does not hide what the error checks below would
    // report for the same row.
    EXPECT_EQ(got.event, c.want);
    if (!c.err) {
      EXPECT_FALSE(got.err) << got.err.text();
      // Nothing is left to check for a row without an expected error; the lines below would fail
      // on the empty error.
      continue;
    }
    // A failed ASSERT leaves the whole test function, so the rows after this one are not run then.
    ASSERT_TRUE(got.err);
    // Gives a pointer to the concrete error, through which kind() can be read. The null check that
    // follows has to come before the first use of the pointer.
    const auto* de = got.err.As<DecodeError>();
    ASSERT_NE(de, nullptr) << got.err.text();
    EXPECT_EQ(de->kind(), *c.err) << got.err.text();
    if (c.err_has) {
      EXPECT_NE(got.err.text().find(c.err_has), std::string::npos) << got.err.text();
    }
  }
}

// Every top-level key fills its own field, checked through the printed record.
TEST(Decode, EveryKey) {
  // Each number and each text in this record differs from the others, so a key wired to the wrong
  // field of the same type shows up in the printed text: targetid is 1 and target_id is 5,
  // targetname is tn and target_name is ftn. The keys of all four kinds stand in one record, which
  // also shows that they do not disturb each other.
  const DecodeResult got = Decode(R"({
    "chunkid":"c","objectid":"o","targetid":1,"targetname":"tn","bucketname":"b","size":2,
    "usecount":-3,"isupload":true,"timestamp":"ts",
    "file_id":"f","chunkids":[{"chunkid":"x","offset":9}],"tier_id":4,"target_id":5,
    "agentname":"ag","vol_name":"v","target_name":"ftn","bucket_name":"fb","file_size":6,
    "file_job_id":7,"jobstarttime":"js","jobendtime":"je","is_upload":true,"is_delete":true,
    "time_stamp":"t",
    "fileid":"mf","parentid":"p","name":"n","meta_job_id":8,"isfile":true,
    "ID":10,"Instance":11,"ClTierID":12,"StartTime":"2025-03-01T08:00:00Z",
    "EndTime":"2025-03-01T13:00:00Z","Status":"s","ErrorDetails":"e","TriggerSource":"tr",
    "StopSource":"st","FilesMigrated":13,"DataSize":14,"FilesDeleted":15,"DataSizeDeleted":16,
    "LastUpdateTime":"2025-03-01T13:00:00Z","EstimatedSpace":17,"EstimateForRecall":18,
    "PolicyID":19})");
  ASSERT_FALSE(got.err) << got.err.text();
  const Event& e = got.event;
  // Has to be an ASSERT: the lines below dereference the four optionals, which is undefined
  // behaviour for an absent one.
  ASSERT_TRUE(e.ChunkEvent && e.FileEvent && e.MetadataEvent && e.DbRunHistory);
  // The printed form carries field names, so the expected text ties each key to its field, here
  // "size":2 to Size:2. It depends on the field order and format of PlusV, and a change there
  // needs the texts changed as well.
  EXPECT_EQ(PlusV(*e.ChunkEvent),
            "{ChunkID:c ObjectID:o TargetId:1 TargetName:tn BucketName:b Size:2 Usecount:-3 "
            "IsUpload:true Timestamp:ts}");
  // Several keys differ from their field names here: file_size shows as Size, file_job_id as JobID
  // and time_stamp as Time.
  EXPECT_EQ(PlusV(*e.FileEvent),
            "{FileID:f ChunkIDs:[{ChunkID:x Offset:9}] TierID:4 TargetId:5 AgentName:ag "
            "VolName:v TargetName:ftn BucketName:fb Size:6 JobID:7 JobStartTime:js "
            "JobEndTime:je IsUpload:true IsDelete:true Time:t}");
  EXPECT_EQ(PlusV(*e.MetadataEvent), "{FileID:mf ParentID:p Name:n JobID:8 Isfile:true}");
  // The date-times are expected in PlusV's own layout, not in the RFC 3339 form of the input.
  EXPECT_EQ(PlusV(*e.DbRunHistory),
            "{ID:10 Instance:11 ClTierID:12 StartTime:2025-03-01 08:00:00 +0000 UTC "
            "EndTime:2025-03-01 13:00:00 +0000 UTC Status:s ErrorDetails:e TriggerSource:tr "
            "StopSource:st FilesMigrated:13 DataSize:14 FilesDeleted:15 DataSizeDeleted:16 "
            "LastUpdateTime:2025-03-01 13:00:00 +0000 UTC EstimatedSpace:17 "
            "EstimateForRecall:18 PolicyID:19}");
}

// Nesting is limited, not recursed on: the deepest accepted value under an unknown key is
// skipped, one level more refuses the whole record.
TEST(Decode, DeepNestingUnderUnknownKey) {
  // Builds a record whose deepest point has exactly depth containers open: depth - 1 arrays inside
  // the record object. Depth must be at least 1, since size_t would wrap around below zero. For
  // 10000 this gives 9999 opening and 9999 closing brackets.
  auto record = [](size_t depth) {
    // The record object itself is one level.
    std::string nested = std::string(depth - 1, '[') + std::string(depth - 1, ']');
    return R"({"chunkid":"c","x":)" + nested + "}";
  };
  const DecodeResult ok = Decode(record(10000));
  EXPECT_FALSE(ok.err) << ok.err.text();
  // The chunkid before the nested value is kept and the value itself leaves no trace, not even an
  // error.
  EXPECT_EQ(ok.event, Chunk({.ChunkID = "c"}));
  const DecodeResult deep = Decode(record(10001));
  ASSERT_TRUE(deep.err);
  EXPECT_EQ(deep.err.As<DecodeError>()->kind(), Kind::kSyntax);
  // The chunkid was read before the nesting became too deep, yet nothing of it may remain, because
  // exceeding the depth counts as a syntax error.
  EXPECT_EQ(deep.event, Event{});
}

// The depth limit counts every array and object open around a value, wherever the value is
// read: under an unknown key, in a field of the wrong type, inside "chunkids" and its elements,
// after a date-time error. At the limit the record decodes as usual; one level more refuses it.
TEST(Decode, DepthLimitInEveryPosition) {
  struct Case {
    const char* name;
    // Text before and after the nested arrays; together with them it must form one valid JSON
    // value, or the case at the limit would fail for another reason than depth.
    const char* prefix;
    const char* suffix;
    size_t around;  // arrays and objects open around the nested value
    // The event and, below it, the error expected at exactly the limit. One level deeper both are
    // ignored, and Event{} with a syntax error is expected in every case.
    Event want;
    std::optional<Kind> err;
  };
  // The value of around must match the brackets left open by prefix. In {"chunkids":[{"offset":
  // these are the record, the list and the element, so 3; a count that is too small would push the
  // accepted input over the limit, one too large would keep the refused input under it.
  const Case cases[] = {
      {"top level", "", "", 0, Event{}, Kind::kType},
      {"unknown key", R"({"chunkid":"c","x":)", "}", 1, Chunk({.ChunkID = "c"}), std::nullopt},
      {"text field", R"({"chunkid":)", "}", 1, Chunk({}), Kind::kType},
      {"date-time field", R"({"EndTime":)", "}", 1, Job({}), Kind::kDateTime},
      {"after a date-time error", R"({"EndTime":5,"chunkid":)", "}", 1, Job({}), Kind::kDateTime},
      {"chunkids element", R"({"chunkids":[)", "]}", 2, File({.ChunkIDs = {{}}}), Kind::kType},
      {"unknown key in an element", R"({"chunkids":[{"chunkid":"a","x":)", "}]}", 3,
       File({.ChunkIDs = {{"a", 0}}}), std::nullopt},
      {"element field", R"({"chunkids":[{"offset":)", "}]}", 3, File({.ChunkIDs = {{}}}),
       Kind::kType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0 puts the innermost array exactly at the limit, 1 puts it one level past it.
    for (const size_t extra : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(extra);
      // Arrays still to be added so that the total reaches the limit. For a chunkids element two
      // containers are already open, so 10000 - 2 + 0 = 9998 arrays are accepted and 9999 are
      // refused.
      const size_t n = kMaxNesting - c.around + extra;
      const std::string text = c.prefix + std::string(n, '[') + std::string(n, ']') + c.suffix;
      const DecodeResult got = Decode(text);
      // Past the limit the syntax error takes precedence over the type or date-time error that the
      // same position gives at the limit, also where the date-time error came earlier in the text.
      const std::optional<Kind> want_err = extra ? std::optional(Kind::kSyntax) : c.err;
      EXPECT_EQ(got.event, extra ? Event{} : c.want);
      if (!want_err) {
        EXPECT_FALSE(got.err) << got.err.text();
        continue;
      }
      ASSERT_TRUE(got.err);
      ASSERT_NE(got.err.As<DecodeError>(), nullptr);
      EXPECT_EQ(got.err.As<DecodeError>()->kind(), *want_err) << got.err.text();
    }
  }
}

}  // namespace
}  // namespace stelvar::events

/*
 * Tests the checker's verdicts and depth limit, and the exact bytes the string decoder produces.
 * The grammar and decoding tests loop over tables, with a trace naming the case that failed, while
 * the depth test builds its inputs from kMaxDepth.
 */
#include "src/events/json_scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace stelvar::events::json {
namespace {

// Only acceptance is compared with the table. For refused texts the offset merely has to lie
// within the text, so a change to an error message does not break this test.
TEST(Check, Grammar) {
  struct Case {
    // A std::string rather than a C string, because the last case contains a NUL byte that must
    // reach Check as part of the text.
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"{}", true},
      {"[]", true},
      {"null", true},
      {"0", true},
      {"-0", true},
      {"-0.5e-7", true},
      {"1E+2", true},
      {"123456789012345678901234567890", true},
      {"1e400", true},
      {R"("a\"\\\/\b\f\n\r\t\u00Ff")", true},
      {"\"\xFF\xFE\"", true},  // bad UTF-8 is replaced later, not refused
      {" \t\r\n[1 , {\"a\" : [true,false,null]} ]\n", true},
      {"", false},
      {" ", false},
      {"01", false},
      {"-", false},
      {"+1", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"0x10", false},
      {"NaN", false},
      {"Infinity", false},
      {"tru", false},
      {"True", false},
      {"nulll", false},
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\":1,}", false},
      {"{\"a\"}", false},
      {"{\"a\" 1}", false},
      {"{1:1}", false},
      {"{'a':1}", false},
      {"[1 2]", false},
      {"[1", false},
      {"{\"a\":1", false},
      {"]", false},
      {"{} {}", false},
      {"{}x", false},
      {"\"abc", false},
      {"\"a\\x\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\u12\"", false},
      {"\"a\nb\"", false},
      {"\"\x7F\"", true},  // DEL is not a control character for JSON
      {"\v{}", false},
      {"{}\f", false},
      {"\xC2\xA0{}", false},  // no-break space is not JSON whitespace
      {std::string("{}\0", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto err = Check(c.text);
    EXPECT_EQ(!err, c.valid) << (err ? err->what : "");
    if (err) {
      // Equality is allowed because a premature end is reported at the text's length.
      EXPECT_LE(err->offset, c.text.size());
    }
  }
}

// Pins both sides of the limit: kMaxDepth levels pass and one more fails.
TEST(Check, DepthLimit) {
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // An empty optional means the text is valid, so false is success here.
  EXPECT_FALSE(Check(arrays(kMaxDepth)));
  const auto too_deep = Check(arrays(kMaxDepth + 1));
  ASSERT_TRUE(too_deep);
  // Brackets at offsets 0 to kMaxDepth - 1 are accepted, so the first one refused sits at offset
  // kMaxDepth.
  EXPECT_EQ(too_deep->offset, kMaxDepth);
  // Objects count the same way; a million levels are refused without recursion.
  std::string objects;
  for (size_t i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_TRUE(Check(objects + "1" + std::string(kMaxDepth, '}')) == std::nullopt);
  // One more object around the same text pushes the innermost one over the limit, although all
  // braces are balanced.
  EXPECT_TRUE(Check("{\"a\":" + objects + "1" + std::string(kMaxDepth + 1, '}')));
  EXPECT_TRUE(Check(std::string(1000000, '[')));
}

TEST(AppendString, EscapesAndUTF8) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"simple escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {"BMP escape", R"(\u00e9\u20AC)", "\xC3\xA9\xE2\x82\xAC"},
      {"NUL escape", R"(a\u0000b)", std::string("a\0b", 3)},
      {"surrogate pair", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"(\uD800)", R},
      {"lone low surrogate", R"(\uDC00x)", R + "x"},
      {"high then non-surrogate escape", R"(\uD800\u0041)", R + "A"},
      {"two high surrogates then low", R"(\uD800\uD800\uDC00)", R + "\xF0\x90\x80\x80"},
      {"valid UTF-8 kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"stray continuation byte",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"invalid lead byte", "\xFF", R},
      {"truncated sequence, one per byte",
       "\xE2\x82"
       "a",
       R + R + "a"},
      {"truncated at the end", "\xF0\x9F\x98", R + R + R},
      {"overlong", "\xC0\x80", R + R},
      {"encoded surrogate", "\xED\xA0\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"escape after bad byte", "\xFF\\n", R + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from existing text proves that the function appends and does not overwrite.
    std::string out = "pre:";
    AppendString(c.raw, &out);
    EXPECT_EQ(out, "pre:" + c.want);
  }
}

}  // namespace
}  // namespace stelvar::events::json

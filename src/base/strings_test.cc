/*
 * Checks the text helpers against tables of inputs and expected results, and the UTF-8 functions
 * by encoding and decoding back. The table loops name the current case through SCOPED_TRACE and
 * use EXPECT checks, so one failing row is identified and the rows after it still run. Printable
 * also serves to make malformed bytes readable in a failure message.
 */
#include "src/base/strings.h"

#include <gtest/gtest.h>

namespace stelvar::base {
namespace {

using Fault = HostPortParts::Fault;

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    bool hasPort;
    bool bracketed;
    Fault fault;
  };
  // The rows pair each bracketed form with its variants: no port, an empty port, an empty host,
  // and a port that itself holds a colon.
  const Case cases[] = {
      {"db.example:3306", "db.example", "3306", true, false, Fault::kNone},
      {"db.example", "db.example", "", false, false, Fault::kNone},
      {"db.example:", "db.example", "", true, false, Fault::kNone},
      {":6060", "", "6060", true, false, Fault::kNone},
      {"", "", "", false, false, Fault::kNone},
      {"h:http", "h", "http", true, false, Fault::kNone},
      {" h : 1 ", " h ", " 1 ", true, false, Fault::kNone},
      // Without brackets the last ':' splits; the host keeps the others.
      {"::1", ":", "1", true, false, Fault::kNone},
      {"a:b:c", "a:b", "c", true, false, Fault::kNone},
      {"[::1]:2181", "::1", "2181", true, true, Fault::kNone},
      {"[::1]", "::1", "", false, true, Fault::kNone},
      {"[::1]:", "::1", "", true, true, Fault::kNone},
      {"[]:1", "", "1", true, true, Fault::kNone},
      {"[h]:1:2", "h", "1:2", true, true, Fault::kNone},
      {"[::1", "", "", false, true, Fault::kNoClosingBracket},
      {"[::1]2181", "::1", "", false, true, Fault::kTextAfterBracket},
      {"[::1] :1", "::1", "", false, true, Fault::kTextAfterBracket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const HostPortParts got = SplitHostPort(c.in);
    EXPECT_EQ(got.fault, c.fault);
    EXPECT_EQ(got.bracketed, c.bracketed);
    // After a fault only the fault and the bracket flag are compared; the host and port in those
    // rows are not checked.
    if (c.fault != Fault::kNone) continue;
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.hasPort, c.hasPort);
  }
}

TEST(SplitList, Table) {
  struct Case {
    const char* in;
    char separator;
    std::vector<std::string> want;
  };
  // An input with n separators must give n + 1 items, so ",a," expects three. The last row shows
  // that a comma is ordinary text when the separator is ';'.
  const Case cases[] = {
      {"", ',', {""}},
      {"a", ',', {"a"}},
      {"zk1:2181,zk2:2181", ',', {"zk1:2181", "zk2:2181"}},
      {"a,,b", ',', {"a", "", "b"}},
      {",a,", ',', {"", "a", ""}},
      {" a , b ", ',', {" a ", " b "}},
      {"a,b;c", ';', {"a,b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitList(c.in, c.separator), c.want);
  }
}

TEST(Printable, EscapesControlBytesAndShortensLongTexts) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because one input contains a NUL that would end a C
    // string early; that row passes its length, 4, explicitly.
    std::string in;
    std::size_t keep;
    std::string want;
  };
  const std::string a64(64, 'a');
  // Some literals are split in two because a \x escape takes in every hex digit that follows:
  // "\x9b" directly before "2J" would absorb the 2. In the invalid UTF-8 row, ED A0 80 is a
  // surrogate, so ED is refused, and A0 and 80 are then refused as lead bytes, giving three
  // escapes.
  const Case cases[] = {
      {"plain", "db.example:3306", kPrintableKeep, "db.example:3306"},
      {"empty", "", kPrintableKeep, ""},
      {"backslash and quote kept", "CORP\\admin \"x\"", kPrintableKeep, "CORP\\admin \"x\""},
      {"line ends and tab", "a\nb\r\tc", kPrintableKeep, "a\\nb\\r\\tc"},
      {"terminal escape", "\x1b]0;title\x07\x1b[2J", kPrintableKeep, "\\x1b]0;title\\x07\\x1b[2J"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), kPrintableKeep, "a\\x00b\\x7f"},
      {"C1 control (CSI) as UTF-8",
       "x\xc2\x9b"
       "2J",
       kPrintableKeep, "x\\xc2\\x9b2J"},
      {"valid UTF-8 kept", "Zürich \xe2\x82\xac", kPrintableKeep, "Zürich \xe2\x82\xac"},
      {"invalid UTF-8 bytes", "\xff\xc3(\xed\xa0\x80", kPrintableKeep,
       "\\xff\\xc3(\\xed\\xa0\\x80"},
      {"exactly the bound", a64, kPrintableKeep, a64},
      {"one byte over", a64 + "b", kPrintableKeep, a64 + "…(65 bytes)"},
      {"10 MB", std::string(10'000'000, 'n'), kPrintableKeep,
       std::string(64, 'n') + "…(10000000 bytes)"},
      {"cut after a whole character",
       "ab\xe2\x82\xac"
       "cd",
       3, "ab\xe2\x82\xac…(7 bytes)"},
      {"escapes count as their byte", "\n\n\nxyz", 3, "\\n\\n\\n…(6 bytes)"},
      {"whole with npos", a64 + "\n" + a64, std::string_view::npos, a64 + "\\n" + a64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printable(c.in, c.keep), c.want);
  }
}

TEST(Runes, EncodeAndDecodeAgree) {
  // The values cover all four encoded lengths, from one byte for 'a' to four for U+10FFFF, the
  // highest code point.
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\uFFFD', U'\U0001F600', U'\U0010FFFF'}) {
    std::string text;
    AppendRune(r, &text);
    char32_t back = 0;
    // Comparing with the full size shows that decoding consumed every byte that AppendRune wrote.
    EXPECT_EQ(DecodeRune(text, &back), text.size());
    EXPECT_EQ(back, r);
  }
  // Not a valid start: a continuation byte, overlong forms, a surrogate, beyond U+10FFFF, cut.
  for (std::string_view bad :
       {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    // Left unset, since DecodeRune writes its result only on success and the value is not read
    // here.
    char32_t r;
    EXPECT_EQ(DecodeRune(bad, &r), 0u) << Printable(bad);
  }
}

}  // namespace
}  // namespace stelvar::base

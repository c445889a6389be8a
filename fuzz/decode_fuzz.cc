// Feeds arbitrary bytes to the record decoder and checks the invariants of its contract:
//  - the scanner accepts exactly the texts a plain reference validator accepts;
//  - the only errors are decode errors, and a syntax error exactly when the scanner refuses the
//    text, with nothing decoded;
//  - every decoded text is valid UTF-8;
//  - every decoded record prints.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/events/decode.h"
#include "src/events/json_scanner.h"
#include "src/events/print.h"

namespace {

using stelvar::events::DecodeError;

// A plain UTF-8 check, written independently of the scanner's.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, which also keeps the reads of s[i
    // + k] below in bounds.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point that needs n bytes. It refuses overlong forms: C0 80 decodes to 0,
    // below 0x80. Surrogates such as ED A0 80 (0xD800) and values past 0x10FFFF fail on the next
    // line.
    const std::uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// A plain recursive JSON validator, byte by byte, to hold the scanner's word-at-a-time scans
// against. Inputs are short (libFuzzer's length limit), so recursion is bounded.
struct RefValidator {
  std::string_view s;
  size_t i = 0;
  // Containers open at the cursor. Failing paths leave it raised, which is harmless because a
  // failure ends the whole validation.
  size_t depth = 0;

  bool End() const { return i >= s.size(); }
  // Needs !End(), so callers test that first.
  char At() const { return s[i]; }
  void Space() {
    while (!End() && (At() == ' ' || At() == '\t' || At() == '\n' || At() == '\r')) ++i;
  }
  bool Digits() {
    const size_t start = i;
    while (!End() && At() >= '0' && At() <= '9') ++i;
    return i > start;
  }
  // Expects the cursor on the opening quote and leaves it just past the closing one. Bytes from
  // 0x80 up pass unchecked, so UTF-8 validity plays no part in the verdict.
  bool Str() {
    ++i;
    while (!End()) {
      const auto c = static_cast<unsigned char>(s[i++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (End()) return false;
      const char e = s[i++];
      if (e == 'u') {
        // The cursor advances with k, so the end is tested before each of the four hex digits.
        for (int k = 0; k < 4; ++k, ++i) {
          if (End() || !std::isxdigit(static_cast<unsigned char>(At()))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  // Reads one value after optional space and stops right behind it; what follows is for the caller
  // to judge.
  bool Value() {
    Space();
    if (End()) return false;
    const char c = At();
    if (c == '{' || c == '[') {
      // Uses the scanner's own limit so that both verdicts turn at the same depth: kMaxDepth
      // nested containers pass, one more fails. Scalars don't count.
      if (++depth > stelvar::events::json::kMaxDepth) return false;
      const char close = c == '{' ? '}' : ']';
      ++i;
      Space();
      // Empty containers are settled before the loop, so inside it a comma must be followed by
      // another member: "[1,]" fails because Value() finds no value at "]".
      if (!End() && At() == close) {
        ++i;
        --depth;
        return true;
      }
      for (;;) {
        if (c == '{') {
          Space();
          if (End() || At() != '"' || !Str()) return false;
          Space();
          if (End() || At() != ':') return false;
          ++i;
        }
        if (!Value()) return false;
        Space();
        if (End()) return false;
        if (At() == ',') {
          ++i;
          continue;
        }
        if (At() != close) return false;
        ++i;
        --depth;
        return true;
      }
    }
    if (c == '"') return Str();
    // Only the prefix is matched: "truex" returns true with the cursor on "x", which then fails as
    // neither end of text, comma nor closing bracket.
    for (std::string_view w : {"true", "false", "null"}) {
      if (s.substr(i, w.size()) == w) {
        i += w.size();
        return true;
      }
    }
    if (At() == '-') ++i;
    if (End()) return false;
    // A leading zero stands alone: for "01" the cursor stops at "1" and the caller refuses the
    // text.
    if (At() == '0') {
      ++i;
    } else if (!Digits()) {
      return false;
    }
    if (!End() && At() == '.') {
      ++i;
      if (!Digits()) return false;
    }
    if (!End() && (At() == 'e' || At() == 'E')) {
      ++i;
      if (!End() && (At() == '+' || At() == '-')) ++i;
      if (!Digits()) return false;
    }
    return true;
  }
  bool Text() {
    if (!Value()) return false;
    Space();
    return End();
  }
};

// Aborts in every build type, unlike assert, which NDEBUG removes; libFuzzer reports the abort as
// a crash.
void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto r = stelvar::events::Decode(in);
  const auto& e = r.event;
  const auto* de = r.err.As<DecodeError>();
  Require(!r.err || de != nullptr);

  const bool valid = !stelvar::events::json::Check(in);
  Require(valid == RefValidator{in}.Text());
  const bool syntax = de && de->kind() == DecodeError::Kind::kSyntax;
  // Exactly one of the two holds. A valid text may still carry a decode error of another kind, and
  // whatever was decoded then goes through the checks below too.
  Require(valid != syntax);
  if (syntax) Require(e == stelvar::events::Event{});

  std::size_t printed = 0;
  if (e.ChunkEvent) {
    const auto& c = *e.ChunkEvent;
    for (const auto* s : {&c.ChunkID, &c.ObjectID, &c.TargetName, &c.BucketName, &c.Timestamp}) {
      Require(ValidUTF8(*s));
    }
    printed += stelvar::events::PlusV(c).size();
  }
  if (e.FileEvent) {
    const auto& f = *e.FileEvent;
    for (const auto* s : {&f.FileID, &f.AgentName, &f.VolName, &f.TargetName, &f.BucketName,
                          &f.JobStartTime, &f.JobEndTime, &f.Time}) {
      Require(ValidUTF8(*s));
    }
    for (const auto& ref : f.ChunkIDs) Require(ValidUTF8(ref.ChunkID));
    printed += stelvar::events::PlusV(f).size();
  }
  if (e.MetadataEvent) {
    const auto& m = *e.MetadataEvent;
    for (const auto* s : {&m.FileID, &m.ParentID, &m.Name}) Require(ValidUTF8(*s));
    printed += stelvar::events::PlusV(m).size();
  }
  if (e.DbRunHistory) {
    const auto& j = *e.DbRunHistory;
    for (const auto* s : {&j.Status, &j.ErrorDetails, &j.TriggerSource, &j.StopSource}) {
      Require(ValidUTF8(*s));
    }
    printed += stelvar::events::PlusV(j).size();
  }
  // For a 100-byte input the printed total must stay below 16 + 800 + 4096 = 4912 bytes.
  Require(printed < 16 + 8 * size + 4096);  // printing adds bounded text per value
  return 0;
}

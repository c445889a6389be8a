/*
 * Checks JSON text without recursion and decodes the raw contents of a checked string into UTF-8.
 * CheckValue and Check are both state machines made of goto labels: value reads one value, key
 * reads an object key with its colon, and after decides what may follow a finished value. Each
 * keeps its own stack of one bit per open container, and p only moves forward. AppendString relies
 * on one of them having accepted the text first.
 */
#include "src/events/json_scanner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>

#include "src/base/strings.h"

namespace stelvar::events::json {
using namespace detail;

namespace {

using base::AppendRune;
constexpr char32_t kReplacement = base::kReplacementRune;

// The value of the \uXXXX escape at p, or -1 when p does not start one.
int32_t Escape16(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  // Four hex digits give at most 0xFFFF, so -1 never collides with a real value. For 00e9, v goes
  // 0, 0, 14, 233.
  int32_t v = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

namespace detail {

// Containers the caller has open count towards the limit but are not closed here. The function
// returns once open is back at 0, with whitespace after the value still unread, so the caller must
// check what follows.
const char* CheckValue(const char*& p, const char* end, size_t depth) {
  // One bit per container opened here, innermost last: set for an object, clear for an array.
  std::array<std::uint64_t, (kMaxDepth + 63) / 64> kinds;
  size_t open = 0;
  const char* what;
  bool plain;
  // Reads the bit at index open - 1, so open must be above zero. With open at 65 that is bit 0 of
  // word 1.
  auto in_object = [&] { return (kinds[(open - 1) / 64] >> ((open - 1) % 64)) & 1; };

value:
  // The jumps to this label have already skipped whitespace, so p is on the value's first byte or
  // at end.
  if (p == end) return "unexpected end of text, expected a value";
  switch (*p) {
    case '{':
    case '[': {
      if (depth + open >= kMaxDepth) return "nesting too deep";
      const bool object = *p == '{';
      std::uint64_t& word = kinds[open / 64];
      const std::uint64_t bit = std::uint64_t{1} << (open % 64);
      if (open % 64 == 0) word = 0;  // never read before it is first written
      // A closed sibling may have left its bit set, so an array has to clear it: in [{},[1]] both
      // inner containers use bit 1.
      word = object ? word | bit : word & ~bit;
      ++open;
      p = SkipSpace(p + 1, end);
      // Only here may a container close without a value before it. After a comma control goes to
      // key or value, which refuse a closing bracket, so [1,] fails.
      if (p < end && *p == (object ? '}' : ']')) {
        ++p;
        --open;
        goto after;
      }
      if (object) goto key;
      goto value;
    }
    case '"':
      if ((what = CheckString(p, end, &plain))) return what;
      // CheckString stops on the closing quote, while the literal and number steps already end
      // past their value.
      ++p;
      break;
    case 't':
      if ((what = CheckLiteral(p, end, "true"))) return what;
      break;
    case 'f':
      if ((what = CheckLiteral(p, end, "false"))) return what;
      break;
    case 'n':
      if ((what = CheckLiteral(p, end, "null"))) return what;
      break;
    default:
      // CheckNumber reads its first byte without a bounds or character check, so this test has to
      // come first.
      if (*p != '-' && !IsDigit(*p)) return "invalid character, expected a value";
      if ((what = CheckNumber(p, end))) return what;
      break;
  }

after:
  if (open == 0) return nullptr;
  p = SkipSpace(p, end);
  if (p == end) return "unexpected end of text";
  if (*p == ',') {
    p = SkipSpace(p + 1, end);
    if (in_object()) goto key;
    goto value;
  }
  if (*p != (in_object() ? '}' : ']')) return "invalid character after a member or element";
  ++p;
  --open;
  // The container just closed is itself a finished value of its parent, so the same step runs
  // again one level up.
  goto after;

key:
  if (p == end) return "unexpected end of text, expected an object key";
  if (*p != '"') return "invalid character, expected a string as object key";
  if ((what = CheckString(p, end, &plain))) return what;
  p = SkipSpace(p + 1, end);
  if (p == end || *p != ':') return "expected ':' after object key";
  p = SkipSpace(p + 1, end);
  goto value;
}

}  // namespace detail

std::optional<SyntaxError> Check(std::string_view text) {
  const char* const begin = text.data();
  const char* p = begin;
  const char* const end = begin + text.size();
  // One bit per open container, set for an object: the check needs nothing else of the values
  // it has passed, so its memory does not grow with the text.
  std::bitset<kMaxDepth> object;
  size_t depth = 0;
  const char* what = nullptr;
  bool plain;

  auto space = [&] {
    while (p < end && IsSpace(*p)) ++p;
  };
  // The offset comes from p, so p must already be on the offending byte when this is called.
  auto fail = [&](const char* why) { return SyntaxError{static_cast<size_t>(p - begin), why}; };
  // Callers compare depth with kMaxDepth first; otherwise the index would run past the bitset.
  auto enter = [&](bool is_object) {
    object[depth++] = is_object;
    ++p;
    space();
  };
  auto leave = [&] {
    --depth;
    ++p;
  };

value:
  space();
  if (p == end) return fail("unexpected end of text, expected a value");
  switch (*p) {
    case '{':
      if (depth == kMaxDepth) return fail("nesting too deep");
      enter(true);
      if (p < end && *p == '}') {
        leave();
        goto after;
      }
      goto key;
    case '[':
      if (depth == kMaxDepth) return fail("nesting too deep");
      enter(false);
      if (p < end && *p == ']') {
        leave();
        goto after;
      }
      goto value;
    case '"':
      if ((what = CheckString(p, end, &plain))) return fail(what);
      ++p;
      break;
    case 't':
    case 'f':
    case 'n':
      // The first letter selects the word. A mismatch leaves p on that letter, so the offset for
      // "tru" is 0.
      what = CheckLiteral(p, end, *p == 't' ? "true" : *p == 'f' ? "false" : "null");
      if (what) return fail(what);
      break;
    default:
      if (*p != '-' && !IsDigit(*p)) return fail("invalid character, expected a value");
      if ((what = CheckNumber(p, end))) return fail(what);
      break;
  }
  goto after;

key:
  space();
  if (p == end) return fail("unexpected end of text, expected an object key");
  if (*p != '"') return fail("invalid character, expected a string as object key");
  if ((what = CheckString(p, end, &plain))) return fail(what);
  ++p;
  space();
  if (p == end) return fail("unexpected end of text, expected ':'");
  if (*p != ':') return fail("invalid character, expected ':' after object key");
  ++p;
  goto value;

after:
  space();
  // Outside any container only the end of the text is acceptable, which refuses a second value as
  // in {} {}.
  if (depth == 0) {
    if (p != end) return fail("invalid character after the top-level value");
    return std::nullopt;
  }
  if (p == end) return fail("unexpected end of text");
  if (object[depth - 1]) {
    if (*p == ',') {
      ++p;
      goto key;
    }
    if (*p != '}') return fail("invalid character, expected ',' or '}' after object member");
  } else {
    if (*p == ',') {
      ++p;
      goto value;
    }
    if (*p != ']') return fail("invalid character, expected ',' or ']' after array element");
  }
  leave();
  goto after;
}

// Each round copies the run of ordinary bytes up to the next stop, then resolves the single escape
// or non-ASCII sequence found there.
void AppendString(std::string_view raw, std::string* out) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  while (p < end) {
    const char* run = p;
    p = Scan<false>(p, end);
    out->append(run, p);
    if (p == end) break;
    if (*p == '\\') {
      if (end - p < 2) {
        ++p;
        continue;
      }
      const char e = p[1];
      if (e != 'u') {
        // The quote, backslash and slash stand for themselves, so c starts as the escaped byte and
        // the switch changes only the letters.
        char c = e;
        switch (e) {
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          default:  // '"', '\\', '/'
            break;
        }
        out->push_back(c);
        p += 2;
        continue;
      }
      const int32_t r = Escape16(p, end);
      if (r < 0) {  // cannot happen on checked text
        p += 2;
        continue;
      }
      p += 6;
      if (r >= 0xD800 && r <= 0xDBFF) {
        // This is -1 when no escape follows, which fails the range test below just as a wrong code
        // unit does. p moves past the second escape only when the pair is complete.
        const int32_t lo = Escape16(p, end);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          p += 6;
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          AppendRune(0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) + (lo - 0xDC00), out);
          continue;
        }
        // A high surrogate without its low half; whatever follows is read on its own.
        AppendRune(kReplacement, out);
      } else if (r >= 0xDC00 && r <= 0xDFFF) {
        AppendRune(kReplacement, out);
      } else {
        AppendRune(static_cast<char32_t>(r), out);
      }
      continue;
    }
    // A byte above 0x7F: keep a valid sequence, replace one invalid byte.
    char32_t rune;
    if (const size_t n = base::DecodeRune({p, static_cast<size_t>(end - p)}, &rune)) {
      out->append(p, n);
      p += n;
    } else {
      AppendRune(kReplacement, out);
      ++p;
    }
  }
}

}  // namespace stelvar::events::json

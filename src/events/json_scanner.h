#pragma once

// A small strict JSON scanner for the event records. The grammar is RFC 8259 exactly (no leading
// zeros, no trailing commas, nothing but whitespace after the value, whitespace being only
// space, tab, line feed and carriage return), checked without recursion and limited to kMaxDepth
// open arrays and objects. Two layers:
//  - detail:: the scanning steps for one string, number, literal or whole value; the record
//    decoder runs them itself in a single pass that checks and applies together.
//  - Check validates a whole text with the same steps and names the first fault and its offset,
//    in memory that does not grow with the text.
// AppendString resolves the escapes of a checked string: lone surrogate escapes and invalid
// UTF-8 bytes become U+FFFD.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace stelvar::events::json {

// The deepest nesting of arrays and objects that is accepted.
inline constexpr size_t kMaxDepth = 10000;

struct SyntaxError {
  size_t offset;     // byte offset of the offending byte (the text's length at a premature end)
  const char* what;  // static text
};

// Returns nothing when `text` is exactly one JSON value surrounded by optional whitespace.
std::optional<SyntaxError> Check(std::string_view text);

// Appends `raw`, the bytes between the quotes of a JSON string, to *out with its escapes
// resolved: a valid surrogate pair becomes its character, any other surrogate escape U+FFFD;
// each byte that does not start a valid UTF-8 sequence becomes one U+FFFD, so the result is
// always valid UTF-8. `raw` must be free of syntax errors (its text was checked).
void AppendString(std::string_view raw, std::string* out);

// The scanning steps of the grammar, shared by Check and the record decoder's single pass
// (which validates and decodes together). Each Check* function starts at the first byte of its
// value, advances p past it and returns nullptr, or returns a static text naming the fault with
// p at the offending byte.
namespace detail {

constexpr bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Advances p past JSON whitespace.
inline const char* SkipSpace(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the fast scan of a string's contents while checking: the quote, the
// backslash, the control characters that JSON forbids unescaped, and bytes above 0x7F (which
// make the string need decoding).
inline constexpr std::array<bool, 256> kCheckStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Bytes that end the fast scan of a string's contents while reading: the quote, the
// backslash, and every byte above 0x7F (those need the UTF-8 check).
inline constexpr std::array<bool, 256> kReadStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

inline constexpr unsigned char U(char c) { return static_cast<unsigned char>(c); }

// Eight bytes at a time: each mask has the high bit set in (at least) the first byte that
// stops a scan; bits above the first true one may be spurious, so only the lowest is used.
static_assert(std::endian::native == std::endian::little);
inline constexpr std::uint64_t kOnes = 0x0101010101010101u;
inline constexpr std::uint64_t kHighs = 0x8080808080808080u;

inline std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t ZeroBytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }
inline std::uint64_t CheckStops(std::uint64_t x) {
  return ZeroBytes(x ^ (kOnes * '"')) | ZeroBytes(x ^ (kOnes * '\\')) |
         ((x - kOnes * 0x20) & ~x & kHighs) | (x & kHighs);
}
inline std::uint64_t ReadStops(std::uint64_t x) {
  return ZeroBytes(x ^ (kOnes * '"')) | ZeroBytes(x ^ (kOnes * '\\')) | (x & kHighs);
}

// Advances p to the first byte in [p, end) that the scan stops at, or to end: sixteen bytes at a
// time with SSE2 (every x86-64 has it), then eight with the word masks, then byte by byte.
template <bool kCheck>
[[gnu::always_inline]] inline const char* Scan(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if constexpr (kCheck) {
      // Unsigned v < 0x20: min(v, 0x1F) == v.
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    }
    const int mask = _mm_movemask_epi8(hit) | _mm_movemask_epi8(v);  // | bytes above 0x7F
    if (mask) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    const std::uint64_t w = Load8(p);
    if (const std::uint64_t m = kCheck ? CheckStops(w) : ReadStops(w)) {
      return p + std::countr_zero(m) / 8;
    }
    p += 8;
  }
  const auto& table = kCheck ? kCheckStop : kReadStop;
  while (p < end && !table[U(*p)]) ++p;
  return p;
}

// Checks a string from its opening quote; on success leaves p on the closing quote and tells
// whether the contents are plain (no escape, no byte above 0x7F).
[[gnu::always_inline]] inline const char* CheckString(const char*& p, const char* end,
                                                      bool* plain) {
  ++p;
  bool simple = true;
  for (;;) {
    p = Scan<true>(p, end);
    if (p == end) return "unterminated string";
    const char c = *p;
    if (c == '"') {
      *plain = simple;
      return nullptr;
    }
    simple = false;
    if (U(c) >= 0x80) {
      ++p;
      continue;
    }
    if (c != '\\') return "control character in string";
    ++p;
    if (p == end) return "unterminated string";
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u':
        ++p;
        for (int i = 0; i < 4; ++i, ++p) {
          if (p == end) return "unterminated string";
          if (HexValue(*p) < 0) return "invalid character in \\u escape";
        }
        break;
      default:
        return "invalid escape in string";
    }
  }
}

inline const char* CheckNumber(const char*& p, const char* end) {
  if (*p == '-') ++p;
  if (p == end || !IsDigit(*p)) return "expected a digit in number";
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return "expected a digit after the decimal point";
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return "expected a digit in the exponent";
    while (p < end && IsDigit(*p)) ++p;
  }
  return nullptr;
}

inline const char* CheckLiteral(const char*& p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) {
    return "invalid literal";
  }
  p += word.size();
  return nullptr;
}

// Checks one value of any kind and nesting starting at p (no leading whitespace), with `depth`
// arrays and objects already open around it, and advances p past it; without recursion.
const char* CheckValue(const char*& p, const char* end, size_t depth);

}  // namespace detail
}  // namespace stelvar::events::json

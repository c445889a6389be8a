#pragma once

// A small strict JSON scanner for the event records. The grammar is RFC 8259 exactly (no leading
// zeros, no trailing commas, nothing but whitespace after the value, whitespace being only
// space, tab, line feed and carriage return), checked without recursion and limited to kMaxDepth
// open arrays and objects. Three layers:
//  - detail:: the scanning steps for one string, number, literal or whole value; the record
//    decoder runs them itself in a single pass that checks and applies together.
//  - Tape::Scan validates a whole text with the same steps and records each value's position
//    (the tape); Check is that validation alone, and names the first fault and its offset.
//  - Reader walks the tape of a text that Scan accepted, value by value. Numbers come out as
//    their raw text, so that the caller decides exactly which integers a field takes; strings
//    come out with their escapes resolved, lone surrogate escapes and invalid UTF-8 bytes
//    replaced by U+FFFD; skipping a value of any depth is one step.
//
// Nothing allocates for records of up to Tape::kInline values (a Reader allocates only into the
// caller's strings).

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

// One value or closing bracket of a checked text.
struct Token {
  // '{', '[', '}', ']', '"', 't', 'f', 'n', or the first byte of a number ('-' or a digit).
  char kind;
  bool plain;  // a string without escapes and without bytes above 0x7F
  // Strings: the contents between the quotes; numbers: the number's text. Opening brackets:
  // `end` is the index of the matching closing token.
  size_t begin;
  size_t end;
};

// The tokens of one text, valid after a successful Scan. Not copyable; reusable.
class Tape {
 public:
  static constexpr size_t kInline = 128;

  Tape() = default;
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;

  // Checks that `text` is exactly one JSON value surrounded by optional whitespace and records
  // its tokens; on a syntax error returns it and leaves the tape empty. `text` must outlive the
  // tape's use.
  std::optional<SyntaxError> Scan(std::string_view text);

  std::string_view text() const { return text_; }
  size_t size() const { return n_; }
  const Token& operator[](size_t i) const { return tokens_[i]; }

 private:
  size_t Push(char kind, size_t begin, size_t end, bool plain = true) {
    if (n_ == cap_) Grow();
    tokens_[n_] = Token{kind, plain, begin, end};
    return n_++;
  }
  void Grow();

  std::string_view text_;
  std::array<Token, kInline> inline_;
  std::vector<Token> more_;
  // tokens_ points at inline_ until the tape outgrows it, then into more_.
  Token* tokens_ = inline_.data();
  size_t cap_ = kInline;
  size_t n_ = 0;
};

// Returns nothing when `text` is exactly one JSON value surrounded by optional whitespace.
std::optional<SyntaxError> Check(std::string_view text);

// Appends `raw`, the bytes between the quotes of a JSON string, to *out with its escapes
// resolved: a valid surrogate pair becomes its character, any other surrogate escape U+FFFD;
// each byte that does not start a valid UTF-8 sequence becomes one U+FFFD, so the result is
// always valid UTF-8. `raw` must be free of syntax errors (its text was checked).
void AppendString(std::string_view raw, std::string* out);

// Walks the tape of a checked text. Every operation expects the value it reads to be next; a
// mismatch (or an empty tape) gives empty results, never a read outside the text.
class Reader {
 public:
  explicit Reader(const Tape& tape) : tape_(tape), text_(tape.text()), n_(tape.size()) {}

  // The kind of the next token (see Token::kind), or '\0' at the end.
  char Peek() const { return i_ < n_ ? tape_[i_].kind : '\0'; }

  // Enters an object; false (having consumed the closing brace) when it is empty.
  bool ObjectBegin() { return Begin('{', '}'); }
  // Reads a member's key. The view points into the text when the key holds no escape and only
  // ASCII; otherwise it points into *scratch. *ascii tells which.
  std::string_view Key(std::string* scratch, bool* ascii);
  // After a member's value: true when another member follows, false after the closing brace.
  bool NextMember() { return Next('}'); }

  // Enters an array; false (having consumed the closing bracket) when it is empty.
  bool ArrayBegin() { return Begin('[', ']'); }
  bool NextElement() { return Next(']'); }

  // Replaces *out with the next value, a string, decoded.
  void String(std::string* out);
  // The raw text of the next value, a number.
  std::string_view Number();
  // Consumes the next value, however deeply nested, in one step.
  void SkipValue();

 private:
  bool Begin(char open, char close);
  bool Next(char close);

  const Tape& tape_;
  const std::string_view text_;
  const size_t n_;
  size_t i_ = 0;
};


// The scanning steps of the grammar, shared by Tape::Scan and the record decoder's single pass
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

#include "microservices/common/calmsg/json_scanner.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace stelvar::calmsg::json {
namespace {

constexpr bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the fast scan of a string's contents while checking: the quote, the
// backslash and the control characters that JSON forbids unescaped.
constexpr std::array<bool, 256> kCheckStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Bytes that end the fast scan of a string's contents while reading: the quote, the
// backslash, and every byte above 0x7F (those need the UTF-8 check).
constexpr std::array<bool, 256> kReadStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

constexpr unsigned char U(char c) { return static_cast<unsigned char>(c); }

// Eight bytes at a time: each mask has the high bit set in (at least) the first byte that
// stops a scan; bits above the first true one may be spurious, so only the lowest is used.
static_assert(std::endian::native == std::endian::little);
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;

inline std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t ZeroBytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }
inline std::uint64_t CheckStops(std::uint64_t x) {
  return ZeroBytes(x ^ (kOnes * '"')) | ZeroBytes(x ^ (kOnes * '\\')) |
         ((x - kOnes * 0x20) & ~x & kHighs);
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
    int mask;
    if constexpr (kCheck) {
      // Unsigned v < 0x20: min(v, 0x1F) == v.
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
      mask = _mm_movemask_epi8(hit);
    } else {
      mask = _mm_movemask_epi8(hit) | _mm_movemask_epi8(v);  // bytes above 0x7F
    }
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

// Checks a string from its opening quote; on success leaves *p after the closing quote.
[[gnu::always_inline]] inline const char* CheckString(const char*& p, const char* end) {
  ++p;
  for (;;) {
    p = Scan<true>(p, end);
    if (p == end) return "unterminated string";
    const char c = *p;
    if (c == '"') {
      ++p;
      return nullptr;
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

const char* CheckNumber(const char*& p, const char* end) {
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

const char* CheckLiteral(const char*& p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) {
    return "invalid literal";
  }
  p += word.size();
  return nullptr;
}

void AppendRune(char32_t r, std::string* out) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// The length of the valid UTF-8 sequence at p (whose first byte is above 0x7F), or 0 when the
// first byte starts none: overlong forms, surrogates and values beyond U+10FFFF are invalid.
size_t ValidSequence(const char* p, const char* end) {
  const unsigned char b0 = U(*p);
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && U(p[i]) >= lo && U(p[i]) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The value of the \uXXXX escape at p, or -1 when p does not start one.
int32_t Escape16(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int32_t v = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::optional<SyntaxError> Check(std::string_view text) {
  const char* const begin = text.data();
  const char* p = begin;
  const char* const end = begin + text.size();
  // One byte per open container, '{' or '['. Small records never leave the inline buffer.
  std::string stack;
  const char* what = nullptr;

  auto space = [&] {
    while (p < end && IsSpace(*p)) ++p;
  };
  auto fail = [&](const char* why) { return SyntaxError{static_cast<size_t>(p - begin), why}; };

value:
  space();
  if (p == end) return fail("unexpected end of text, expected a value");
  switch (*p) {
    case '{':
      if (stack.size() == kMaxDepth) return fail("nesting too deep");
      stack.push_back('{');
      ++p;
      space();
      if (p < end && *p == '}') {
        ++p;
        stack.pop_back();
        goto after;
      }
      goto key;
    case '[':
      if (stack.size() == kMaxDepth) return fail("nesting too deep");
      stack.push_back('[');
      ++p;
      space();
      if (p < end && *p == ']') {
        ++p;
        stack.pop_back();
        goto after;
      }
      goto value;
    case '"':
      what = CheckString(p, end);
      break;
    case 't':
      what = CheckLiteral(p, end, "true");
      break;
    case 'f':
      what = CheckLiteral(p, end, "false");
      break;
    case 'n':
      what = CheckLiteral(p, end, "null");
      break;
    default:
      if (*p != '-' && !IsDigit(*p)) return fail("invalid character, expected a value");
      what = CheckNumber(p, end);
      break;
  }
  if (what) return fail(what);
  goto after;

key:
  space();
  if (p == end) return fail("unexpected end of text, expected an object key");
  if (*p != '"') return fail("invalid character, expected a string as object key");
  if ((what = CheckString(p, end))) return fail(what);
  space();
  if (p == end) return fail("unexpected end of text, expected ':'");
  if (*p != ':') return fail("invalid character, expected ':' after object key");
  ++p;
  goto value;

after:
  space();
  if (stack.empty()) {
    if (p != end) return fail("invalid character after the top-level value");
    return std::nullopt;
  }
  if (p == end) return fail("unexpected end of text");
  if (stack.back() == '{') {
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
  ++p;
  stack.pop_back();
  goto after;
}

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
        const int32_t lo = Escape16(p, end);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          p += 6;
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
    if (const size_t n = ValidSequence(p, end)) {
      out->append(p, n);
      p += n;
    } else {
      AppendRune(kReplacement, out);
      ++p;
    }
  }
}

bool Reader::Begin(char close) {
  SkipSpace();
  if (p_ < end_) ++p_;
  SkipSpace();
  if (p_ < end_ && *p_ == close) {
    ++p_;
    return false;
  }
  return p_ < end_;
}

bool Reader::Next(char close) {
  SkipSpace();
  if (p_ < end_ && *p_ == ',') {
    ++p_;
    return true;
  }
  if (p_ < end_ && *p_ == close) ++p_;
  return false;
}

std::string_view Reader::RawString(bool* plain) {
  if (p_ < end_) ++p_;  // the opening quote
  const char* const start = p_;
  bool simple = true;
  for (;;) {
    p_ = Scan<false>(p_, end_);
    if (p_ >= end_) break;
    if (*p_ == '"') break;
    simple = false;
    // An escape's second byte may be a quote; skipping it keeps the scan in step. Longer
    // escapes (\uXXXX) hold only hex digits after that.
    p_ += (*p_ == '\\' && end_ - p_ >= 2) ? 2 : 1;
  }
  std::string_view raw(start, static_cast<size_t>(p_ - start));
  if (p_ < end_) ++p_;  // the closing quote
  *plain = simple;
  return raw;
}

std::string_view Reader::Key(std::string* scratch, bool* ascii) {
  SkipSpace();
  bool plain;
  std::string_view raw = RawString(&plain);
  SkipSpace();
  if (p_ < end_ && *p_ == ':') ++p_;
  *ascii = plain;
  if (plain) return raw;
  scratch->clear();
  AppendString(raw, scratch);
  return *scratch;
}

void Reader::String(std::string* out) {
  SkipSpace();
  bool plain;
  std::string_view raw = RawString(&plain);
  if (plain) {
    out->assign(raw);
  } else {
    out->clear();
    AppendString(raw, out);
  }
}

std::string_view Reader::Number() {
  SkipSpace();
  const char* start = p_;
  while (p_ < end_ && (IsDigit(*p_) || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' ||
                       *p_ == 'E')) {
    ++p_;
  }
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

void Reader::SkipValue() {
  size_t depth = 0;
  do {
    SkipSpace();
    if (p_ >= end_) return;
    switch (*p_) {
      case '{':
      case '[':
        ++depth;
        ++p_;
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        ++p_;
        break;
      case ',':
      case ':':
        ++p_;
        break;
      case '"': {
        bool plain;
        RawString(&plain);
        break;
      }
      default:  // a number or a literal
        while (p_ < end_ && !IsSpace(*p_) && *p_ != ',' && *p_ != ':' && *p_ != ']' &&
               *p_ != '}') {
          ++p_;
        }
        break;
    }
  } while (depth > 0);
}

}  // namespace stelvar::calmsg::json

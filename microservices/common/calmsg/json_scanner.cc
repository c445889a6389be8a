#include "microservices/common/calmsg/json_scanner.h"

#include <algorithm>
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
// backslash, the control characters that JSON forbids unescaped, and bytes above 0x7F (which
// make the string need decoding).
constexpr std::array<bool, 256> kCheckStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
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

void Tape::Grow() {
  const bool was_inline = tokens_ == inline_.data();
  more_.resize(cap_ * 2);
  if (was_inline) std::copy(inline_.begin(), inline_.end(), more_.begin());
  tokens_ = more_.data();
  cap_ = more_.size();
}

std::optional<SyntaxError> Tape::Scan(std::string_view text) {
  text_ = text;
  n_ = 0;
  const char* const begin = text.data();
  const char* p = begin;
  const char* const end = begin + text.size();
  // The innermost open container is a token whose `end` links to the one around it until it is
  // closed, when `end` becomes the index of its closing token.
  constexpr size_t kNone = ~size_t{0};
  size_t open = kNone;
  size_t depth = 0;
  const char* what = nullptr;
  bool plain;

  auto space = [&] {
    while (p < end && IsSpace(*p)) ++p;
  };
  auto off = [&](const char* q) { return static_cast<size_t>(q - begin); };
  auto fail = [&](const char* why) {
    n_ = 0;
    return SyntaxError{off(p), why};
  };
  auto enter = [&](char kind) {
    open = Push(kind, off(p), open);
    ++depth;
    ++p;
    space();
  };
  auto leave = [&](char kind) {
    const size_t close = Push(kind, off(p), off(p));
    Token& o = tokens_[open];
    open = o.end;
    o.end = close;
    --depth;
    ++p;
  };

value:
  space();
  if (p == end) return fail("unexpected end of text, expected a value");
  switch (*p) {
    case '{':
      if (depth == kMaxDepth) return fail("nesting too deep");
      enter('{');
      if (p < end && *p == '}') {
        leave('}');
        goto after;
      }
      goto key;
    case '[':
      if (depth == kMaxDepth) return fail("nesting too deep");
      enter('[');
      if (p < end && *p == ']') {
        leave(']');
        goto after;
      }
      goto value;
    case '"': {
      const char* start = p + 1;
      if ((what = CheckString(p, end, &plain))) return fail(what);
      Push('"', off(start), off(p), plain);
      ++p;
      break;
    }
    case 't':
    case 'f':
    case 'n': {
      const char kind = *p;
      what = CheckLiteral(p, end, kind == 't' ? "true" : kind == 'f' ? "false" : "null");
      if (what) return fail(what);
      Push(kind, 0, 0);
      break;
    }
    default: {
      if (*p != '-' && !IsDigit(*p)) return fail("invalid character, expected a value");
      const char* start = p;
      if ((what = CheckNumber(p, end))) return fail(what);
      Push(*start, off(start), off(p));
      break;
    }
  }
  goto after;

key:
  space();
  if (p == end) return fail("unexpected end of text, expected an object key");
  if (*p != '"') return fail("invalid character, expected a string as object key");
  {
    const char* start = p + 1;
    if ((what = CheckString(p, end, &plain))) return fail(what);
    Push('"', off(start), off(p), plain);
    ++p;
  }
  space();
  if (p == end) return fail("unexpected end of text, expected ':'");
  if (*p != ':') return fail("invalid character, expected ':' after object key");
  ++p;
  goto value;

after:
  space();
  if (depth == 0) {
    if (p != end) return fail("invalid character after the top-level value");
    return std::nullopt;
  }
  if (p == end) return fail("unexpected end of text");
  if (tokens_[open].kind == '{') {
    if (*p == ',') {
      ++p;
      goto key;
    }
    if (*p != '}') return fail("invalid character, expected ',' or '}' after object member");
    leave('}');
  } else {
    if (*p == ',') {
      ++p;
      goto value;
    }
    if (*p != ']') return fail("invalid character, expected ',' or ']' after array element");
    leave(']');
  }
  goto after;
}

std::optional<SyntaxError> Check(std::string_view text) {
  Tape tape;
  return tape.Scan(text);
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

bool Reader::Begin(char open, char close) {
  if (Peek() != open) {
    SkipValue();
    return false;
  }
  ++i_;
  if (Peek() == close) {
    ++i_;
    return false;
  }
  return i_ < n_;
}

bool Reader::Next(char close) {
  if (i_ >= n_) return false;
  if (Peek() == close) {
    ++i_;
    return false;
  }
  return true;
}

std::string_view Reader::Key(std::string* scratch, bool* ascii) {
  *ascii = true;
  if (Peek() != '"') {
    SkipValue();
    return {};
  }
  const Token& t = tape_[i_++];
  const std::string_view raw = text_.substr(t.begin, t.end - t.begin);
  if (t.plain) return raw;
  *ascii = false;
  scratch->clear();
  AppendString(raw, scratch);
  return *scratch;
}

void Reader::String(std::string* out) {
  if (Peek() != '"') {
    out->clear();
    SkipValue();
    return;
  }
  const Token& t = tape_[i_++];
  const std::string_view raw = text_.substr(t.begin, t.end - t.begin);
  if (t.plain) {
    out->assign(raw);
  } else {
    out->clear();
    AppendString(raw, out);
  }
}

std::string_view Reader::Number() {
  const char k = Peek();
  if (k != '-' && !IsDigit(k)) {
    SkipValue();
    return {};
  }
  const Token& t = tape_[i_++];
  return text_.substr(t.begin, t.end - t.begin);
}

void Reader::SkipValue() {
  if (i_ >= n_) return;
  const Token& t = tape_[i_];
  i_ = (t.kind == '{' || t.kind == '[') ? t.end + 1 : i_ + 1;
}

}  // namespace stelvar::calmsg::json

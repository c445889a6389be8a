/*
 * Cuts texts at separators, converts between UTF-8 and code points, and escapes text for display.
 * The splitters report pieces as they stand, without trimming them: SplitHostPort returns views
 * into the caller's buffer, while SplitList copies its items. Printable drives DecodeRune across
 * its input and lets the returned length decide how far to advance. No state is kept between
 * calls.
 */
#include "src/base/strings.h"

namespace stelvar::base {

HostPortParts SplitHostPort(std::string_view address) {
  HostPortParts parts;
  if (!address.empty() && address.front() == '[') {
    parts.bracketed = true;
    const size_t close = address.find(']');
    if (close == std::string_view::npos) {
      parts.fault = HostPortParts::Fault::kNoClosingBracket;
      return parts;
    }
    // `close` is at least 1, since position 0 holds '[', so the subtraction cannot wrap; "[]:1"
    // gives an empty host.
    parts.host = address.substr(1, close - 1);
    const std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return parts;
    if (rest.front() != ':') {
      parts.fault = HostPortParts::Fault::kTextAfterBracket;
      return parts;
    }
    parts.port = rest.substr(1);
    parts.hasPort = true;
    return parts;
  }
  const size_t colon = address.rfind(':');
  // Without a colon the count is npos and the host is the whole address.
  parts.host = address.substr(0, colon);
  if (colon != std::string_view::npos) {
    parts.port = address.substr(colon + 1);
    parts.hasPort = true;
  }
  return parts;
}

std::vector<std::string> SplitList(std::string_view list, char separator) {
  std::vector<std::string> out;
  while (true) {
    const size_t at = list.find(separator);
    // The item is stored before the exit test, so the text after the last separator counts even
    // when empty: "a," gives "a" and "".
    out.emplace_back(list.substr(0, at));
    if (at == std::string_view::npos) break;
    list.remove_prefix(at + 1);
  }
  return out;
}

std::size_t DecodeRune(std::string_view s, char32_t* r) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    *r = c0;
    return 1;
  }
  std::size_t n;
  char32_t v;
  // Narrowing this range rejects overlong forms (after E0 and F0), surrogates (after ED) and
  // values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, v = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, v = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, v = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, as b() does not check its index.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  v = (v << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  *r = v;
  return n;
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

std::string Printable(std::string_view text, std::size_t keep) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [](std::string* out, unsigned char byte) {
    out->append({'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]});
  };
  std::string out;
  std::size_t used = 0;  // bytes of `text` shown so far
  // `keep` is compared only where a character starts, so one that begins below the bound is
  // written whole.
  while (used < text.size() && used < keep) {
    const std::string_view rest = text.substr(used);
    char32_t r = 0;
    const std::size_t n = DecodeRune(rest, &r);
    if (n == 0) {
      hex(&out, static_cast<unsigned char>(rest[0]));
      // Only the bad byte is consumed, so decoding resumes at the next one: C3 followed by '('
      // shows \xc3 and then the '('.
      ++used;
      continue;
    }
    if (r == '\t') {
      out += "\\t";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      for (std::size_t i = 0; i < n; ++i) hex(&out, static_cast<unsigned char>(rest[i]));
    } else {
      out.append(rest.substr(0, n));
    }
    used += n;
  }
  if (used < text.size()) out += "…(" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace stelvar::base

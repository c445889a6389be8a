/*
 * Finds the end of an HTTP/1.x request head and turns the head into a Request or into the status
 * to refuse it with. HeadScan::Feed tells how long the head is once its blank line has arrived.
 * ParseHead then checks the bytes, reads the request line and each header line, and lets
 * ReadFraming judge the headers together. The parsing steps return 0 to go on or an HTTP status,
 * and the first status ends the work. Nothing here reads a body; its announced length is just
 * checked and stored.
 */
#include "src/http/request.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "src/base/strings.h"

namespace stelvar::http {

namespace {

// Takes an unsigned char because isalnum is undefined for negative values, which a plain char may
// hold.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A line without its terminator: LF, or CR LF (a lone LF is accepted as a line end).
std::string_view WithoutCr(std::string_view line) {
  // Removes a single CR, so a line of just CR LF counts as empty.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Gives -1 for anything but a hex digit, which Decode uses to recognise a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (a malformed one is kept as written) and, in a query, '+' as a space.
std::string Decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end is kept as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is not decoded again, so "%2541"
        // becomes "%41".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// The request line "METHOD SP target SP HTTP/x.y"; 0 when well formed, else the refusal.
int ParseRequestLine(std::string_view line, Request& req, bool& http10) {
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  // Fewer than two spaces means that the method, the target or the version is missing.
  if (first == std::string_view::npos || first == last) return 400;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (!IsToken(method)) return 400;
  // The comparison respects case, so "get" is refused.
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) return 400;
  if (target.empty() || target.front() != '/') return 400;
  // Since the line is cut at its first and last space, extra spaces land in the target: "GET /a b
  // HTTP/1.1" gives "/a b" and is refused here. Bytes outside ASCII are refused too.
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) return 400;
  }
  // The length is tested first so that the indexes up to 7 exist.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit(version[5]) ||
      version[6] != '.' || !std::isdigit(version[7])) {
    return 400;
  }
  // A well-formed version that is not supported, such as HTTP/2.0, gets 505, while a malformed one
  // got 400 above.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return 505;
  http10 = version == "HTTP/1.0";
  req.method = method;
  req.target = target;
  const size_t q = target.find('?');
  // The query is cut off before decoding, so "%3F" puts a question mark into the path without
  // starting a query.
  req.path = Decode(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    // Pairs are split before they are decoded, so a value can contain "%26" or "%3D" without being
    // cut there.
    for (const std::string& pair : base::SplitList(target.substr(q + 1), '&')) {
      if (pair.empty()) continue;
      // The first '=' divides the pair: "a=b=c" has the value "b=c", and a name without '=' gets
      // an empty value.
      const size_t eq = pair.find('=');
      std::string name = Decode(std::string_view(pair).substr(0, eq), true);
      std::string value =
          eq == std::string::npos ? "" : Decode(std::string_view(pair).substr(eq + 1), true);
      req.params.emplace(std::move(name), std::move(value));
    }
  }
  return 0;
}

// A header line "name: value"; 0 when well formed, else the refusal.
int ParseHeaderLine(std::string_view line, Request& req) {
  // A line that starts with a blank continues the previous one (obsolete line folding).
  if (line.front() == ' ' || line.front() == '\t') return 400;
  // The first colon ends the name, so a value such as "example:80" keeps its own.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 400;
  // A blank before the colon makes the name no token.
  const std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) return 400;
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  for (unsigned char c : value) {
    // A tab is allowed inside a value, and bytes from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return 400;
  }
  req.headers.emplace_back(name, value);
  return 0;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the headers ask of the body and the connection; 0 when consistent, else the refusal.
int ReadFraming(Request& req, bool http10, size_t maxBody) {
  // Occurrences are counted, not just noted, because a repeated header is refused below.
  int hosts = 0, lengths = 0, encodings = 0;
  std::string_view length;
  for (const auto& [name, value] : req.headers) {
    if (EqualsIgnoreCase(name, "Host")) {
      ++hosts;
    } else if (EqualsIgnoreCase(name, "Content-Length")) {
      ++lengths;
      length = value;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      ++encodings;
    } else if (EqualsIgnoreCase(name, "Connection")) {
      for (const std::string& option : base::SplitList(value, ',')) {
        if (EqualsIgnoreCase(TrimBlanks(option), "close")) req.keepAlive = false;
      }
    } else if (EqualsIgnoreCase(name, "Expect")) {
      if (!EqualsIgnoreCase(value, "100-continue")) return 417;
      req.expectsContinue = true;
    }
  }
  // HTTP/1.1 needs exactly one Host header; HTTP/1.0 may leave it out but may not repeat it.
  if (hosts > 1 || (hosts == 0 && !http10)) return 400;
  // A repeated length is refused even when both values agree, so the end of the body is never a
  // matter of choice.
  if (lengths > 1) return 400;
  // Tested before the plain Transfer-Encoding case, so a request with both headers gets 400 and
  // not 411.
  if (lengths == 1 && encodings > 0) return 400;
  if (lengths == 1) {
    // Digits only: no sign, no list, no hex, no blank; 15 digits are far beyond any limit.
    if (!AllDigits(length) || length.size() > 15) return 400;
    (void)base::ParseWhole(length, req.contentLength);
  }
  // No transfer encoding is accepted; the client is told to send a Content-Length instead.
  if (encodings > 0) return 411;
  if (req.contentLength > maxBody) return 413;
  // An HTTP/1.0 connection is closed after the answer even if the client asked to keep it.
  if (http10) req.keepAlive = false;
  return 0;
}

}  // namespace

// The caller must pass the same bytes from the start on each call, with new ones appended, because
// lineStart_ is an offset into them. Returns 0 while the head is incomplete, else its length with
// the blank line: "GET / HTTP/1.1" and two CR LF pairs give 14 + 2 + 2 = 18. Finished lines are
// not scanned again.
size_t HeadScan::Feed(std::string_view in) {
  for (;;) {
    const size_t lf = in.find('\n', lineStart_);
    if (lf == std::string_view::npos) return 0;
    const bool empty = WithoutCr(in.substr(lineStart_, lf - lineStart_)).empty();
    lineStart_ = lf + 1;
    if (!empty) {
      started_ = true;
    } else if (started_) {
      // Blank lines before the request line do not end the head; one after it does.
      return lineStart_;
    }
  }
}

// Expects a head that ends in a line feed, as one cut to the length from HeadScan::Feed does,
// since the loop looks for a line feed after each line. When refusal is not 0 the request may be
// filled in partly and should not be used.
HeadResult ParseHead(std::string_view head, size_t maxBody) {
  HeadResult r;
  // Every byte of the head is checked here once: no NUL, and CR only right before LF.
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\0' || (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))) {
      r.refusal = 400;
      return r;
    }
  }
  size_t pos = 0;
  bool sawRequestLine = false;
  bool http10 = false;
  while (pos < head.size()) {
    const size_t lf = head.find('\n', pos);
    const std::string_view line = WithoutCr(head.substr(pos, lf - pos));
    pos = lf + 1;
    if (line.empty()) {
      // Mirrors HeadScan: leading blank lines are skipped, and the first one after the request
      // line ends the head.
      if (sawRequestLine) break;
      continue;
    }
    r.refusal = sawRequestLine ? ParseHeaderLine(line, r.request)
                               : ParseRequestLine(line, r.request, http10);
    if (r.refusal != 0) return r;
    sawRequestLine = true;
  }
  // Runs after the last header because headers may come in any order and some are judged against
  // each other.
  r.refusal = ReadFraming(r.request, http10, maxBody);
  return r;
}

// The views point at string literals, so they stay valid for the life of the program; an unlisted
// status still gets a text.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

}  // namespace stelvar::http

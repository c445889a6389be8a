#pragma once

// A small strict JSON scanner for the event records, in two parts:
//  - Check validates a whole text against the JSON grammar exactly (RFC 8259: no leading zeros,
//    no trailing commas, nothing but whitespace after the value, whitespace being only space,
//    tab, line feed and carriage return), without recursion: nesting is tracked on an explicit
//    stack limited to kMaxDepth open arrays and objects.
//  - Reader walks a text that Check accepted, value by value, so that the decoder never applies
//    anything from a text that turns out to be broken. Numbers come out as their raw text, so
//    that the caller decides exactly which integers a field takes; strings come out with their
//    escapes resolved, lone surrogate escapes and invalid UTF-8 bytes replaced by U+FFFD.
//
// Neither part allocates on the common path (a Reader allocates only into the caller's strings).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace stelvar::calmsg::json {

// The deepest nesting of arrays and objects that Check accepts.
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
// always valid UTF-8. `raw` must be free of syntax errors (Check accepted its text).
void AppendString(std::string_view raw, std::string* out);

// Walks a text that Check accepted. Every operation expects the value it reads to be next
// (after whitespace); on a text Check refused, results are unspecified but memory-safe.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The first byte of the next value ('{', '[', '"', '-', a digit, 't', 'f', 'n'), or '\0' at
  // the end of the text.
  char Peek() {
    SkipSpace();
    return p_ < end_ ? *p_ : '\0';
  }

  // Enters an object; false (having consumed the closing brace) when it is empty.
  bool ObjectBegin() { return Begin('}'); }
  // Reads a member's key and its colon. The view points into the text when the key holds no
  // escape and only ASCII; otherwise it points into *scratch. *ascii tells which.
  std::string_view Key(std::string* scratch, bool* ascii);
  // After a member's value: true when another member follows, false after the closing brace.
  bool NextMember() { return Next('}'); }

  // Enters an array; false (having consumed the closing bracket) when it is empty.
  bool ArrayBegin() { return Begin(']'); }
  bool NextElement() { return Next(']'); }

  // Replaces *out with the next value, a string, decoded.
  void String(std::string* out);
  // The raw text of the next value, a number.
  std::string_view Number();
  // Consumes the next value, however deeply nested, without recursion.
  void SkipValue();

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Begin(char close);
  bool Next(char close);
  // From an opening quote: the raw contents and whether they need AppendString (an escape or
  // a byte above 0x7F); leaves the reader after the closing quote.
  [[gnu::always_inline]] inline std::string_view RawString(bool* plain);

  const char* p_;
  const char* end_;
};

}  // namespace stelvar::calmsg::json

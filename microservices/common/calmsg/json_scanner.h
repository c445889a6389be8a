#pragma once

// A small strict JSON scanner for the event records, in two steps:
//  - Tape::Scan validates a whole text against the JSON grammar exactly (RFC 8259: no leading
//    zeros, no trailing commas, nothing but whitespace after the value, whitespace being only
//    space, tab, line feed and carriage return), without recursion: nesting is tracked through
//    the tape itself, limited to kMaxDepth open arrays and objects. While it validates, it
//    records each value's position (the tape), so that the second step never scans a byte again.
//  - Reader walks the tape of a text that Scan accepted, value by value, so that the decoder
//    never applies anything from a text that turns out to be broken. Numbers come out as their
//    raw text, so that the caller decides exactly which integers a field takes; strings come out
//    with their escapes resolved, lone surrogate escapes and invalid UTF-8 bytes replaced by
//    U+FFFD; skipping a value of any depth is one step.
//
// Nothing allocates for records of up to Tape::kInline values (a Reader allocates only into the
// caller's strings).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stelvar::calmsg::json {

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

}  // namespace stelvar::calmsg::json

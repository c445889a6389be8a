#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Splitting of address texts and lists, reading of whole numbers, UTF-8 decoding and the form of
// an untrusted text shown to an operator.
namespace stelvar::base {

// The parts of a network address written "host:port", "[host]:port", "host" or "[host]". Only
// the brackets are checked: either part may be empty, the port need not be a number, and an
// address without brackets is split at its last ':', so its host keeps any colon before that
// one (each caller decides what a second colon means: an error, a bare IPv6 address, ...).
struct [[nodiscard]] HostPortParts {
  enum class Fault {
    kNone,
    kNoClosingBracket,  // "[" without "]"
    kTextAfterBracket,  // "]" followed by something other than ":"
  };
  std::string_view host;   // without the brackets
  std::string_view port;   // empty when absent
  bool hasPort = false;    // a ':' introduced a port, which may be empty ("host:")
  bool bracketed = false;  // the host was written in brackets
  Fault fault = Fault::kNone;
};

// Splits `address`; the parts point into it.
HostPortParts SplitHostPort(std::string_view address);

// The items between the separators, in order: "a,,b" gives "a", "", "b" and "" gives one empty
// item. Nothing is trimmed.
std::vector<std::string> SplitList(std::string_view list, char separator = ',');

// Whether all of `text` is a number of T's range, then stored in `out` (decimal, no sign for an
// unsigned T, no spaces).
template <typename T>
bool ParseWhole(std::string_view text, T& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Decodes one UTF-8 sequence at the start of `s` (not empty). Returns its length, or 0 when the
// first byte does not start a valid sequence (bad lead byte, truncated, overlong, surrogate,
// > U+10FFFF).
std::size_t DecodeRune(std::string_view s, char32_t* r);

// U+FFFD, which stands for each byte that starts no valid sequence where a text must be valid.
inline constexpr char32_t kReplacementRune = 0xFFFD;

// Appends the UTF-8 form of `r` (at most U+10FFFF, not a surrogate) to `out`.
void AppendRune(char32_t r, std::string* out);

// How many bytes of an untrusted text Printable shows before it shortens it.
inline constexpr std::size_t kPrintableKeep = 64;

// `text` (a name or value from a file, the tree or the command line) made safe to put in a
// message for a terminal or a log: tab, line feed and carriage return are written \t, \n, \r;
// the other control characters (C0, DEL, C1), and each byte that does not start a valid UTF-8
// sequence, as \xHH (a C1 character by its two bytes). Other text, backslashes included, is kept
// as it is: the result is for reading, not for parsing back. A text longer than `keep` bytes
// is shown by its first `keep` bytes, never cut inside a character, then "…(N bytes)" with N
// its whole length; `keep` npos shows it whole.
std::string Printable(std::string_view text, std::size_t keep = kPrintableKeep);

}  // namespace stelvar::base

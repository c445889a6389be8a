#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Splitting of address texts and lists, and reading of whole numbers.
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

}  // namespace stelvar::base

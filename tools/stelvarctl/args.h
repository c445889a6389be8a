#pragma once

// The arguments of a command: options that take a value ("--out FILE"), the flag --force, and
// words (the arguments that are not options). A command says which it takes (ArgRules) and gets
// them back parsed, or the usage error of the first argument that does not fit.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stelvar::ctl {

struct ArgRules {
  std::vector<std::string_view> options = {};  // the options that take a value, at most once each
  bool force = false;                          // takes --force, at most once
  std::size_t minWords = 0;
  std::size_t maxWords = 0;
};

struct [[nodiscard]] Args {
  std::map<std::string, std::string, std::less<>> options;
  std::vector<std::string> words;
  bool force = false;
  std::string problem;  // the usage error; empty when the arguments fit the rules

  // The option's value; null when it was not given.
  const std::string* Find(std::string_view option) const;
  // The usage error for the first of `required` that was not given; empty when all were.
  std::string Missing(std::initializer_list<std::string_view> required) const;
};

// An option's value follows it whatever it looks like; any other argument that starts with "--"
// is an option, and one that does not is a word.
Args ParseArgs(std::span<const std::string> args, const ArgRules& rules);

}  // namespace stelvar::ctl

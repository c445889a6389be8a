/*
 * Sorts a command's arguments into options, words and the force flag in one pass from left to
 * right, stopping at the first that breaks the rules. A caller looks at problem before it uses the
 * rest, then asks Find or Missing about the collected options.
 */
#include "tools/stelvarctl/args.h"

#include <algorithm>

#include "tools/stelvarctl/output.h"

namespace stelvar::ctl {

const std::string* Args::Find(std::string_view option) const {
  const auto found = options.find(option);
  return found == options.end() ? nullptr : &found->second;
}

std::string Args::Missing(std::initializer_list<std::string_view> required) const {
  for (std::string_view option : required) {
    if (!Find(option)) return std::string(option) + " is required";
  }
  return {};
}

Args ParseArgs(std::span<const std::string> args, const ArgRules& rules) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A second --force, or one the rules do not take, falls through to the option test and is
    // refused there.
    if (arg == "--force" && rules.force && !out.force) {
      out.force = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      out.words.push_back(arg);
      continue;
    }
    const bool known =
        std::find(rules.options.begin(), rules.options.end(), arg) != rules.options.end();
    if (!known || i + 1 >= args.size() || out.Find(arg)) {
      out.problem = "unknown, repeated or incomplete option " + Text(arg);
      return out;
    }
    // Steps over the value too, so "--out --force" stores "--force" as the value and leaves the
    // flag unset.
    out.options[arg] = args[++i];
  }
  if (out.words.size() < rules.minWords || out.words.size() > rules.maxWords) {
    out.problem = "wrong number of arguments";
  }
  return out;
}

}  // namespace stelvar::ctl

/*
 * Prints a command's outcome and returns its exit status; Fail and Done escape nothing themselves,
 * so outside text goes through PathText or Text first.
 */
#include "tools/stelvarctl/output.h"

#include <cstdio>

#include "src/base/strings.h"

namespace stelvar::ctl {

int Fail(const std::string& message) {
  std::fprintf(stderr, "stelvarctl: %s\n", message.c_str());
  return 1;
}

int Done(const std::string& message) {
  std::printf("%s\n", message.c_str());
  return 0;
}

std::string PathText(std::string_view path) {
  // npos as the limit keeps a long path whole, where Text accepts Printable's default.
  return base::Printable(path, std::string_view::npos);
}

std::string Text(std::string_view nameOrValue) { return base::Printable(nameOrValue); }

std::string UnknownParameter(std::string_view name) {
  return "unknown parameter \"" + Text(name) + "\" (stelvarctl list shows them all)";
}

}  // namespace stelvar::ctl

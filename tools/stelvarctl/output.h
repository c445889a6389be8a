#pragma once

// What stelvarctl says: a command's one-line answer on standard output, its messages on
// standard error, and names, values and paths from the command line, a file or the tree as a
// message shows them.

#include <string>
#include <string_view>

namespace stelvar::ctl {

// Says "stelvarctl: `message`" on standard error; returns 1, the status of a failed command.
int Fail(const std::string& message);

// The one-line confirmation of a command that succeeded, on standard output; returns 0.
int Done(const std::string& message);

// A path as a message shows it: control bytes escaped, never shortened.
std::string PathText(std::string_view path);

// A name or value as a message shows it: control bytes escaped, shortened when long.
std::string Text(std::string_view nameOrValue);

// The refusal of a parameter name that the tree does not have.
std::string UnknownParameter(std::string_view name);

}  // namespace stelvar::ctl

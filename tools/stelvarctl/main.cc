// stelvarctl: the operator's command line for stelvar. It makes what the service reads for its
// credentials (genrsa, genkey, wrap, encrypt), reads and writes the plain configuration
// parameters (get, set, list, init), walks the service's start-up steps (check) and shows or
// moves the consumer's stored position (position). `stelvarctl --help` lists the commands.
//
// Secrets are read from files or standard input ("-"), never from the command line, and never
// printed: a secret parameter is shown as set or not set only. Files are written with mode 0600,
// under a temporary name beside the target that is then renamed over it, so a target holds its
// old content or all of the new. An existing file is replaced only with --force; without it the
// command refuses before it generates, reads or writes anything. The tree, the database and
// Kafka are reached with the service's own settings and code.
//
// A confirmation goes to standard output; messages and the service code's log lines go to
// standard error. Exit status: 0 done, 1 failed, 2 usage.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/log/log.h"
#include "tools/stelvarctl/command.h"
#include "tools/stelvarctl/output.h"

namespace stelvar::ctl {
namespace {

int Main(int argc, char** argv) {
  const std::string first = argc >= 2 ? argv[1] : "";
  if (first == "--help" || first == "-h" || first == "help") {
    std::fputs("stelvarctl: the operator's command line for the stelvar service.\n", stdout);
    PrintUsage(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("stelvarctl %s\n", STELVAR_VERSION);
    return 0;
  }
  const Command* found = nullptr;
  for (const Command& c : Commands()) {
    if (c.name == first) found = &c;
  }
  if (!found) {
    const std::string problem =
        first.empty() ? "no command given" : "unknown command " + Text(first);
    std::fprintf(stderr, "stelvarctl: %s\n", problem.c_str());
    PrintUsage(stderr);
    return 2;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: %s\n%s\n", found->usage, found->about);
      return 0;
    }
  }
  return found->run(Call{*found, args});
}

}  // namespace
}  // namespace stelvar::ctl

int main(int argc, char** argv) {
  // A peer that closes a connection gives a write error to report, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Standard output carries the command's own answer; the log lines of the service code go to
  // standard error.
  stelvar::log::SetOutput([](std::string_view line) -> stelvar::Error {
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) {
      return stelvar::base::FromErrno(errno, "write to standard error");
    }
    return {};
  });
  // The service code's errors only: the tree's level is the service's (at debug it would put the
  // service's chatter on every command's output), and a level read from the tree would be read
  // again before each line while the tree can't be reached. Warnings that concern the operator
  // are check's own lines.
  stelvar::log::SetLevelSource([] { return stelvar::log::LevelReading{"error", nullptr, {}}; });
  const int status = stelvar::ctl::Main(argc, argv);
  // An answer that did not reach its reader (a closed pipe, a full disk) is a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "stelvarctl: %s\n",
                 stelvar::base::FromErrno(errno, "write to standard output").text().c_str());
    return status == 0 ? 1 : status;
  }
  return status;
}

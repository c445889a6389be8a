// The stelvar service process: starts the parts in a fixed order, waits for SIGINT or SIGTERM on
// this thread, shuts the parts down in reverse order and ends with the exit status. It takes no
// arguments but --version and --help, which print and exit; anything else is a usage error
// (exit status 2).
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/base/locked_secret.h"
#include "src/config/log_level.h"
#include "src/log/log.h"
#include "src/service/service.h"

namespace {

constexpr std::string_view kUsage = "usage: stelvar [--version | --help]\n";

constexpr std::string_view kHelp =
    "usage: stelvar [--version | --help]\n"
    "\n"
    "Without arguments, runs the stelvar service: consumes the reporting events of the Kafka\n"
    "topic ReportingEvents and stores them in the VESKReporting database, until SIGINT or\n"
    "SIGTERM. Its settings come from the ZooKeeper tree named by ZK_URI (with UUID,\n"
    "ZK_DIGEST_USER and ZK_DIGEST_PASSWORD or ZK_DIGEST_PASSWORD_FILE); log lines go to\n"
    "standard output. Liveness: POST /api/v1/stelvar/isalive on port 8088.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n"
    "\n"
    "The operator guide: /usr/share/doc/stelvar/operations.md\n";

// Writes `text` whole to `stream`; a failed write makes the exit status 1.
int Print(std::FILE* stream, std::string_view text, int status) {
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
    return 1;
  }
  return status;
}

// The allocator's policy for a process that must stay small for months. A buffer of 128 KiB or
// more (a fetch response, a record near the 1 MB limit, its decoded copies) gets pages of its
// own, returned when it is freed. glibc would otherwise raise that bound to the largest buffer
// freed so far and carve later ones out of its heaps, where what is freed stays resident.
void KeepLargeBuffersOutOfTheHeap() { (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

}  // namespace

int main(int argc, char** argv) {
  // The command line is read before anything else happens: --version and --help only print.
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && arg == "--version") {
      return Print(stdout, "stelvar " STELVAR_VERSION "\n", 0);
    }
    if (argc == 2 && (arg == "--help" || arg == "-h")) return Print(stdout, kHelp, 0);
    return Print(stderr, kUsage, 2);
  }
  // First of all, before any secret is read: no core dump and no ptrace attach by other processes
  // of this user can show the database password, the service key or the tree's digest password.
  // Refused only on a kernel without the call; the service then runs as before, said once.
  const stelvar::base::Error undumpable = stelvar::base::MakeUndumpable();
  KeepLargeBuffersOutOfTheHeap();
  // Before any thread exists: the termination signals are blocked everywhere and taken by this
  // thread alone (sigwait), so a signal during start-up waits for the wait step.
  stelvar::service::BlockSignals();
  // A peer that hangs up must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The first log line reads the level from the configuration tree and starts watching it.
  stelvar::log::SetLevelSource(stelvar::config::ReadLogLevel);
  if (undumpable) {
    stelvar::log::Errorf("Could not keep the process out of core dumps: %v", undumpable);
  }

  stelvar::service::Service service(stelvar::service::DefaultSteps(),
                                    stelvar::service::DefaultEndpoints());
  const int status = service.Run();

  // The configuration-tree session, the log-level watch and its applier live until the process
  // ends and their threads are never joined: no destructor may run now (one joining a thread
  // blocked on ZooKeeper would hang the exit), so the process ends without unwinding.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

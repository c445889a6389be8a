// The stelvar service process: starts the parts in a fixed order, waits for SIGINT or SIGTERM on
// this thread, shuts the parts down in reverse order and ends with the exit status.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "src/base/locked_secret.h"
#include "src/config/log_level.h"
#include "src/log/log.h"
#include "src/service/service.h"

int main() {
  // First of all, before any secret is read: no core dump and no ptrace attach by other processes
  // of this user can show the database password, the service key or the tree's digest password.
  // Refused only on a kernel without the call; the service then runs as before, said once.
  const stelvar::base::Error undumpable = stelvar::base::MakeUndumpable();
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

// The stelvar service process. Start-up wires the parts together in a fixed order, waits for
// SIGINT or SIGTERM on this thread, then shuts the parts down in reverse order.
#include <csignal>
#include <cstdio>

int main() {
  // Signals are blocked before any other thread exists, so only this thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  int sig = 0;
  sigwait(&signals, &sig);
  std::fflush(stdout);
  return 0;
}

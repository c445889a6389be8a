// Hostile clients on the liveness port, which listens on every interface: thousands of idle
// connections and a huge chunked POST, or hundreds of clients that send their requests slowly
// or never finish them, while the paced stream flows. Records keep landing, probes keep being
// answered within a second, the service's descriptors and memory stay bounded, and SIGTERM
// still ends it promptly.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/fault_harness.h"

namespace stelvar::faults {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kIdle = 2000;
constexpr int64_t kPostBytes = 100LL << 20;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Connects without waiting; -1 when no socket could be made.
int OpenIdle(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = Loopback(port);
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return fd;
}

// Keeps kIdle connections open that never send a byte, opening a new one as soon as the
// service closes one.
void IdleFlood(std::stop_token stop, int port, std::atomic<int64_t>* opened) {
  std::vector<pollfd> fds(kIdle, pollfd{-1, POLLIN, 0});
  while (!stop.stop_requested()) {
    for (pollfd& p : fds) {
      if (p.fd < 0 && (p.fd = OpenIdle(port)) >= 0) ++*opened;
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (pollfd& p : fds) {
      if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        ::close(p.fd);  // the service ended it (or answered 503): the next round reopens it
        p.fd = -1;
      }
      p.revents = 0;
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

// Sends one chunked POST of kPostBytes to the liveness path, as fast as the service takes it,
// starting over on a new connection whenever the service closes one; *sent counts the bytes
// the kernel took.
void ChunkedPost(std::stop_token stop, int port, std::atomic<int64_t>* sent) {
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 * 1024, std::string(64 * 1024, 'x'));
  while (!stop.stop_requested() && *sent < kPostBytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const timeval t{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    const sockaddr_in a = Loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      const std::string head =
          "POST /api/v1/stelvar/isalive HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
      bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (open && !stop.stop_requested() && *sent < kPostBytes) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) *sent += n;
        open = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
      }
    }
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
}

constexpr int kSlow = 300;

// Opens a connection and sends `head`; -1 when that failed.
int OpenWithHead(int port, const std::string& head) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval t{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  const sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      (!head.empty() && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Keeps kSlow connections open, reopening each one as soon as the service closes it: a third
// send a POST head announcing a 1000-byte body and never send it, a third send that body a
// byte every 200 ms, a third send nothing at all.
void SlowClients(std::stop_token stop, int port, std::atomic<int64_t>* opened) {
  const std::string head =
      "POST /api/v1/stelvar/isalive HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  enum Kind { kNoBody, kTrickle, kSilent };
  std::vector<pollfd> fds(kSlow, pollfd{-1, POLLIN, 0});
  auto kind = [](size_t i) { return static_cast<Kind>(i % 3); };
  auto nextByte = Clock::now();
  while (!stop.stop_requested()) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 && (fds[i].fd = OpenWithHead(port, kind(i) == kSilent ? "" : head)) >= 0) {
        ++*opened;
      }
    }
    if (Clock::now() >= nextByte) {
      nextByte = Clock::now() + 200ms;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (kind(i) == kTrickle && fds[i].fd >= 0) {
          (void)::send(fds[i].fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (pollfd& p : fds) {
      if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        ::close(p.fd);  // the service ended it: the next round reopens it
        p.fd = -1;
      }
      p.revents = 0;
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

// One liveness probe with a 2 s limit: its status (-1 when none came) and how long it took.
std::pair<int, Clock::duration> Probe(int port) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval t{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  const sockaddr_in a = Loopback(port);
  int status = -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        "POST /api/v1/stelvar/isalive HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    char buf[64];
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n >= 12 && std::string(buf, 5) == "HTTP/") status = std::stoi(std::string(buf + 9, 3));
    }
  }
  ::close(fd);
  return {status, Clock::now() - start};
}

long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

TEST_F(FaultTest, IdleConnectionsAndAHugeChunkedPostOnTheLivenessPort) {
  // The flood needs a descriptor per idle connection.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < kIdle + 256) GTEST_SKIP() << "the descriptor limit is too low for the flood";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  ASSERT_NO_FATAL_FAILURE(Begin());
  supervisor_->Pause(kLead);
  const pid_t pid = supervisor_->run().pid();
  const long fdsBefore = OpenDescriptors(pid);
  const long rssBefore = ResidentKiB(pid);

  std::atomic<int64_t> opened{0}, posted{0};
  {
    std::jthread idle(IdleFlood, endpoints_.liveness, &opened);
    std::jthread post(ChunkedPost, endpoints_.liveness, &posted);
    long fdsMost = fdsBefore, rssMost = rssBefore;
    Clock::duration slowest{};
    int failed = 0, probes = 0;
    for (const auto end = Clock::now() + 20s; Clock::now() < end; ++probes) {
      const auto [status, took] = Probe(endpoints_.liveness);
      if (status != 200) ++failed;
      slowest = std::max(slowest, took);
      fdsMost = std::max(fdsMost, OpenDescriptors(pid));
      rssMost = std::max(rssMost, ResidentKiB(pid));
      supervisor_->Pause(500ms);
    }
    // Still under the flood.
    const auto signalled = Clock::now();
    supervisor_->Signal(SIGTERM);
    const int status = supervisor_->run().AwaitExit(5s);
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    const double slowestMs = std::chrono::duration<double, std::milli>(slowest).count();
    const std::string note = fmt::format(
        "; {} idle connections opened, {} MiB of chunked POST taken; probes {} ({} failed, "
        "slowest {:.0f} ms); descriptors {} -> at most {}; RSS {} -> at most {} KiB; ended {:.1f} "
        "s after SIGTERM",
        opened.load(), posted.load() >> 20, probes, failed, slowestMs, fdsBefore, fdsMost,
        rssBefore, rssMost, stopSeconds);
    std::printf("flood%s\n", note.c_str());
    EXPECT_EQ(failed, 0);
    EXPECT_LT(slowest, 1s);
    // The liveness server holds at most a few hundred connections, whatever comes.
    EXPECT_LT(fdsMost, fdsBefore + 300);
    EXPECT_LT(rssMost - rssBefore, 32 * 1024);
    EXPECT_EQ(status, 0) << "still running 5 s after SIGTERM";
    if (status == -1) {
      supervisor_->Signal(SIGKILL);
      (void)supervisor_->run().AwaitExit(10s);
    }
  }
  ASSERT_TRUE(supervisor_->Start()) << supervisor_->run().Log();
  supervisor_->Pause(kTail);
  Finish("liveness-flood");
}

// No worker waits on a client's body: hundreds of clients holding requests they never finish
// (or finish a byte at a time) leave every probe answered within a second.
TEST_F(FaultTest, SlowClientsOnTheLivenessPort) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < kSlow + 256) GTEST_SKIP() << "the descriptor limit is too low for the flood";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  ASSERT_NO_FATAL_FAILURE(Begin());
  supervisor_->Pause(kLead);
  const pid_t pid = supervisor_->run().pid();
  const long fdsBefore = OpenDescriptors(pid);

  std::atomic<int64_t> opened{0};
  {
    std::jthread slow(SlowClients, endpoints_.liveness, &opened);
    long fdsMost = fdsBefore;
    std::vector<double> tookMs;
    int failed = 0;
    for (const auto end = Clock::now() + 20s; Clock::now() < end;) {
      const auto [status, took] = Probe(endpoints_.liveness);
      if (status != 200) ++failed;
      tookMs.push_back(std::chrono::duration<double, std::milli>(took).count());
      fdsMost = std::max(fdsMost, OpenDescriptors(pid));
      supervisor_->Pause(250ms);
    }
    std::sort(tookMs.begin(), tookMs.end());
    const double median = tookMs[tookMs.size() / 2];
    const double p99 = tookMs[tookMs.size() * 99 / 100];
    std::printf(
        "slow clients: %d held, %lld connections opened; probes %zu (%d failed), median %.1f ms, "
        "p99 %.1f ms, slowest %.1f ms; descriptors %ld -> at most %ld\n",
        kSlow, static_cast<long long>(opened.load()), tookMs.size(), failed, median, p99,
        tookMs.back(), fdsBefore, fdsMost);
    EXPECT_EQ(failed, 0);
    EXPECT_LT(tookMs.back(), 1000.0);
    EXPECT_LT(fdsMost, fdsBefore + 300);
  }
  supervisor_->Pause(kTail);
  Finish("liveness-slow-clients");
}

}  // namespace
}  // namespace stelvar::faults

#include "src/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/fd.h"
#include "src/base/mutex.h"
#include "src/base/strings.h"
#include "src/base/trace.h"
#include "src/http/profiling.h"
#include "src/http/request.h"

// The servers speak HTTP themselves, over plain sockets: neither server library packaged for
// Debian 12 gives the bounds of server.h through its public interface.
// - cpp-httplib 0.11 holds a worker thread for each open connection and caps no connection count.
// - libmicrohttpd 0.9.75 caps connections by leaving new ones in the accept queue, so idle
//   connections at the cap keep a probe waiting there instead of making room for it; and it times
//   a connection out only after a silence, so a client sending a byte now and then keeps its
//   connection.
// Both hand their caller heads that the strict reading of request.h refuses (a folded line, a NUL
// in a header value, two spaces in the request line) in a form that cannot be told from a clean
// one.

namespace stelvar::http {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection may wait for its next request (its first one included).
constexpr Clock::duration kIdleTimeout = std::chrono::seconds(1);
// From the first byte of a request to the last byte of its body.
constexpr Clock::duration kRequestTimeout = std::chrono::seconds(5);
// How long one write of a response may wait for the client to make room.
constexpr Clock::duration kWriteTimeout = std::chrono::seconds(5);
// How long a refused connection is read and discarded before it is closed, so that the refusal
// reaches the client instead of being overtaken by a reset.
constexpr Clock::duration kDrainTimeout = std::chrono::seconds(1);
// While the process is out of descriptors, how long the listener waits before it accepts again.
constexpr Clock::duration kAcceptPause = std::chrono::milliseconds(100);
constexpr size_t kWorkers = 8;
// Requests answered on one connection before it is closed.
constexpr size_t kMaxRequestsPerConnection = 5;
// Connections the kernel may hold ready for accept, capped by net.core.somaxconn (4096 by
// default). Once the queue is full the kernel drops a new SYN and the client sends it again
// only after a second, so the queue is sized for thousands of idle clients beyond the
// connections the server holds: a probe then waits behind them for milliseconds, not seconds.
constexpr int kListenBacklog = 4096;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType;  // no Content-Type header when empty
};

// Answers one whole request on a worker thread. `cancel` is requested when the server stops
// and, on a server that watches its clients, when the client hangs up.
using Handler = std::function<void(const Request&, Response&, std::stop_token cancel)>;

struct Options {
  size_t maxConnections = 0;
  size_t maxBody = 0;
  // Whether a request in progress is cancelled when its client hangs up (a watcher thread per
  // request: for servers whose requests take long).
  bool watchClients = false;
  std::vector<std::pair<std::string, std::string>> defaultHeaders;
  Handler handler;
};

// One accepted connection and the bytes received from it that belong to the request being read
// (and to any request pipelined after it).
struct Connection {
  base::Fd fd;
  std::string in;
  HeadScan scan;        // over `in`, until `parsed`
  Request request;      // valid once `parsed`
  bool parsed = false;  // the head of the request is read; `in` holds (the start of) its body
  Clock::time_point deadline;
  bool started = false;   // a byte of the next request has arrived
  bool draining = false;  // answered with a refusal: read and discarded until closed
  size_t served = 0;      // requests answered on this connection
  // The answer's bytes not yet taken by the socket, while the client makes room for them.
  std::string out;
  size_t outSent = 0;
  bool keepAfterOut = false;  // the connection stays open once the answer is sent
};

// Sends `answer` without waiting (what does not fit in the socket's buffer is lost).
void SendNow(int fd, std::string_view answer) {
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string RefusalAnswer(int status) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                     ReasonPhrase(status));
}

std::string Serialize(const Request& req, const Response& res, bool keep,
                      const std::vector<std::pair<std::string, std::string>>& defaults) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, ReasonPhrase(res.status));
  for (const auto* list : {&defaults, &res.headers}) {
    for (const auto& [name, value] : *list) {
      fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
    }
  }
  if (!res.contentType.empty()) {
    fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\n", res.contentType);
  }
  fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", res.body.size());
  if (!keep) out += "Connection: close\r\n";
  out += "\r\n";
  if (req.method != "HEAD") out += res.body;
  return out;
}

// Ends `cancel` when the client of `fd` hangs up, until this object goes.
class HangupWatch {
 public:
  HangupWatch(int fd, std::stop_source cancel)
      : done_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        thread_([fd, cancel, done = done_.get()]() mutable {
          if (done < 0) return;  // no way to end the wait: no watch
          pollfd p[2] = {{fd, POLLRDHUP, 0}, {done, POLLIN, 0}};
          while (::poll(p, 2, -1) < 0 && errno == EINTR) {
          }
          if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) cancel.request_stop();
        }) {}
  ~HangupWatch() {
    (void)::eventfd_write(done_.get(), 1);
    thread_.join();
  }

 private:
  base::Fd done_;
  std::thread thread_;
};

// The connections of one server, from their accept to their close. At most
// `options.maxConnections` are open at once. A connection waiting for bytes costs no thread:
// one thread accepts connections, one poller thread watches them all and reads each request, head
// and body, as it arrives; only a request read whole goes to one of kWorkers threads, which answers
// it; what of the answer the socket does not take at once waits in the poller for room. When the
// cap is reached, a new connection takes the place of the connection that has waited longest for
// bytes (preferring one whose bytes are not waiting unread in its socket), or, if every open
// connection has a request being answered, is answered 503 and closed.
//
// Start() and Stop() from one thread; Stop() is idempotent.
class Connections {
 public:
  explicit Connections(Options options) : options_(std::move(options)) {}
  ~Connections() { Stop(); }

  // Takes the bound, listening socket and starts the threads. `onFailure` is called on the
  // accepting thread if accepting fails for good.
  void Start(base::Fd listening, FailureCallback onFailure);
  // Closes the listening socket and the connections waiting for bytes or for a worker without
  // answering them, cancels the requests being answered and joins the threads.
  void Stop();

 private:
  void Poll();
  // The accepting thread: accepts connections and hands them to the poller.
  void Listen();
  void Accept();
  void Work();
  void Adopt(base::Fd sock);
  // Reads what `c` has sent, then Advance.
  void Receive(std::unique_ptr<Connection> c);
  // Passes `c` on by what it holds: to a worker, back to the poller, refused or closed.
  void Advance(std::unique_ptr<Connection> c, bool ended);
  void Refuse(std::unique_ptr<Connection> c, int status);
  // Answers the request `c` holds into `c.out`.
  void Answer(Connection& c);
  // Sends what `c.out` holds without waiting; what the socket does not take waits in the poller
  // for room. Once all is sent, reads the next request or closes the connection.
  void Flush(std::unique_ptr<Connection> c);
  // Hands `c` to the poller or to a worker; closes it once stopped.
  void Park(std::unique_ptr<Connection> c) REQUIRES(mu_);
  void Queue(std::unique_ptr<Connection> c) REQUIRES(mu_);
  void Close(std::unique_ptr<Connection> c);
  void Wake();

  // Constant after Start.
  const Options options_;
  base::Fd listening_;
  base::Fd wake_;    // wakes the poller to look at parked_ again
  base::Fd stopFd_;  // readable once Stop() began, for the accepting thread
  FailureCallback onFailure_;

  std::atomic<bool> stopping_{false};
  std::stop_source cancel_;
  std::vector<std::jthread> threads_;
  // Accepting thread only.
  Clock::time_point acceptPausedUntil_{};

  base::Mutex mu_;
  base::CondVar readyCv_{mu_};
  // Waiting for bytes, by the order in which they began to wait.
  std::map<uint64_t, std::unique_ptr<Connection>> parked_ GUARDED_BY(mu_);
  // Holding a whole request, waiting for a worker.
  std::deque<std::unique_ptr<Connection>> ready_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  size_t open_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

void Connections::Start(base::Fd listening, FailureCallback onFailure) {
  listening_ = std::move(listening);
  onFailure_ = std::move(onFailure);
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  stopFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  threads_.emplace_back([this] { Poll(); });
  threads_.emplace_back([this] { Listen(); });
  for (size_t i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { Work(); });
}

void Connections::Wake() {
  if (wake_.valid()) (void)::eventfd_write(wake_.get(), 1);
}

// How many of the longest-waiting connections Adopt looks at for one to replace.
constexpr int kEvictScan = 32;

// Whether the peer's bytes wait in the socket, unread.
bool HasPendingBytes(int fd) {
  char b;
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void Connections::Adopt(base::Fd sock) {
  auto c = std::make_unique<Connection>();
  c->fd = std::move(sock);
  c->deadline = Clock::now() + kIdleTimeout;
  std::unique_ptr<Connection> evicted;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    if (open_ >= options_.maxConnections) {
      if (parked_.empty()) {
        SendNow(c->fd.get(), RefusalAnswer(503));
        return;
      }
      // The longest waiting of the first few that have no bytes unread: a probe whose request
      // the poller has not read yet is not taken for an idle client.
      auto victim = parked_.begin();
      int looked = 0;
      for (auto it = parked_.begin(); it != parked_.end() && looked < kEvictScan; ++it, ++looked) {
        if (!HasPendingBytes(it->second->fd.get())) {
          victim = it;
          break;
        }
      }
      evicted = std::move(victim->second);
      parked_.erase(victim);
      --open_;
    }
    ++open_;
    Park(std::move(c));
  }
  if (evicted) ::shutdown(evicted->fd.get(), SHUT_RDWR);
}

void Connections::Park(std::unique_ptr<Connection> c) {
  if (stopped_) {
    --open_;
    return;
  }
  parked_.emplace(nextId_++, std::move(c));
  Wake();
}

void Connections::Queue(std::unique_ptr<Connection> c) {
  if (stopped_) {
    --open_;
    return;
  }
  ready_.push_back(std::move(c));
  readyCv_.Signal();
}

void Connections::Close(std::unique_ptr<Connection> c) {
  c.reset();
  base::MutexLock lock(mu_);
  --open_;
}

void Connections::Accept() {
  for (;;) {
    const int fd = ::accept4(listening_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Adopt(base::Fd(fd));
      continue;
    }
    switch (errno) {
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
        return;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // The connection stays in the accept queue until a descriptor is free again.
        acceptPausedUntil_ = Clock::now() + kAcceptPause;
        return;
      default: {
        const int err = errno;
        listening_.reset();
        if (onFailure_) onFailure_(base::FromErrno(err, "accept"));
        return;
      }
    }
  }
}

void Connections::Listen() {
  while (!stopping_ && listening_.valid()) {
    const auto pause = acceptPausedUntil_ - Clock::now();
    const bool paused = pause > Clock::duration::zero();
    pollfd fds[2] = {{stopFd_.get(), POLLIN, 0}, {paused ? -1 : listening_.get(), POLLIN, 0}};
    const int timeout =
        paused ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(pause).count()) : -1;
    if (::poll(fds, 2, timeout) <= 0 || fds[0].revents != 0) continue;
    if (fds[1].revents != 0) Accept();
  }
}

void Connections::Poll() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  std::vector<std::unique_ptr<Connection>> expired;
  for (;;) {
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    const Clock::time_point now = Clock::now();
    fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
    ids.assign(1, 0);
    {
      base::MutexLock lock(mu_);
      if (stopped_) return;
      for (auto it = parked_.begin(); it != parked_.end();) {
        if (it->second->deadline <= now) {
          expired.push_back(std::move(it->second));
          it = parked_.erase(it);
          --open_;
          continue;
        }
        next = std::min(next, it->second->deadline);
        const short events = it->second->out.empty() ? POLLIN : POLLOUT;
        fds.push_back(pollfd{it->second->fd.get(), events, 0});
        ids.push_back(it->first);
        ++it;
      }
    }
    expired.clear();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      eventfd_t count = 0;
      (void)::eventfd_read(wake_.get(), &count);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::unique_ptr<Connection> c;
      {
        base::MutexLock lock(mu_);
        const auto it = parked_.find(ids[i]);
        if (it == parked_.end()) continue;  // taken over by a newer connection meanwhile
        c = std::move(it->second);
        parked_.erase(it);
      }
      if (c->out.empty()) {
        Receive(std::move(c));
      } else {
        Flush(std::move(c));
      }
    }
  }
}

void Connections::Receive(std::unique_ptr<Connection> c) {
  // The most a connection holds unread: the longest head and the longest body. Pipelined
  // requests beyond that wait in the socket.
  const size_t limit = kMaxRequestHead + options_.maxBody;
  char buf[4096];
  bool ended = false;
  for (;;) {
    const size_t room = c->draining ? sizeof buf : std::min(sizeof buf, limit - c->in.size());
    if (room == 0) break;
    const ssize_t n = ::recv(c->fd.get(), buf, room, MSG_DONTWAIT);
    if (n > 0) {
      if (c->draining) continue;
      if (!c->started) {
        c->started = true;
        c->deadline = Clock::now() + kRequestTimeout;
      }
      c->in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  Advance(std::move(c), ended);
}

void Connections::Advance(std::unique_ptr<Connection> c, bool ended) {
  if (c->draining) {
    if (ended) return Close(std::move(c));
    base::MutexLock lock(mu_);
    return Park(std::move(c));
  }
  if (!c->parsed) {
    const size_t end = c->scan.Feed(c->in);
    if (end == 0 || end > kMaxRequestHead) {
      if (c->in.size() >= kMaxRequestHead) return Refuse(std::move(c), 431);
      if (ended) return Close(std::move(c));
      base::MutexLock lock(mu_);
      return Park(std::move(c));
    }
    HeadResult head = ParseHead(std::string_view(c->in).substr(0, end), options_.maxBody);
    if (head.refusal != 0) return Refuse(std::move(c), head.refusal);
    c->request = std::move(head.request);
    c->parsed = true;
    c->in.erase(0, end);
    if (c->request.expectsContinue && c->request.contentLength > 0 && c->in.empty()) {
      SendNow(c->fd.get(), "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  const size_t length = c->request.contentLength;
  if (c->in.size() >= length) {
    // A body is read whole whatever the method; one on a request that takes none is dropped
    // here, never read as the next request.
    c->request.body = c->in.substr(0, length);
    c->in.erase(0, length);
    base::MutexLock lock(mu_);
    return Queue(std::move(c));
  }
  if (ended) return Close(std::move(c));
  base::MutexLock lock(mu_);
  Park(std::move(c));
}

void Connections::Refuse(std::unique_ptr<Connection> c, int status) {
  SendNow(c->fd.get(), RefusalAnswer(status));
  ::shutdown(c->fd.get(), SHUT_WR);
  c->in.clear();
  c->draining = true;
  c->deadline = Clock::now() + kDrainTimeout;
  base::MutexLock lock(mu_);
  Park(std::move(c));
}

void Connections::Answer(Connection& c) {
  std::stop_source cancel;
  std::stop_callback onStop(cancel_.get_token(), [&cancel] { cancel.request_stop(); });
  Response res;
  {
    std::optional<HangupWatch> watch;
    if (options_.watchClients) watch.emplace(c.fd.get(), cancel);
    options_.handler(c.request, res, cancel.get_token());
  }
  ++c.served;
  const bool keep = c.request.keepAlive && c.served < kMaxRequestsPerConnection && !stopping_ &&
                    !cancel.stop_requested();
  c.out = Serialize(c.request, res, keep, options_.defaultHeaders);
  c.outSent = 0;
  c.deadline = Clock::now() + kWriteTimeout;
  c.keepAfterOut = keep;
}

void Connections::Flush(std::unique_ptr<Connection> c) {
  while (c->outSent < c->out.size()) {
    const ssize_t n = ::send(c->fd.get(), c->out.data() + c->outSent, c->out.size() - c->outSent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->outSent += static_cast<size_t>(n);
      c->deadline = Clock::now() + kWriteTimeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stopping_) {
      base::MutexLock lock(mu_);
      return Park(std::move(c));
    }
    return Close(std::move(c));
  }
  c->out.clear();
  c->outSent = 0;
  if (!c->keepAfterOut) return Close(std::move(c));
  // Kept alive: the next request may have arrived with this one.
  c->parsed = false;
  c->scan = HeadScan{};
  c->request = Request{};
  c->started = !c->in.empty();
  c->deadline = Clock::now() + (c->started ? kRequestTimeout : kIdleTimeout);
  Advance(std::move(c), false);
}

void Connections::Work() {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      base::MutexLock lock(mu_);
      while (ready_.empty() && !stopped_) readyCv_.Wait();
      if (stopped_) return;
      c = std::move(ready_.front());
      ready_.pop_front();
    }
    Answer(*c);
    Flush(std::move(c));
  }
}

void Connections::Stop() {
  std::map<uint64_t, std::unique_ptr<Connection>> parked;
  std::deque<std::unique_ptr<Connection>> ready;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    cancel_.request_stop();
    parked.swap(parked_);
    ready.swap(ready_);
    open_ -= parked.size() + ready.size();
    readyCv_.SignalAll();
  }
  Wake();
  if (stopFd_.valid()) (void)::eventfd_write(stopFd_.get(), 1);
  parked.clear();
  ready.clear();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
  listening_.reset();
}

// Binds and listens with SO_REUSEADDR only (a port held by another process fails the bind
// instead of being shared).
struct [[nodiscard]] Bound {
  base::Fd fd;
  int port = 0;
  Error err;
};

Bound Listen(const std::string& host, int port) {
  if (port < 0 || port > 65535) return {{}, 0, base::Text(fmt::format("invalid port {}", port))};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return {
        {},
        0,
        base::Platform("getaddrinfo", rc, fmt::format("lookup {}: {}", host, ::gai_strerror(rc)))};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  int firstErr = 0;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    base::Fd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    int yes = 1, no = 0;
    const bool ok = fd.valid() &&
                    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
                    (ai->ai_family != AF_INET6 ||
                     ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) == 0) &&
                    ::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 &&
                    ::listen(fd.get(), kListenBacklog) == 0;
    if (!ok) {
      if (firstErr == 0) firstErr = errno;
      continue;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int bound = port;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      bound = addr.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port)
                  : ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    }
    return {std::move(fd), bound, {}};
  }
  if (firstErr != 0) return {{}, 0, base::FromErrno(firstErr)};
  return {{}, 0, base::Text(fmt::format("cannot bind {}:{}", host, port))};
}

}  // namespace

class Server::Impl {
 public:
  explicit Impl(Options options) : connections(std::move(options)) {}

  Connections connections;
  int port = 0;  // constant after start
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }
int Server::port() const { return impl_->port; }
void Server::Stop() { impl_->connections.Stop(); }

namespace {

StartResult Start(Options options, const std::string& host, int port, FailureCallback onFailure) {
  Bound bound = Listen(host, port);
  if (bound.err) return {nullptr, bound.err};
  auto impl = std::make_unique<Server::Impl>(std::move(options));
  impl->port = bound.port;
  impl->connections.Start(std::move(bound.fd), std::move(onFailure));
  return {std::make_unique<Server>(std::move(impl)), {}};
}

// Liveness ------------------------------------------------------------------------------------

bool KeptInPath(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// The path as it goes into a Location header: every byte outside the path's safe set escaped,
// so a decoded CR or LF can never split the header.
std::string EscapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

void AnswerLiveness(const LivenessPages& pages, const Request& req, Response& res) {
  const std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    std::string location = EscapePath(clean);
    if (const std::size_t q = req.target.find('?');
        q != std::string::npos && q + 1 < req.target.size()) {
      // The request line holds visible ASCII only, so the query goes back as it came.
      location += '?';
      location += std::string_view(req.target).substr(q + 1);
    }
    res.status = 301;
    res.headers.emplace_back("Location", std::move(location));
    return;
  }
  const PageSource* page = req.path == kReadyPath     ? &pages.ready
                           : req.path == kMetricsPath ? &pages.metrics
                                                      : nullptr;
  if (page != nullptr && *page) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.headers.emplace_back("Allow", "GET, HEAD");
      return;
    }
    PageAnswer a = (*page)();
    res.status = a.status;
    res.body = std::move(a.body);
    res.contentType = std::move(a.contentType);
    return;
  }
  if (req.path != kLivenessPath) {
    res.status = 404;
    return;
  }
  if (req.method != "POST") {
    res.status = 405;
    res.headers.emplace_back("Allow", "POST");
    return;
  }
  res.status = 200;
}

// Profiling -----------------------------------------------------------------------------------

std::optional<std::string_view> Param(const Request& req, const char* name) {
  const auto it = req.params.find(name);
  if (it == req.params.end()) return std::nullopt;
  return std::string_view(it->second);
}

void Fail(Response& res, int status, const std::string& text) {
  res.status = status;
  res.body = text + "\n";
  res.contentType = "text/plain; charset=utf-8";
}

void Content(Response& res, std::string body, std::string type) {
  res.body = std::move(body);
  res.contentType = std::move(type);
}

void AnswerProfiling(const Request& req, Response& res, std::stop_token cancel) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  const std::string& path = req.path;
  if (get && path == "/debug/pprof/") {
    return Content(res, profiling::IndexPage(), "text/html; charset=utf-8");
  }
  if (get && path == "/debug/pprof/cmdline") {
    profiling::TextResult r = profiling::Cmdline();
    if (r.err) return Fail(res, 500, r.err.text());
    return Content(res, std::move(r.body), "text/plain; charset=utf-8");
  }
  if (get && path == "/debug/pprof/profile") {
    const profiling::Duration d =
        profiling::ParseSeconds(Param(req, "seconds"), false, profiling::kDefaultProfileDuration);
    if (d.err) return Fail(res, 400, d.err.text());
    profiling::TextResult r = profiling::CpuProfile(d.value, std::move(cancel));
    if (r.err) return Fail(res, 500, "Could not enable CPU profiling: " + r.err.text());
    res.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
    return Content(res, std::move(r.body), "application/octet-stream");
  }
  if (get && path == "/debug/pprof/symbol") {
    return Content(res, "num_symbols: 1\n", "text/plain; charset=utf-8");
  }
  if (req.method == "POST" && path == "/debug/pprof/symbol") {
    return Content(res, profiling::Symbolize(req.body), "text/plain; charset=utf-8");
  }
  if (get && path == "/debug/pprof/trace") {
    const profiling::Duration d =
        profiling::ParseSeconds(Param(req, "seconds"), true, profiling::kDefaultTraceDuration);
    if (d.err) return Fail(res, 400, d.err.text());
    base::TraceResult r = base::Collect(d.value, std::move(cancel));
    if (r.err) return Fail(res, 500, "Could not take a trace: " + r.err.text());
    res.headers.emplace_back("Content-Disposition", "attachment; filename=\"trace.json\"");
    return Content(res, std::move(r.json), "application/json");
  }
  res.status = 404;
}

}  // namespace

StartResult StartLiveness(const std::string& host, int port, FailureCallback onFailure,
                          LivenessPages pages) {
  Options options;
  options.maxConnections = kLivenessMaxConnections;
  options.maxBody = kLivenessMaxBody;
  options.handler = [pages = std::move(pages)](const Request& req, Response& res, std::stop_token) {
    AnswerLiveness(pages, req, res);
  };
  return Start(std::move(options), host, port, std::move(onFailure));
}

StartResult StartProfiling(const std::string& host, int port, FailureCallback onFailure) {
  Options options;
  options.maxConnections = kProfilingMaxConnections;
  options.maxBody = kProfilingMaxBody;
  options.watchClients = true;
  options.defaultHeaders = {{"X-Content-Type-Options", "nosniff"}};
  options.handler = AnswerProfiling;
  return Start(std::move(options), host, port, std::move(onFailure));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

HostPort SplitHostPort(std::string_view address, int defaultPort) {
  auto bad = [&](std::string_view why) {
    return HostPort{{}, 0, base::Text(fmt::format("address {}: {}", address, why))};
  };
  const base::HostPortParts parts = base::SplitHostPort(address);
  if (parts.fault == base::HostPortParts::Fault::kNoClosingBracket) return bad("missing ']'");
  if (parts.fault == base::HostPortParts::Fault::kTextAfterBracket) {
    return bad("unexpected text after ']'");
  }
  std::string_view host = parts.host;
  std::string_view portText = parts.port;
  if (!parts.bracketed && host.find(':') != std::string_view::npos) {
    // More than one colon and no brackets: a bare IPv6 address, on the default port.
    host = address;
    portText = {};
  } else if (parts.hasPort && portText.empty()) {
    return bad("missing port");
  }
  int port = defaultPort;
  if (!portText.empty()) {
    const auto r = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (r.ec != std::errc{} || r.ptr != portText.data() + portText.size() || port < 0 ||
        port > 65535) {
      return bad("invalid port");
    }
  }
  return {host.empty() ? std::string("0.0.0.0") : std::string(host), port, {}};
}

}  // namespace stelvar::http

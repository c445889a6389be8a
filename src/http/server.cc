#include "src/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/fd.h"
#include "src/base/mutex.h"
#include "src/base/strings.h"
#include "src/base/trace.h"
#include "src/http/profiling.h"

namespace stelvar::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr time_t kKeepAliveTimeoutSeconds = 1;
// How long a connection may wait for its next request (its first one included).
constexpr Clock::duration kIdleTimeout = std::chrono::seconds(kKeepAliveTimeoutSeconds);
// From the first byte of a request to the last byte of its body.
constexpr Clock::duration kRequestTimeout = std::chrono::seconds(5);
// How long one write of a response may wait for the client to make room.
constexpr Clock::duration kWriteTimeout = std::chrono::seconds(5);
// How long a refused connection is read and discarded before it is closed, so that the refusal
// reaches the client instead of being overtaken by a reset.
constexpr Clock::duration kDrainTimeout = std::chrono::seconds(1);
constexpr size_t kWorkers = 8;

// One accepted connection and the bytes received from it that the library has not read yet.
struct Connection {
  base::Fd fd;
  std::string in;
  size_t taken = 0;  // bytes of `in` the library has read
  Clock::time_point deadline;
  bool started = false;   // a byte of the next request has arrived
  bool draining = false;  // answered with a refusal: read and discarded until closed
  size_t served = 0;      // requests answered on this connection

  size_t Pending() const { return in.size() - taken; }
  // Whether the head of the next request is complete in `in`: a blank line after it.
  bool HeadComplete() const {
    const std::string_view rest = std::string_view(in).substr(taken);
    return rest.find("\r\n\r\n") != std::string_view::npos ||
           rest.find("\n\n") != std::string_view::npos;
  }
};

// Sends `answer` without waiting (what does not fit in the socket's buffer is lost).
void SendNow(int fd, std::string_view answer) {
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeadTooLongAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";

// Waits until `fd` is ready for `events`, until `deadline` or until `stopping` is set,
// whichever comes first; true when ready.
bool WaitReady(int fd, short events, Clock::time_point deadline,
               const std::atomic<bool>& stopping) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    if (stopping) return false;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto wait = std::min<Clock::duration>(left, kSlice);
    pollfd p{fd, events, 0};
    const int n =
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void PeerOrLocal(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  ip = host;
}

// The library's view of a connection while one request is read and answered: reads come from
// the bytes received already, then from the socket until the request's deadline; a write waits
// at most kWriteTimeout for room. Every wait ends when the server stops.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, const std::atomic<bool>& stopping) : c_(c), stopping_(stopping) {}

  bool is_readable() const override {
    return c_.Pending() > 0 || WaitReady(c_.fd.get(), POLLIN, c_.deadline, stopping_);
  }
  bool is_writable() const override {
    return WaitReady(c_.fd.get(), POLLOUT, Clock::now() + kWriteTimeout, stopping_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.Pending() > 0) {
      const size_t n = std::min(size, c_.Pending());
      std::memcpy(ptr, c_.in.data() + c_.taken, n);
      c_.taken += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      if (!WaitReady(c_.fd.get(), POLLIN, c_.deadline, stopping_)) return -1;
      const ssize_t n = ::recv(c_.fd.get(), ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  // Writes all of `ptr`, as a blocking socket would: the library does not retry a short write.
  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(c_.fd.get(), ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if (!WaitReady(c_.fd.get(), POLLOUT, Clock::now() + kWriteTimeout, stopping_)) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    PeerOrLocal(c_.fd.get(), true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    PeerOrLocal(c_.fd.get(), false, ip, port);
  }
  socket_t socket() const override { return c_.fd.get(); }

 private:
  Connection& c_;
  const std::atomic<bool>& stopping_;
};

class LimitedServer;

// The connections of one server, from their accept to their close. At most `maxConnections`
// are open at once. A connection waiting for a request costs no thread: one poller thread
// watches them all and reads each request's head as it arrives; only a request whose head is
// complete goes to one of kWorkers threads, which reads its body (if any) and answers it.
// When the cap is reached, a new connection takes the place of the connection that has waited
// longest for a request (preferring one whose bytes are not waiting unread in its socket), or,
// if every open connection has a request under way, is answered 503 and closed.
//
// Adopt() is called on the library's accepting thread; Stop() from any other thread.
class Connections {
 public:
  Connections(LimitedServer& server, size_t maxConnections)
      : server_(server), maxConnections_(maxConnections) {}
  ~Connections() { Stop(); }

  void Start();
  // Takes ownership of an accepted socket.
  void Adopt(int sock);
  // Closes the connections waiting for a request or for a worker without answering them, ends
  // the waits of those being answered, and joins the threads. Idempotent.
  void Stop();

 private:
  void Poll();
  void Work();
  // Reads what `c` has sent and passes it on: to a worker, back to the poller, or closed.
  void Receive(std::unique_ptr<Connection> c);
  // After a request: waits for the next one, or closes the connection.
  void Next(std::unique_ptr<Connection> c, bool keep);
  void Route(std::unique_ptr<Connection> c);
  // Hands `c` to the poller or to a worker; closes it once stopped.
  void Park(std::unique_ptr<Connection> c) REQUIRES(mu_);
  void Queue(std::unique_ptr<Connection> c) REQUIRES(mu_);
  void Close(std::unique_ptr<Connection> c);
  void Wake();

  // Constant after construction.
  LimitedServer& server_;
  const size_t maxConnections_;
  base::Fd wake_;

  std::atomic<bool> stopping_{false};
  std::vector<std::jthread> threads_;

  base::Mutex mu_;
  base::CondVar readyCv_{mu_};
  // Waiting for bytes, by the order in which they began to wait.
  std::map<uint64_t, std::unique_ptr<Connection>> parked_ GUARDED_BY(mu_);
  // Holding a complete head, waiting for a worker.
  std::deque<std::unique_ptr<Connection>> ready_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  size_t open_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

// The library's server with its connection handling replaced by Connections: its accepting
// thread hands each accepted socket over at once, and a worker asks it to read and answer one
// request at a time.
class LimitedServer : public httplib::Server {
 public:
  explicit LimitedServer(size_t maxConnections) : connections_(*this, maxConnections) {
    // The library owns and deletes the queue it gets from this factory.
    new_task_queue = [] { return new InlineQueue; };
  }

  bool AnswerOne(httplib::Stream& strm, bool closeAfter, bool& closed) {
    return process_request(strm, closeAfter, closed, nullptr);
  }
  size_t KeepAliveMaxCount() const { return keep_alive_max_count_; }
  Connections& connections() { return connections_; }

 private:
  // Runs the library's per-connection task on the accepting thread: the task only hands the
  // socket to process_and_close_socket below, which cannot block.
  class InlineQueue : public httplib::TaskQueue {
   public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
  };

  bool process_and_close_socket(socket_t sock) override {
    connections_.Adopt(sock);
    return true;
  }

  Connections connections_;
};

void Connections::Start() {
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  threads_.emplace_back([this] { Poll(); });
  for (size_t i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { Work(); });
}

void Connections::Wake() {
  const uint64_t one = 1;
  if (wake_.valid()) (void)::write(wake_.get(), &one, sizeof one);
}

namespace {

// How many of the longest-waiting connections Adopt looks at for one to replace.
constexpr int kEvictScan = 32;

// Whether the peer's bytes wait in the socket, unread.
bool HasPendingBytes(int fd) {
  char b;
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

void Connections::Adopt(int sock) {
  auto c = std::make_unique<Connection>();
  c->fd.reset(sock);
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  c->deadline = Clock::now() + kIdleTimeout;
  std::unique_ptr<Connection> evicted;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    if (open_ >= maxConnections_) {
      if (parked_.empty()) {
        SendNow(sock, kBusyAnswer);
        return;
      }
      // The longest waiting of the first few that have sent nothing yet: a probe whose request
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

void Connections::Poll() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  std::vector<std::unique_ptr<Connection>> expired;
  for (;;) {
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    {
      base::MutexLock lock(mu_);
      if (stopped_) return;
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      ids.assign(1, 0);
      const Clock::time_point now = Clock::now();
      for (auto it = parked_.begin(); it != parked_.end();) {
        if (it->second->deadline <= now) {
          expired.push_back(std::move(it->second));
          it = parked_.erase(it);
          --open_;
          continue;
        }
        next = std::min(next, it->second->deadline);
        fds.push_back(pollfd{it->second->fd.get(), POLLIN, 0});
        ids.push_back(it->first);
        ++it;
      }
    }
    expired.clear();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      (void)::read(wake_.get(), &count, sizeof count);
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
      Receive(std::move(c));
    }
  }
}

void Connections::Receive(std::unique_ptr<Connection> c) {
  char buf[4096];
  bool ended = false;
  for (;;) {
    if (!c->draining && c->Pending() >= kMaxRequestHead) break;
    const size_t room =
        c->draining ? sizeof buf : std::min(sizeof buf, kMaxRequestHead - c->Pending());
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
  if (c->draining) {
    if (ended) return Close(std::move(c));
  } else if (c->HeadComplete()) {
    base::MutexLock lock(mu_);
    return Queue(std::move(c));
  } else if (c->Pending() >= kMaxRequestHead) {
    SendNow(c->fd.get(), kHeadTooLongAnswer);
    ::shutdown(c->fd.get(), SHUT_WR);
    c->draining = true;
    c->deadline = Clock::now() + kDrainTimeout;
  } else if (ended) {
    return Close(std::move(c));
  }
  base::MutexLock lock(mu_);
  Park(std::move(c));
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
    ConnectionStream strm(*c, stopping_);
    const bool closeAfter = ++c->served >= server_.KeepAliveMaxCount() || stopping_;
    bool closed = false;
    const bool ok = server_.AnswerOne(strm, closeAfter, closed);
    Next(std::move(c), ok && !closed && !closeAfter && !stopping_);
  }
}

void Connections::Next(std::unique_ptr<Connection> c, bool keep) {
  if (!keep) return Close(std::move(c));
  c->in.erase(0, c->taken);
  c->taken = 0;
  c->started = !c->in.empty();
  c->deadline = Clock::now() + (c->started ? kRequestTimeout : kIdleTimeout);
  base::MutexLock lock(mu_);
  if (c->HeadComplete()) {
    Queue(std::move(c));
  } else {
    Park(std::move(c));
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
    parked.swap(parked_);
    ready.swap(ready_);
    open_ -= parked.size() + ready.size();
    readyCv_.SignalAll();
  }
  Wake();
  parked.clear();
  ready.clear();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

class Server::Impl {
 public:
  explicit Impl(size_t maxConnections) : svr(maxConnections) {}
  void Stop();

  // Constant after start.
  LimitedServer svr;
  int port = 0;

  // Requested by Stop(): ends the waits of profile and trace requests.
  std::stop_source stopping;
  std::atomic<bool> listenerDone{false};
  std::jthread listener;

 private:
  base::Mutex stopMu_;
  bool stopped_ GUARDED_BY(stopMu_) = false;
};

void Server::Impl::Stop() {
  base::MutexLock lock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  stopping.request_stop();
  // The library's stop() does nothing until its listen loop has marked the server running, so
  // a Stop() right after the start must wait for that (or for a listener that ended already).
  while (!svr.is_running() && !listenerDone.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  svr.stop();
  if (listener.joinable()) listener.join();
  svr.connections().Stop();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }
int Server::port() const { return impl_->port; }
void Server::Stop() { impl_->Stop(); }

namespace {

// Connections the kernel may hold ready for accept, capped by net.core.somaxconn (4096 by
// default). Once the queue is full the kernel drops a new SYN and the client sends it again
// only after a second, so the queue is sized for thousands of idle clients beyond the
// connections the server holds: a probe then waits behind them for milliseconds, not seconds.
constexpr int kListenBacklog = 4096;

void ReuseAddrOnly(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Binds, then runs the listen loop on its own thread.
StartResult Start(std::unique_ptr<Server::Impl> impl, const std::string& host, int port,
                  FailureCallback onFailure, size_t maxBody) {
  if (port < 0 || port > 65535) return {nullptr, base::Text(fmt::format("invalid port {}", port))};

  // Resolve first: the library reports a failed lookup and a failed bind alike, and errno means
  // nothing after a failed lookup.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return {nullptr, base::Platform("getaddrinfo", rc,
                                    fmt::format("lookup {}: {}", host, ::gai_strerror(rc)))};
  }
  ::freeaddrinfo(found);

  // The library listens with a backlog of 5, compiled into it: under a flood of connections the
  // kernel's accept queue fills between two accepts and drops the SYN of a probe, which the
  // client sends again only after a second. The listening socket is noted here and its backlog
  // raised once bound (listen() again on a listening socket changes only its backlog).
  int listening = -1;
  impl->svr.set_socket_options([&listening](socket_t sock) {
    ReuseAddrOnly(sock);
    listening = sock;
  });
  // A longer body, whether sized or chunked, is answered 413 without being read further.
  impl->svr.set_payload_max_length(maxBody);
  // The library closes the socket of a failed bind or listen and returns; close() and
  // freeaddrinfo() leave errno as bind() or listen() set it.
  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = impl->svr.bind_to_any_port(host);
  } else if (!impl->svr.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound < 0) {
    const int err = errno;
    if (err != 0) return {nullptr, base::FromErrno(err)};
    return {nullptr, base::Text(fmt::format("cannot bind {}:{}", host, port))};
  }
  impl->port = bound;
  // It cannot fail on a socket that listens already; if it did, the small backlog stays.
  if (listening >= 0) (void)::listen(listening, kListenBacklog);

  impl->svr.connections().Start();
  Server::Impl* raw = impl.get();
  impl->listener = std::jthread([raw, onFailure = std::move(onFailure)] {
    errno = 0;
    const bool ok = raw->svr.listen_after_bind();
    const int err = errno;
    raw->listenerDone = true;
    if (!ok && !raw->stopping.stop_requested() && onFailure) {
      onFailure(err != 0 ? base::FromErrno(err, "accept")
                         : base::Text("the HTTP listener stopped"));
    }
  });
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

void AnswerLiveness(const LivenessPages& pages, const httplib::Request& req,
                    httplib::Response& res) {
  const std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    std::string location = EscapePath(clean);
    if (const std::size_t q = req.target.find('?');
        q != std::string::npos && q + 1 < req.target.size()) {
      location += '?';
      for (unsigned char c : std::string_view(req.target).substr(q + 1)) {
        if (c <= 0x20 || c >= 0x7f) {
          fmt::format_to(std::back_inserter(location), "%{:02X}", c);
        } else {
          location += static_cast<char>(c);
        }
      }
    }
    res.status = 301;
    res.set_header("Location", location);
    return;
  }
  const PageSource* page = req.path == kReadyPath     ? &pages.ready
                           : req.path == kMetricsPath ? &pages.metrics
                                                      : nullptr;
  if (page != nullptr && *page) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      return;
    }
    PageAnswer a = (*page)();
    res.status = a.status;
    res.set_content(std::move(a.body), a.contentType);
    return;
  }
  if (req.path != kLivenessPath) {
    res.status = 404;
    return;
  }
  if (req.method != "POST") {
    res.status = 405;
    res.set_header("Allow", "POST");
    return;
  }
  res.status = 200;
}

// Methods whose request body the library reads before dispatching to a handler.
bool LibraryReadsBody(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" ||
         method == "PATCH" || method == "DELETE" || method == "OPTIONS";
}

bool HasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

// The library bounds a body of known length (set_payload_max_length) but reads a chunked one
// whole, however long. Neither server needs one: a chunked body is refused before it is read,
// with 411, and the connection closed so that its unread rest is never taken for a request.
bool RefuseChunked(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_header("Transfer-Encoding")) return false;
  res.status = 411;
  res.set_header("Connection", "close");
  return true;
}

// Profiling -----------------------------------------------------------------------------------

std::optional<std::string_view> Param(const httplib::Request& req, const char* name) {
  const auto it = req.params.find(name);
  if (it == req.params.end()) return std::nullopt;
  return std::string_view(it->second);
}

void Fail(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void AddProfilingRoutes(Server::Impl& impl) {
  httplib::Server& svr = impl.svr;
  const std::stop_token stopping = impl.stopping.get_token();

  svr.set_default_headers({{"X-Content-Type-Options", "nosniff"}});

  svr.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(profiling::IndexPage(), "text/html; charset=utf-8");
  });

  svr.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    profiling::TextResult r = profiling::Cmdline();
    if (r.err) return Fail(res, 500, r.err.text());
    res.set_content(r.body, "text/plain; charset=utf-8");
  });

  svr.Get("/debug/pprof/profile", [stopping](const httplib::Request& req, httplib::Response& res) {
    const profiling::Duration d =
        profiling::ParseSeconds(Param(req, "seconds"), false, profiling::kDefaultProfileDuration);
    if (d.err) return Fail(res, 400, d.err.text());
    profiling::TextResult r = profiling::CpuProfile(d.value, stopping);
    if (r.err) return Fail(res, 500, "Could not enable CPU profiling: " + r.err.text());
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(r.body, "application/octet-stream");
  });

  svr.Get("/debug/pprof/symbol", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("num_symbols: 1\n", "text/plain; charset=utf-8");
  });
  svr.Post("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(profiling::Symbolize(req.body), "text/plain; charset=utf-8");
  });

  svr.Get("/debug/pprof/trace", [stopping](const httplib::Request& req, httplib::Response& res) {
    const profiling::Duration d =
        profiling::ParseSeconds(Param(req, "seconds"), true, profiling::kDefaultTraceDuration);
    if (d.err) return Fail(res, 400, d.err.text());
    base::TraceResult r = base::Collect(d.value, stopping);
    if (r.err) return Fail(res, 500, "Could not take a trace: " + r.err.text());
    res.set_header("Content-Disposition", "attachment; filename=\"trace.json\"");
    res.set_content(r.json, "application/json");
  });
}

}  // namespace

StartResult StartLiveness(const std::string& host, int port, FailureCallback onFailure,
                          LivenessPages pages) {
  auto impl = std::make_unique<Server::Impl>(kLivenessMaxConnections);
  // Shared by the handlers below, which the library keeps for the server's life.
  auto answer = [pages = std::make_shared<const LivenessPages>(std::move(pages))](
                    const httplib::Request& req, httplib::Response& res) {
    AnswerLiveness(*pages, req, res);
  };
  // Every request is answered by the pre-routing handler, except those carrying a body that the
  // library reads only on its way to a regular handler: left unread, the body would be taken
  // for the next request of a kept-alive connection. Those go to catch-all handlers giving the
  // same answers.
  impl->svr.set_pre_routing_handler([answer](const httplib::Request& req, httplib::Response& res) {
    if (RefuseChunked(req, res)) return httplib::Server::HandlerResponse::Handled;
    if (HasBody(req) && LibraryReadsBody(req.method)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    answer(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string any = R"([\s\S]*)";
  impl->svr.Get(any, answer);
  impl->svr.Post(any, answer);
  impl->svr.Put(any, answer);
  impl->svr.Patch(any, answer);
  impl->svr.Delete(any, answer);
  impl->svr.Options(any, answer);
  return Start(std::move(impl), host, port, std::move(onFailure), kLivenessMaxBody);
}

StartResult StartProfiling(const std::string& host, int port, FailureCallback onFailure) {
  auto impl = std::make_unique<Server::Impl>(kProfilingMaxConnections);
  AddProfilingRoutes(*impl);
  impl->svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    return RefuseChunked(req, res) ? httplib::Server::HandlerResponse::Handled
                                   : httplib::Server::HandlerResponse::Unhandled;
  });
  return Start(std::move(impl), host, port, std::move(onFailure), kProfilingMaxBody);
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

#include "src/http/server.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/mutex.h"
#include "src/base/strings.h"
#include "src/base/trace.h"
#include "src/http/profiling.h"

namespace stelvar::http {

class Server::Impl {
 public:
  void Stop();

  // Constant after start.
  httplib::Server svr;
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
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }
int Server::port() const { return impl_->port; }
void Server::Stop() { impl_->Stop(); }

namespace {

constexpr time_t kKeepAliveTimeoutSeconds = 1;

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

  impl->svr.set_socket_options(ReuseAddrOnly);
  // A longer body, whether sized or chunked, is answered 413 without being read further.
  impl->svr.set_payload_max_length(maxBody);
  // The library looks at a stop only between requests, so a kept-alive connection waiting for
  // its next request holds Stop() until this time-out; a probe reconnects at little cost.
  impl->svr.set_keep_alive_timeout(kKeepAliveTimeoutSeconds);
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

void AnswerLiveness(const httplib::Request& req, httplib::Response& res) {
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

StartResult StartLiveness(const std::string& host, int port, FailureCallback onFailure) {
  auto impl = std::make_unique<Server::Impl>();
  // Every request is answered by the pre-routing handler, except those carrying a body that the
  // library reads only on its way to a regular handler: left unread, the body would be taken
  // for the next request of a kept-alive connection. Those go to catch-all handlers giving the
  // same answers.
  impl->svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (RefuseChunked(req, res)) return httplib::Server::HandlerResponse::Handled;
    if (HasBody(req) && LibraryReadsBody(req.method)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    AnswerLiveness(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string any = R"([\s\S]*)";
  impl->svr.Get(any, AnswerLiveness);
  impl->svr.Post(any, AnswerLiveness);
  impl->svr.Put(any, AnswerLiveness);
  impl->svr.Patch(any, AnswerLiveness);
  impl->svr.Delete(any, AnswerLiveness);
  impl->svr.Options(any, AnswerLiveness);
  return Start(std::move(impl), host, port, std::move(onFailure), kLivenessMaxBody);
}

StartResult StartProfiling(const std::string& host, int port, FailureCallback onFailure) {
  auto impl = std::make_unique<Server::Impl>();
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

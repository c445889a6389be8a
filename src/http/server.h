#pragma once

// The service's two small HTTP servers: liveness and profiling. This layer is the only code
// that speaks HTTP; callers get a Server handle, its bound port and error values.
//
// Both servers bound what a client can hold: at most k*MaxConnections connections open at once
// (at the cap a new connection takes the place of the one that has waited longest for bytes,
// or gets 503 when every open one has a request being answered); a connection waits at most
// 1 s for its next request (its first one included), a request must arrive whole, head and
// body, within 5 s of its first byte, its head within kMaxRequestHead bytes (431 otherwise);
// a write of the answer waits at most 5 s for the client. One poller thread per server accepts
// connections and reads every request, head and body, as it arrives, so a connection waiting
// for bytes holds a descriptor but no thread; 8 worker threads per server answer requests read
// whole, and an answer the client does not take at once waits for room in the poller, not in
// a worker. At most 5 requests are answered on one connection, then it is closed.
//
// Requests are read strictly (see request.h): a malformed, ambiguous or unsupported head gets
// 400 (411 for a body sent with Transfer-Encoding, 413 for a body over the limit, 505 for
// another HTTP version), always with "Connection: close", and the connection is closed after
// it without reading any further request from it. A body is read whole whatever the method.
//
// They bind with SO_REUSEADDR only (a port held by another process fails the bind instead of
// being shared).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace stelvar::http {

inline constexpr std::string_view kLivenessPath = "/api/v1/stelvar/isalive";
// The optional pages of the liveness server (LivenessPages).
inline constexpr std::string_view kReadyPath = "/api/v1/stelvar/ready";
inline constexpr std::string_view kMetricsPath = "/metrics";
// The longest request body each server reads; a longer one, sized or chunked, gets 413.
inline constexpr size_t kLivenessMaxBody = 1024;
inline constexpr size_t kProfilingMaxBody = 64 * 1024;
// The most connections each server holds open at once, waiting or being served.
inline constexpr size_t kLivenessMaxConnections = 256;
inline constexpr size_t kProfilingMaxConnections = 32;
// The longest request head (request line and header lines) either server reads.
inline constexpr size_t kMaxRequestHead = 32 * 1024;
inline constexpr int kLivenessPort = 8088;
inline constexpr std::string_view kProfilingHost = "127.0.0.1";
inline constexpr int kProfilingPort = 6060;

// Called on the server's listener thread when the server stops by itself (not through Stop()),
// with the reason. Must not call Stop() on the same server.
using FailureCallback = std::function<void(const Error&)>;

class Server {
 public:
  class Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the server if it still runs.
  ~Server();

  // The TCP port the server is bound to (the chosen one when started on port 0).
  int port() const;

  // Stops accepting connections, closes the connections waiting for a request or for a worker
  // without answering them, ends the waits of requests in progress (a profile or trace being
  // taken returns what it has so far; a read or write waiting on its client fails) and joins the
  // server's threads once the requests in progress have ended. Idempotent. Must not be called
  // from a request handler of this server.
  void Stop();

 private:
  std::unique_ptr<Impl> impl_;
};

struct [[nodiscard]] StartResult {
  std::unique_ptr<Server> server;  // null when err is set
  Error err;
};

// A page made at each request, on a worker thread of the server.
struct PageAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
};
using PageSource = std::function<PageAnswer()>;

// The pages the liveness server serves beside liveness, each for GET and HEAD; a page without
// a source is not served (404).
struct LivenessPages {
  PageSource ready;    // kReadyPath
  PageSource metrics;  // kMetricsPath
};

// Liveness server on host:port ("0.0.0.0" for every IPv4 interface, "::" for every interface of
// both families; port 0 picks a free port):
//   POST kLivenessPath               -> 200, empty body
//   another method on kLivenessPath  -> 405, empty body, "Allow: POST"
//   GET or HEAD kReadyPath, kMetricsPath -> the page from `pages`
//   another method on those          -> 405, empty body, "Allow: GET, HEAD"
//   another clean path               -> 404
//   a path not in clean form         -> 301 to CleanPath(path), the query kept
// The bind happens before this returns: a taken port gives an error whose text is the bind's
// errno text ("Address already in use"); the caller logs it.
StartResult StartLiveness(const std::string& host, int port, FailureCallback onFailure = {},
                          LivenessPages pages = {});

// Profiling server on host:port (by default kProfilingHost:kProfilingPort), serving only
//   GET  /debug/pprof/                 an HTML index of the endpoints below
//   GET  /debug/pprof/cmdline          the command line, arguments separated by NUL
//   GET  /debug/pprof/profile?seconds= a gperftools CPU profile (default 30 s)
//   GET  /debug/pprof/symbol           "num_symbols: 1\n"
//   POST /debug/pprof/symbol           "+"-separated addresses -> "0x<addr> <symbol>" lines
//   GET  /debug/pprof/trace?seconds=   the service's spans as Chrome trace-event JSON (default 1 s)
// and 404 for anything else. A profile or trace asked for while another is being taken gets
// 500 with the reason; "seconds" above profiling::kMaxDuration (300) gets 400. A profile or trace
// ends early, answering what it has, when its client hangs up or the server stops. Bind errors
// as for StartLiveness.
StartResult StartProfiling(const std::string& host, int port, FailureCallback onFailure = {});

// The clean form of a request path, the way the liveness router compares paths: repeated
// slashes collapsed, "." and ".." segments resolved (never above the root), a leading "/"
// added, and a trailing "/" kept (except that the root stays "/").
std::string CleanPath(std::string_view path);

struct [[nodiscard]] HostPort {
  std::string host;
  int port = 0;
  Error err;
};

// Splits an address such as "127.0.0.1:6060", "[::1]:6060", ":6060" (host "0.0.0.0", every
// interface) or a bare host "10.0.0.5" (which takes `defaultPort`).
HostPort SplitHostPort(std::string_view address, int defaultPort);

}  // namespace stelvar::http

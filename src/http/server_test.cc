#include "src/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/base/fd.h"

namespace stelvar::http {
namespace {

std::unique_ptr<Server> MustStartLiveness(LivenessPages pages = {}) {
  StartResult r = StartLiveness("127.0.0.1", 0, {}, std::move(pages));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_NE(r.server, nullptr);
  return std::move(r.server);
}

// Sends `request` on a fresh connection and returns all that comes back until the server
// closes it.
std::string RawExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

httplib::Client ClientFor(const Server& server) {
  httplib::Client cli("127.0.0.1", server.port());
  cli.set_url_encode(false);  // send the paths exactly as written
  return cli;
}

base::Fd ConnectNonBlocking(int port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  EXPECT_TRUE(fd.valid()) << std::strerror(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    EXPECT_EQ(errno, EINPROGRESS) << std::strerror(errno);
  }
  return fd;
}

base::Fd Connect(int port) {
  base::Fd fd = ConnectNonBlocking(port);
  pollfd p{fd.get(), POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Waits up to `limit` for the server to close `fd` (reading and dropping what it sends); true
// when it did.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Raises the soft descriptor limit to at least `want`; false when the hard limit is lower.
bool RaiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

TEST(LivenessTest, RoutingTable) {
  auto server = MustStartLiveness();
  ASSERT_NE(server, nullptr);
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;  // expected Location header, "" for none
  };
  const Case cases[] = {
      {"POST", "/api/v1/stelvar/isalive", 200, ""},
      {"POST", "/api/v1/stelvar/isalive?probe=1", 200, ""},
      {"GET", "/api/v1/stelvar/isalive", 405, ""},
      {"HEAD", "/api/v1/stelvar/isalive", 405, ""},
      {"PUT", "/api/v1/stelvar/isalive", 405, ""},
      {"DELETE", "/api/v1/stelvar/isalive", 405, ""},
      {"PATCH", "/api/v1/stelvar/isalive", 405, ""},
      {"OPTIONS", "/api/v1/stelvar/isalive", 405, ""},
      {"TRACE", "/api/v1/stelvar/isalive", 405, ""},
      {"CONNECT", "/api/v1/stelvar/isalive", 405, ""},
      {"POST", "/api/v1/stelvar/isalive/", 404, ""},
      {"POST", "/api/v1/stelvar", 404, ""},
      {"POST", "/API/v1/stelvar/isalive", 404, ""},
      {"GET", "/", 404, ""},
      // Pages without a source are not served.
      {"GET", "/metrics", 404, ""},
      {"GET", "/api/v1/stelvar/ready", 404, ""},
      {"POST", "//api/v1/stelvar/isalive", 301, "/api/v1/stelvar/isalive"},
      {"POST", "/api/v1//stelvar/isalive", 301, "/api/v1/stelvar/isalive"},
      {"GET", "/api/v1/./stelvar/isalive", 301, "/api/v1/stelvar/isalive"},
      {"POST", "/api/v1/x/../stelvar/isalive?a=b&c", 301, "/api/v1/stelvar/isalive?a=b&c"},
      {"POST", "/api/v1/stelvar/isalive/.", 301, "/api/v1/stelvar/isalive"},
      {"POST", "/api/v1/stelvar/isalive/./", 301, "/api/v1/stelvar/isalive/"},
      {"POST", "/../../api/v1/stelvar/isalive", 301, "/api/v1/stelvar/isalive"},
      {"GET", "/a//b/?", 301, "/a/b/"},
  };
  auto cli = ClientFor(*server);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = cli.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Location"), c.location);
    if (c.status == 200 || c.status == 405) {
      EXPECT_EQ(res->body, "");
    }
    if (c.status == 405) {
      EXPECT_EQ(res->get_header_value("Allow"), "POST");
    }
  }
}

TEST(LivenessTest, PagesBesideLiveness) {
  int made = 0;
  LivenessPages pages;
  pages.ready = [] { return PageAnswer{503, "stopping\n"}; };
  pages.metrics = [&made] {
    ++made;
    return PageAnswer{200, "m_total 1\n", "text/plain; version=0.0.4; charset=utf-8"};
  };
  auto server = MustStartLiveness(std::move(pages));
  ASSERT_NE(server, nullptr);
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* allow;
    const char* location;
  } cases[] = {
      {"GET", "/metrics", 200, "m_total 1\n", "", ""},
      {"HEAD", "/metrics", 200, "", "", ""},
      {"GET", "/metrics?name=x", 200, "m_total 1\n", "", ""},
      {"GET", "/api/v1/stelvar/ready", 503, "stopping\n", "", ""},
      {"POST", "/metrics", 405, "", "GET, HEAD", ""},
      {"DELETE", "/api/v1/stelvar/ready", 405, "", "GET, HEAD", ""},
      {"GET", "/metrics/", 404, nullptr, "", ""},
      {"GET", "/api/v1/stelvar/ready/x", 404, nullptr, "", ""},
      {"GET", "//metrics", 301, nullptr, "", "/metrics"},
      // Liveness answers as without pages.
      {"POST", "/api/v1/stelvar/isalive", 200, "", "", ""},
      {"GET", "/api/v1/stelvar/isalive", 405, "", "POST", ""},
  };
  auto cli = ClientFor(*server);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = cli.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(res->body, c.body);
    }
    EXPECT_EQ(res->get_header_value("Allow"), c.allow);
    EXPECT_EQ(res->get_header_value("Location"), c.location);
  }
  // Each page is made at its request.
  EXPECT_EQ(made, 3);
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(made, 4);
}

// The client decodes header values, so this one reads the answer off the socket.
TEST(LivenessTest, RedirectLocationIsEscaped) {
  auto server = MustStartLiveness();
  ASSERT_NE(server, nullptr);
  const std::string answer =
      RawExchange(server->port(),
                  "GET /a/%0D%0Aset-cookie:x/%20y/.?q=%0D HTTP/1.1\r\nHost: x\r\n"
                  "Connection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 301 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nLocation: /a/%0D%0Aset-cookie:x/%20y?q=%0D\r\n"), std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("\nset-cookie"), std::string::npos) << answer;
}

// A body on any route is read whole, so the next request on the kept-alive connection is
// parsed from its own first byte.
TEST(LivenessTest, BodiesDoNotLeakIntoTheNextRequest) {
  auto server = MustStartLiveness();
  ASSERT_NE(server, nullptr);
  auto cli = ClientFor(*server);
  cli.set_keep_alive(true);
  const struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"POST", "/api/v1/stelvar/isalive", 200},
      {"POST", "/elsewhere", 404},
      {"PUT", "/api/v1/stelvar/isalive", 405},
      {"POST", "//api/v1/stelvar/isalive", 301},
      // Methods that take no body: one sent anyway is read and dropped.
      {"GET", "/api/v1/stelvar/isalive", 405},
      {"HEAD", "/api/v1/stelvar/isalive", 405},
      {"OPTIONS", "/api/v1/stelvar/isalive", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.body = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    req.set_header("Content-Type", "text/plain");
    auto res = cli.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    auto probe = cli.Post(std::string(kLivenessPath));
    ASSERT_TRUE(probe) << httplib::to_string(probe.error());
    EXPECT_EQ(probe->status, 200);
  }
}

// A sized body over the limit gets 413; a chunked one, which the library would read whole
// however long, is refused before it is read.
TEST(ServerTest, LongBodiesAreRefusedSizedOrChunked) {
  auto chunked = [](size_t chunks) {
    std::string body;
    for (size_t i = 0; i < chunks; ++i) body += "400\r\n" + std::string(1024, 'x') + "\r\n";
    return body + "0\r\n\r\n";
  };
  auto request = [](const std::string& path, const std::string& headers, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n" +
           body;
  };
  auto sized = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  auto liveness = MustStartLiveness();
  ASSERT_NE(liveness, nullptr);
  StartResult p = StartProfiling("127.0.0.1", 0);
  ASSERT_FALSE(p.err) << p.err.text();
  const std::string symbol = "/debug/pprof/symbol";
  const struct {
    const char* name;
    int port;
    std::string request;
    const char* status;
  } cases[] = {
      {"liveness, sized, at the limit", liveness->port(),
       request(std::string(kLivenessPath), sized(kLivenessMaxBody),
               std::string(kLivenessMaxBody, 'x')),
       "HTTP/1.1 200"},
      {"liveness, sized, over", liveness->port(),
       request(std::string(kLivenessPath), sized(kLivenessMaxBody + 1),
               std::string(kLivenessMaxBody + 1, 'x')),
       "HTTP/1.1 413"},
      {"liveness, chunked", liveness->port(),
       request(std::string(kLivenessPath), "Transfer-Encoding: chunked\r\n", chunked(4)),
       "HTTP/1.1 411"},
      {"profiling, sized, over", p.server->port(),
       request(symbol, sized(kProfilingMaxBody + 1), std::string(kProfilingMaxBody + 1, 'x')),
       "HTTP/1.1 413"},
      {"profiling, chunked", p.server->port(),
       request(symbol, "Transfer-Encoding: chunked\r\n", chunked(65)), "HTTP/1.1 411"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = RawExchange(c.port, c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, answer.find('\r'));
  }
  p.server->Stop();
}

struct Exchange {
  std::string answer;
  bool closed = false;  // the server closed the connection (rather than the wait running out)
};

// Sends `request` on a fresh connection and reads what comes back for up to 5 s or until the
// server closes the connection.
Exchange SendAndRead(int port, const std::string& request) {
  Exchange e;
  base::Fd fd = Connect(port);
  const timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The server may refuse and close before all of it is sent.
  (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      e.answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    e.closed = n == 0 || (n < 0 && errno == ECONNRESET);
    return e;
  }
}

size_t CountAnswers(const std::string& answer) {
  size_t n = 0;
  for (size_t pos = answer.find("HTTP/1."); pos != std::string::npos;
       pos = answer.find("HTTP/1.", pos + 1)) {
    ++n;
  }
  return n;
}

// Heads that two readers could take apart differently are refused, with "Connection: close",
// and the connection really closes: a request sent after one on the same connection (here one
// for a page both servers would serve) is never answered.
TEST(ServerTest, AmbiguousOrMalformedHeadsAreRefusedAndTheConnectionClosed) {
  LivenessPages pages;
  pages.metrics = [] { return PageAnswer{200, "m_total 1\n"}; };
  auto liveness = MustStartLiveness(std::move(pages));
  ASSERT_NE(liveness, nullptr);
  StartResult profiling = StartProfiling("127.0.0.1", 0);
  ASSERT_FALSE(profiling.err) << profiling.err.text();

  const struct {
    const char* name;
    std::string line;  // the request line; "" for a POST to the server's own page
    std::string headers;
    const char* status;
  } cases[] = {
      {"two Content-Length", "", "Host: x\r\nContent-Length: 0\r\nContent-Length: 36\r\n", "400"},
      {"two equal Content-Length", "", "Host: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n",
       "400"},
      {"Content-Length list", "", "Host: x\r\nContent-Length: 0, 36\r\n", "400"},
      {"Content-Length in hex", "", "Host: x\r\nContent-Length: 0x24\r\n", "400"},
      {"Content-Length with text", "", "Host: x\r\nContent-Length: 36abc\r\n", "400"},
      {"Content-Length signed", "", "Host: x\r\nContent-Length: +36\r\n", "400"},
      {"Content-Length empty", "", "Host: x\r\nContent-Length:\r\n", "400"},
      {"Content-Length huge", "", "Host: x\r\nContent-Length: 99999999999999999999\r\n", "400"},
      {"Transfer-Encoding and Content-Length", "",
       "Host: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 36\r\n", "400"},
      {"folded Transfer-Encoding", "", "Host: x\r\nTransfer-Encoding:\r\n chunked\r\n", "400"},
      {"folded header", "", "Host: x\r\nX-A: 1\r\n\t2\r\nContent-Length: 0\r\n", "400"},
      {"space before the colon", "", "Host: x\r\nContent-Length : 36\r\n", "400"},
      {"tab before the colon", "", "Host: x\r\nX-A\t: 1\r\nContent-Length: 0\r\n", "400"},
      {"bare CR in a value", "", "Host: x\r\nX-A: 1\r2\r\nContent-Length: 0\r\n", "400"},
      {"bare CR ending a line", "", "Host: x\r\nX-A: 1\rContent-Length: 0\r\n", "400"},
      {"NUL in a value", "", std::string("Host: x\r\nX-A: 1\0 2\r\nContent-Length: 0\r\n", 39),
       "400"},
      {"control byte in a value", "", "Host: x\r\nX-A: 1\x01\r\nContent-Length: 0\r\n", "400"},
      {"line without a colon", "", "Host: x\r\nX-A\r\nContent-Length: 0\r\n", "400"},
      {"no Host", "", "Content-Length: 0\r\n", "400"},
      {"two Hosts", "", "Host: x\r\nHost: y\r\nContent-Length: 0\r\n", "400"},
      {"chunked", "", "Host: x\r\nTransfer-Encoding: chunked\r\n", "411"},
      {"an unknown expectation", "", "Host: x\r\nExpect: 200-ok\r\nContent-Length: 0\r\n", "417"},
      {"two spaces in the request line", "GET  / HTTP/1.1", "Host: x\r\n", "400"},
      {"absolute target", "GET http://x/ HTTP/1.1", "Host: x\r\n", "400"},
      {"an unknown method", "BREW / HTTP/1.1", "Host: x\r\n", "400"},
      {"a lowercase method", "get / HTTP/1.1", "Host: x\r\n", "400"},
      {"no version", "GET /", "Host: x\r\n", "400"},
      {"another version", "GET / HTTP/1.2", "Host: x\r\n", "505"},
      {"a malformed version", "GET / HTTP/11", "Host: x\r\n", "400"},
      {"NUL in the target", std::string("GET /\0 HTTP/1.1", 15), "Host: x\r\n", "400"},
  };
  // 36 bytes: the size some heads above give their body, so that a reader trusting that size
  // would take it as the body and one ignoring it as the next request.
  const std::string next = "GET /metrics HTTP/1.1\r\nHost: xyz\r\n\r\n";
  ASSERT_EQ(next.size(), 36u);
  const struct {
    const char* name;
    int port;
    std::string post;
  } servers[] = {
      {"liveness", liveness->port(), "POST /api/v1/stelvar/isalive HTTP/1.1"},
      {"profiling", profiling.server->port(), "POST /debug/pprof/symbol HTTP/1.1"},
  };
  for (const auto& server : servers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(server.name) + ": " + c.name);
      const std::string line = c.line.empty() ? server.post : c.line;
      const Exchange e = SendAndRead(server.port, line + "\r\n" + c.headers + "\r\n" + next);
      EXPECT_EQ(e.answer.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u) << e.answer;
      EXPECT_NE(e.answer.find("\r\nConnection: close\r\n"), std::string::npos) << e.answer;
      EXPECT_EQ(CountAnswers(e.answer), 1u) << e.answer;
      EXPECT_TRUE(e.closed) << "the connection stayed open";
    }
  }
  // The same requests well formed are answered, the one after them included.
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    const Exchange e = SendAndRead(
        server.port, server.post + "\r\nHost: x\r\nContent-Length: 0\r\n\r\n" +
                         "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(e.answer.rfind("HTTP/1.1 200 ", 0), 0u) << e.answer;
    EXPECT_EQ(CountAnswers(e.answer), 2u) << e.answer;
    EXPECT_TRUE(e.closed);
  }
  profiling.server->Stop();
}

// What the grammar allows, in its less common forms, is answered as usual.
TEST(ServerTest, UncommonButWellFormedHeadsAreAnswered) {
  auto server = MustStartLiveness();
  ASSERT_NE(server, nullptr);
  const std::string line = "POST /api/v1/stelvar/isalive HTTP/1.1";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"LF line ends", line + "\nHost: x\nConnection: close\nContent-Length: 0\n\n"},
      {"an empty line first", "\r\n" + line + "\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 without Host", "POST /api/v1/stelvar/isalive HTTP/1.0\r\n\r\n"},
      {"blanks around a value", line + "\r\nHost: \t x \t\r\nConnection: close\r\n\r\n"},
      {"lowercase names",
       line + "\r\nhost: x\r\nconnection: close\r\ncontent-length: 4\r\n\r\nabcd"},
      {"leading zeros",
       line + "\r\nHost: x\r\nConnection: close\r\nContent-Length: 0004\r\n\r\nabcd"},
      {"obs-text in a value",
       line + "\r\nHost: x\r\nX-A: caf\xc3\xa9\r\nConnection: close\r\n\r\n"},
      {"expecting 100-continue",
       line +
           "\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: 4\r\n\r\n"
           "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = SendAndRead(server->port(), c.request);
    EXPECT_EQ(e.answer.rfind("HTTP/1.1 200 ", 0), 0u) << e.answer;
    EXPECT_TRUE(e.closed);
  }
}

// Pipelined requests are answered in order, at most 5 on one connection: the fifth answer says
// "Connection: close" and the connection ends. A body on a GET is read as its body.
TEST(ServerTest, PipelinedRequestsGetFiveAnswersThenClose) {
  LivenessPages pages;
  pages.metrics = [] { return PageAnswer{200, "m_total 1\n"}; };
  auto server = MustStartLiveness(std::move(pages));
  ASSERT_NE(server, nullptr);
  const std::string probe =
      "POST /api/v1/stelvar/isalive HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::string smuggled = "POST /api/v1/stelvar/isalive HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string getWithBody =
      "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
      "\r\n\r\n" + smuggled;
  const Exchange e =
      SendAndRead(server->port(), probe + getWithBody + probe + probe + probe + probe + probe);
  EXPECT_EQ(CountAnswers(e.answer), 5u) << e.answer;
  EXPECT_EQ(e.answer.find("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Content-Length: 10\r\n\r\nm_total 1\n"),
            e.answer.find("HTTP/1.1", 1))
      << e.answer;
  const size_t fifth = e.answer.rfind("HTTP/1.1 ");
  EXPECT_EQ(e.answer.find("Connection: close"), e.answer.find("Connection: close", fifth))
      << "only the last answer closes: " << e.answer;
  EXPECT_TRUE(e.closed);
}

// Clients that ask for a large page and never read the answer hold no worker: with more of
// them than there are workers, a probe is still answered before their answers' write time-out.
TEST(ServerTest, ClientsThatDoNotReadHoldNoWorker) {
  const std::string page(2 << 20, 'm');
  LivenessPages pages;
  pages.metrics = [&page] { return PageAnswer{200, page}; };
  auto server = MustStartLiveness(std::move(pages));
  ASSERT_NE(server, nullptr);
  std::string asks;
  for (int i = 0; i < 5; ++i) asks += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<base::Fd> readers;
  for (int i = 0; i < 12; ++i) {
    readers.push_back(Connect(server->port()));
    ASSERT_EQ(::send(readers.back().get(), asks.data(), asks.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(asks.size()));
  }
  auto cli = ClientFor(*server);
  cli.set_read_timeout(3);
  auto probe = cli.Post(std::string(kLivenessPath));
  ASSERT_TRUE(probe) << httplib::to_string(probe.error());
  EXPECT_EQ(probe->status, 200);
}

TEST(ServerTest, TakenPortFailsTheBindWithTheErrnoText) {
  auto first = MustStartLiveness();
  ASSERT_NE(first, nullptr);
  StartResult second = StartLiveness("127.0.0.1", first->port());
  EXPECT_EQ(second.server, nullptr);
  EXPECT_EQ(second.err.text(), "Address already in use");
  EXPECT_EQ(base::PlatformNumber(second.err, "errno"), EADDRINUSE);

  StartResult profiling = StartProfiling("127.0.0.1", first->port());
  EXPECT_EQ(profiling.err.text(), "Address already in use");

  // The first is untouched.
  auto res = ClientFor(*first).Post(std::string(kLivenessPath));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(ServerTest, UnresolvableHostIsAnError) {
  StartResult r = StartLiveness("no-such-host.invalid", 0);
  EXPECT_EQ(r.server, nullptr);
  EXPECT_NE(r.err.text().find("lookup no-such-host.invalid"), std::string::npos) << r.err.text();
}

TEST(ServerTest, StopEndsIdleConnectionsAndFreesThePort) {
  // Stopped at once, before the listener has run.
  auto quick = MustStartLiveness();
  ASSERT_NE(quick, nullptr);
  quick->Stop();

  auto server = MustStartLiveness();
  ASSERT_NE(server, nullptr);
  const int port = server->port();
  auto cli = ClientFor(*server);
  cli.set_keep_alive(true);
  auto res = cli.Post(std::string(kLivenessPath));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // The kept-alive connection is idle: it ends with the server.
  server->Stop();
  server->Stop();
  EXPECT_FALSE(cli.Post(std::string(kLivenessPath)));

  StartResult again = StartLiveness("127.0.0.1", port);
  EXPECT_FALSE(again.err) << again.err.text();
}

// A client that starts a request and then stalls, or sends it a byte at a time, is dropped
// after the request time-out instead of holding the connection; a connection that never
// sends a byte is closed too.
TEST(ServerTest, SlowAndStalledClientsAreDropped) {
  auto server = MustStartLiveness();
  ASSERT_NE(server, nullptr);
  const struct {
    const char* name;
    std::string sent;
    bool trickle;  // one byte every 200 ms; the server must close before the last
  } cases[] = {
      {"nothing sent", "", false},
      {"half a request line", "POST /api/v1/stel", false},
      {"a head without its end", "POST / HTTP/1.1\r\nHost: x\r\n", false},
      {"a trickled head", "POST / HTTP/1.1\r\nX-Slow: " + std::string(100, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Fd fd = Connect(server->port());
    if (c.trickle) {
      bool closed = false;
      for (char ch : c.sent) {
        if (::send(fd.get(), &ch, 1, MSG_NOSIGNAL) != 1 ||
            ClosedWithin(fd.get(), std::chrono::milliseconds(200))) {
          closed = true;
          break;
        }
      }
      EXPECT_TRUE(closed) << "the trickle was read to its end";
      continue;
    }
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.sent.size()));
    }
    EXPECT_TRUE(ClosedWithin(fd.get(), std::chrono::seconds(15)));
  }
}

// A request head is bounded as a whole, not only line by line: many short header lines that
// add up past the bound get 431 and a closed connection.
TEST(ServerTest, OversizedHeadsAreRefused) {
  auto server = MustStartLiveness();
  ASSERT_NE(server, nullptr);
  const std::string line = "X-Filler: " + std::string(88, 'f') + "\r\n";  // 100 bytes
  std::string many;
  while (many.size() < 2 * kMaxRequestHead) many += line;
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"a few kilobytes of headers",
       "POST " + std::string(kLivenessPath) +
           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n" +
           many.substr(0, 40 * 100) + "\r\n",
       "HTTP/1.1 200"},
      {"many header lines", "POST / HTTP/1.1\r\nHost: x\r\n" + many + "\r\n", "HTTP/1.1 431"},
      {"no end in sight", "POST / HTTP/1.1\r\nHost: x\r\n" + many, "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Fd fd = Connect(server->port());
    // The server may answer and close before the whole head is sent.
    (void)::send(fd.get(), c.request.data(), c.request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0)
      answer.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, answer.find('\r'));
  }
}

// Thousands of connections that never send a byte, and a client pushing a huge chunked body,
// must neither take every descriptor of the process nor keep a probe from being answered; the
// server still stops promptly with all of them open.
TEST(ServerTest, KeepsAnsweringUnderAConnectionFlood) {
  constexpr int kIdle = 2000;
  if (!RaiseDescriptorLimit(kIdle + 512)) {
    GTEST_SKIP() << "the hard descriptor limit (ulimit -Hn) is below " << kIdle + 512
                 << ", too low for the flood's client sockets";
  }
  auto server = MustStartLiveness();
  ASSERT_NE(server, nullptr);
  const int port = server->port();
  const int fdsBefore = OpenDescriptors();
  const long rssBefore = ResidentKiB();

  // The idle connections: each one the server closes is opened again at once.
  std::atomic<bool> flooding{true};
  std::jthread idle([&] {
    std::vector<base::Fd> fds;
    for (int i = 0; i < kIdle; ++i) fds.push_back(ConnectNonBlocking(port));
    std::vector<pollfd> polled(kIdle);
    while (flooding) {
      for (int i = 0; i < kIdle; ++i) polled[i] = pollfd{fds[i].get(), POLLIN, 0};
      if (::poll(polled.data(), polled.size(), 10) <= 0) continue;
      for (int i = 0; i < kIdle; ++i) {
        if (polled[i].revents == 0) continue;
        char byte;
        if (::recv(fds[i].get(), &byte, 1, MSG_DONTWAIT) > 0) continue;
        fds[i] = ConnectNonBlocking(port);
      }
    }
  });

  std::atomic<long long> floodSent{0};
  std::jthread chunked([&] {
    base::Fd fd = Connect(port);
    const std::string head = "POST " + std::string(kLivenessPath) +
                             " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    if (::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    while (flooding && floodSent < 100LL * 1024 * 1024) {
      const ssize_t n = ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      floodSent += n;
    }
  });

  // The most descriptors the server holds while the flood runs (the client's sockets, the
  // idle ones and the chunked one, are counted out).
  int serverFds = 0;
  long rssDuring = 0;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    serverFds = std::max(serverFds, OpenDescriptors() - fdsBefore - kIdle - 1);
    rssDuring = std::max(rssDuring, ResidentKiB());
  }

  auto cli = ClientFor(*server);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(5);
  const auto asked = std::chrono::steady_clock::now();
  auto probe = cli.Post(std::string(kLivenessPath));
  const auto probeTime = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(probe) << "the probe was not answered: " << httplib::to_string(probe.error());
  EXPECT_EQ(probe->status, 200);
  EXPECT_LE(serverFds, static_cast<int>(kLivenessMaxConnections) + 8)
      << "descriptors held by the server during the flood";

  const auto stopAsked = std::chrono::steady_clock::now();
  server->Stop();
  const auto stopTime = std::chrono::steady_clock::now() - stopAsked;
  flooding = false;
  EXPECT_LT(stopTime, std::chrono::seconds(5)) << "Stop() with the flood's connections open";

  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::printf(
      "flood: server descriptors %d, RSS %ld KiB before and %ld KiB during (with %d client "
      "sockets), probe %lld ms, chunked bytes sent %lld, Stop() %lld ms\n",
      serverFds, rssBefore, rssDuring, kIdle,
      static_cast<long long>(duration_cast<milliseconds>(probeTime).count()),
      static_cast<long long>(floodSent),
      static_cast<long long>(duration_cast<milliseconds>(stopTime).count()));
}

TEST(CleanPathTest, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a//b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../a/../..", "/"},
      {"/a/b/.", "/a/b"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

TEST(SplitHostPortTest, Table) {
  const struct {
    const char* in;
    const char* host;
    int port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:6060", "127.0.0.1", 6060, true},
      {":7070", "0.0.0.0", 7070, true},
      {"10.1.2.3", "10.1.2.3", 6060, true},
      {"[::1]:7070", "::1", 7070, true},
      {"[::]", "::", 6060, true},
      {"::1", "::1", 6060, true},
      {"localhost:0", "localhost", 0, true},
      {"host:", "", 0, false},
      {"host:65536", "", 0, false},
      {"host:http", "", 0, false},
      {"[::1", "", 0, false},
      {"[::1]x", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    HostPort hp = SplitHostPort(c.in, kProfilingPort);
    EXPECT_EQ(hp.err.ok(), c.ok) << hp.err.text();
    if (c.ok) {
      EXPECT_EQ(hp.host, c.host);
      EXPECT_EQ(hp.port, c.port);
    }
  }
}

}  // namespace
}  // namespace stelvar::http

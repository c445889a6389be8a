/*
 * Gives tests a certificate set, temporary directories and both ends of a loopback TLS connection.
 * The set is made once by running a script, and the file paths handed to the server or the PEM
 * tests are built on its directory. Start loads the server's files, opens the listener and only
 * then starts a thread that polls, accepts and serves one connection after another;
 * ClientHandshake plays the other end and waits for the greeting. The thread shares just the
 * handshake count, an atomic, and the last error, under a mutex, with the test.
 */
#include "src/ssl/testing/tls.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifndef STELVAR_CERTS_SCRIPT
#error "STELVAR_CERTS_SCRIPT must name scripts/certs"
#endif

// POSIX leaves it to the program to declare this; it hands the test's environment on to the
// script.
extern char** environ;

namespace stelvar::ssl::testing {
namespace {

// Reads and writes give up after 10 seconds, so a stalled peer makes a test fail instead of
// hanging it, or the server's join, for ever.
void setTimeouts(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Error runCertsScript(const std::string& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string script = STELVAR_CERTS_SCRIPT;
  char* argv[] = {script.data(), const_cast<char*>(dir.c_str()), nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, script.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno isn't used here.
  if (rc != 0) return base::FromErrno(rc, "run " + script);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The message carries the raw wait status, not the exit code: on Linux a script ending with exit
  // 1 shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Text(script + " " + dir + " failed (status " + std::to_string(status) + ")");
  }
  return {};
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so it needs this writable
  // string, and path_ takes the result only on success.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/stelvar-test-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The overload with an error code doesn't report failures by throwing, which in a destructor
  // would end the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

const CertsDir& TestCertsDir() {
  // Initialised once even with concurrent callers, which wait for the first. A failure is kept as
  // well: the script isn't run again.
  static const CertsDir dir = [] {
    CertsDir d;
    if (const char* env = std::getenv("STELVAR_TEST_CERTS"); env != nullptr && *env != '\0') {
      d.path = env;
      return d;
    }
    // Static because a plain local would delete the directory as soon as this lambda returns.
    static TempDir generated;  // removed at exit
    if (generated.path().empty()) {
      d.err = base::FromErrno(errno, "mkdtemp");
      return d;
    }
    d.path = generated.path() + "/certs";
    d.err = runCertsScript(d.path);
    return d;
  }();
  return dir;
}

std::string CertPath(std::string_view file) {
  return TestCertsDir().path + "/" + std::string(file);
}

ReadResult ReadTestFile(const std::string& path) { return base::ReadWholeFile(path); }

Error WriteTestFile(const std::string& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return base::Text("create directories for " + path + ": " + ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the test of the
  // stream below.
  out.close();
  if (!out) return base::Text("write " + path + " failed");
  return {};
}

Listener ListenLoopback(int backlog) {
  Listener out;
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    out.err = base::FromErrno(errno, "socket");
    return out;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one; getsockname then writes the choice back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // The chain stops at the first call that fails, so errno belongs to that step.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    out.err = base::FromErrno(errno, "listen");
    return out;
  }
  out.fd = std::move(fd);
  out.port = ntohs(addr.sin_port);
  return out;
}

std::unique_ptr<TlsTestServer> TlsTestServer::Start(const TlsTestServerOptions& options,
                                                    Error* err) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
  // Errors left by earlier calls on this thread would otherwise be reported as the cause of a
  // failed load.
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  // The certificate goes in first, so that loading the key also checks that the two belong
  // together.
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), options.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    *err = OpenSSLError("test server: load " + options.certFile + " / " + options.keyFile);
    return nullptr;
  }
  // Send exactly the chain of certFile, not one completed from the client CA store.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);
  if (!options.clientCAFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), options.clientCAFile.c_str(), nullptr) != 1) {
      *err = OpenSSLError("test server: load " + options.clientCAFile);
      return nullptr;
    }
    // SSL_VERIFY_PEER alone would still accept a client that sends no certificate; the second flag
    // refuses it.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }

  Listener listener = ListenLoopback(16);
  if (listener.err) {
    *err = base::Text("test server: " + listener.err.text());
    return nullptr;
  }
  // make_unique needs a public constructor; PassKey, which only this class can create, keeps
  // others from calling it.
  auto server = std::make_unique<TlsTestServer>(PassKey(), std::move(ctx), std::move(listener.fd),
                                                listener.port);
  // The thread uses the object through a raw pointer, which holds because the destructor joins it
  // before any member goes. The socket already listens, so a client may connect as soon as Start
  // returns.
  server->thread_ = std::jthread([s = server.get()](std::stop_token st) { s->serve(st); });
  return server;
}

TlsTestServer::TlsTestServer(PassKey, SslCtxPtr ctx, base::Fd listenFd, uint16_t port)
    : ctx_(std::move(ctx)), listenFd_(std::move(listenFd)), port_(port) {}

TlsTestServer::~TlsTestServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::string TlsTestServer::lastError() const {
  std::lock_guard lock(mu_);
  return lastError_.text();
}

void TlsTestServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listenFd_.get(), POLLIN, 0};
    // A timeout or an interrupted poll both go back to the stop check, so an idle server notices a
    // stop request within about 20 ms.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serveOne(fd);
  }
}

void TlsTestServer::serveOne(int rawFd) {
  base::Fd fd(rawFd);
  setTimeouts(fd.get());
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl) return;
  // SSL_set_fd doesn't hand over the descriptor: fd still owns it, and ssl, declared later, is
  // freed first.
  SSL_set_fd(ssl.get(), fd.get());
  const int rc = SSL_accept(ssl.get());
  if (rc != 1) {
    Error e = HandshakeError(ssl.get(), rc, "test server handshake");
    std::lock_guard lock(mu_);
    lastError_ = e;
    return;
  }
  // Counted before the greeting goes out, so a client that has read it finds its handshake in the
  // count.
  ++handshakes_;
  SSL_write(ssl.get(), "ok\n", 3);
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

HandshakeResult ClientHandshake(SSL_CTX* ctx, uint16_t port, std::string_view host) {
  HandshakeResult out;
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    out.err = base::FromErrno(errno, "socket");
    return out;
  }
  setTimeouts(fd.get());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out.err = base::FromErrno(errno, "connect");
    return out;
  }
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    out.err = OpenSSLError("SSL_new");
    return out;
  }
  // SSL_connect sends the first message, so the name has to be set before it.
  if (Error e = SetServerName(ssl.get(), host)) {
    out.err = e;
    return out;
  }
  SSL_set_fd(ssl.get(), fd.get());
  const int rc = SSL_connect(ssl.get());
  if (rc != 1) {
    out.err = HandshakeError(ssl.get(), rc);
    return out;
  }
  std::string got;
  char buf[8];
  // One read may bring less than the 3 bytes. The buffer takes more than that, so surplus bytes
  // read along with the greeting fail the comparison below.
  while (got.size() < 3) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) {
      out.err = HandshakeError(ssl.get(), n, "tls read");
      return out;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  if (got != "ok\n") {
    out.err = base::Text("unexpected greeting from the test server");
    return out;
  }
  // Set only after the greeting has arrived, so protocol stays empty on every failure.
  out.protocol = SSL_get_version(ssl.get());
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  return out;
}

}  // namespace stelvar::ssl::testing

#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "src/base/error.h"
#include "src/base/fd.h"
#include "src/base/file_read.h"
#include "src/ssl/client_tls.h"

// Helpers for tests that need certificates, temporary directories or a TLS peer. Test code only
// (library ssl_testing).
namespace stelvar::ssl::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct CertsDir {
  std::string path;
  Error err;
};

// The test certificates (see scripts/certs for the files): $STELVAR_TEST_CERTS when set,
// otherwise a set made once per process by scripts/certs in a temporary directory that is
// removed when the process exits. Safe to call from any thread.
const CertsDir& TestCertsDir();

// "<TestCertsDir>/<file>".
std::string CertPath(std::string_view file);

// The whole content of a file, or the read error (base::ReadWholeFile).
using ReadResult = base::FileContent;
ReadResult ReadTestFile(const std::string& path);
// Writes `data` to `path`, creating missing parent directories.
Error WriteTestFile(const std::string& path, std::string_view data);

// A TCP socket listening on 127.0.0.1 at a free port.
struct Listener {
  base::Fd fd;
  uint16_t port = 0;
  Error err;  // "<context>: <reason>" of the step that failed
};
Listener ListenLoopback(int backlog);

struct TlsTestServerOptions {
  std::string certFile;      // server chain (PEM), leaf first; sent as it is
  std::string keyFile;       // server key (PEM)
  std::string clientCAFile;  // when set, a client certificate issued by this CA is required
};

// A TLS server on 127.0.0.1 (free port) served by one thread: it takes one connection at a time,
// completes the handshake, writes "ok\n" and closes. Stops and joins on destruction.
class TlsTestServer {
 public:
  static std::unique_ptr<TlsTestServer> Start(const TlsTestServerOptions& options, Error* err);

  class PassKey {
    friend class TlsTestServer;
    PassKey() = default;
  };
  TlsTestServer(PassKey, SslCtxPtr ctx, base::Fd listenFd, uint16_t port);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t port() const { return port_; }
  // Handshakes the server completed so far.
  int handshakes() const { return handshakes_.load(); }
  // The server side's error of the last failed handshake ("<nil>" when none failed).
  std::string lastError() const;

 private:
  void serve(std::stop_token stop);
  void serveOne(int fd);

  // Constant after construction
  SslCtxPtr ctx_;
  const base::Fd listenFd_;
  const uint16_t port_;

  std::atomic<int> handshakes_{0};
  mutable std::mutex mu_;
  Error lastError_;  // guarded by mu_
  std::jthread thread_;
};

struct HandshakeResult {
  Error err;
  std::string protocol;  // e.g. "TLSv1.3" on success
};

// Connects to 127.0.0.1:`port` with a context of NewClientContext, names the server `host`
// (SetServerName), completes the handshake and reads the server's "ok\n" (with TLS 1.3 a server
// refusing the client's certificate says so only after the client's handshake has finished).
HandshakeResult ClientHandshake(SSL_CTX* ctx, uint16_t port, std::string_view host);

}  // namespace stelvar::ssl::testing

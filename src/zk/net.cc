/*
 * Opens TCP and TLS connections on non-blocking sockets and gives both the same read and write
 * interface. Dialing resolves the host, tries its addresses in turn and wraps the connected socket
 * in a TcpConn, or first runs a verified handshake and wraps it in a TlsConn. ReadSome hands over
 * what is available and reports "nothing yet" apart from a closed connection, while WriteAll waits
 * in waitFd for room until its deadline. TLS bytes pass through a custom BIO that borrows the
 * descriptor, so the socket has to outlive the SSL object.
 */
#include "src/zk/net.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "src/base/fd.h"
#include "src/base/strings.h"
#include "src/ssl/openssl_util.h"

namespace stelvar::zk {

namespace {

// Rounds down to whole milliseconds, so less than 1 ms left gives 0, which waitFd takes as
// expired. The cap of 2^30 ms, about 12 days, keeps a distant deadline within poll's int argument.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits for `events` on fd until deadline. Returns an error on timeout or poll failure.
Error waitFd(int fd, short events, Clock::time_point deadline, std::string_view what) {
  // A poll that returns 0 or is interrupted goes round again with the time recomputed, so the
  // check on ms is what reports a timeout.
  for (;;) {
    pollfd p{fd, events, 0};
    const int ms = msUntil(deadline);
    if (ms == 0) return base::Text(fmt::format("{}: timed out", what));
    const int r = ::poll(&p, 1, ms);
    // Ready also covers POLLERR and POLLHUP, so success here does not mean the socket is healthy;
    // the caller's next call on it brings out the error.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return base::FromErrno(errno, what);
  }
}

class TcpConn : public Conn {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  int fd() const override { return fd_.get(); }

  // Three outcomes: bytes, zero bytes without an error when nothing has arrived yet, and zero
  // bytes with an error when the connection has ended or failed. len must be above 0, as recv
  // would otherwise return 0 and look like a close.
  ReadResult ReadSome(char* buf, size_t len) override {
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf, len, 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, base::Text("connection closed by the server")};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return {0, base::FromErrno(errno, "read")};
    }
  }

  // The deadline is looked at only when the socket's buffer is full. An error can come after part
  // of the data has gone out, so calling again with the same data would send that part twice.
  Error WriteAll(std::string_view data, Clock::time_point deadline) override {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Error e = waitFd(fd_.get(), POLLOUT, deadline, "write")) return e;
        continue;
      }
      return base::FromErrno(errno, "write");
    }
    return {};
  }

 private:
  base::Fd fd_;
};

// The same contract as TcpConn over a finished TLS session; either direction may have to wait for
// the other, because TLS sends and receives messages of its own.
class TlsConn : public Conn {
 public:
  TlsConn(int fd, ssl::SslPtr ssl) : fd_(fd), ssl_(std::move(ssl)) {}
  int fd() const override { return fd_.get(); }
  // Decrypted bytes can sit inside the SSL object, where poll on fd() does not see them, so a
  // caller must ask here before it waits for the socket.
  bool HasBuffered() const override { return SSL_pending(ssl_.get()) > 0; }

  ReadResult ReadSome(char* buf, size_t len) override {
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // could turn a plain "try again" into a failure.
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl_.get(), buf, len, &got) == 1) return {got, {}};
    switch (SSL_get_error(ssl_.get(), 0)) {
      case SSL_ERROR_WANT_READ:
        return {};
      case SSL_ERROR_WANT_WRITE:
        // A key update wants to write first; give it a moment and report nothing read.
        (void)waitFd(fd_.get(), POLLOUT, Clock::now() + std::chrono::milliseconds(100), "read");
        return {};
      case SSL_ERROR_ZERO_RETURN:
        // The peer ended the session with a proper TLS close message.
        return {0, base::Text("connection closed by the server")};
      case SSL_ERROR_SYSCALL: {
        // Copied at once, before the calls below can change errno.
        const int saved = errno;
        std::string queued = ssl::TakeOpenSSLErrors();
        if (!queued.empty()) return {0, base::Text(fmt::format("tls read: {}", queued))};
        if (saved == 0) return {0, base::Text("connection closed by the server")};
        return {0, base::FromErrno(saved, "tls read")};
      }
      default:
        return {0, base::Text(fmt::format("tls read: {}", ssl::TakeOpenSSLErrors()))};
    }
  }

  Error WriteAll(std::string_view data, Clock::time_point deadline) override {
    while (!data.empty()) {
      ERR_clear_error();
      size_t n = 0;
      // After a wait the call is repeated with the same pointer and length, as OpenSSL requires by
      // default for a write it could not finish; data moves on only after a success.
      if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) == 1) {
        data.remove_prefix(n);
        continue;
      }
      const int e = SSL_get_error(ssl_.get(), 0);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        if (Error w = waitFd(fd_.get(), e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline,
                             "tls write"))
          return w;
        continue;
      }
      return base::Text(fmt::format("tls write: {}", ssl::TakeOpenSSLErrors()));
    }
    return {};
  }

 private:
  base::Fd fd_;  // declared first: the SSL object goes before its socket
  ssl::SslPtr ssl_;
};

// A socket BIO whose writes never raise SIGPIPE. OpenSSL's own socket BIO writes with write(2),
// which kills a process that has not ignored the signal when the server has closed the
// connection; this one sends with MSG_NOSIGNAL and reads with recv(2), so a closed connection is
// an error like any other whatever the process's signal settings. The descriptor is kept as the
// BIO's data and is not closed by it (TlsConn owns it).
int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// Returns 1 with the count in *written, or 0. On 0 the retry flag decides what the SSL object
// reports: set, it becomes SSL_ERROR_WANT_WRITE and the caller polls; clear, it is a real failure.
// Flags of the previous call are cleared first so that they cannot be mistaken for this one's.
int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::send(bioFd(b), data, len, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return 0;
  }
}

int bioRead(BIO* b, char* data, size_t len, size_t* read) {
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::recv(bioFd(b), data, len, 0);
    if (n > 0) {
      *read = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      // Remembered on the BIO, because a 0 from this function also means "try again" or "failed";
      // bioCtrl passes the mark on when OpenSSL asks about end of file.
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return 0;
  }
}

long bioCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    // Nothing is buffered here, so a flush has succeeded by definition. OpenSSL flushes during the
    // handshake, and the default answer of 0 would stop it there.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = bioFd(b);
      return bioFd(b);
    default:
      return 0;
  }
}

// The method, made once; it lives until the process ends.
const BIO_METHOD* noSignalSocketMethod() {
  // A static local is initialised once even when several threads arrive together. A failed
  // creation is kept as well, so later calls return null again.
  static BIO_METHOD* const method = [] {
    // The descriptor type bit lets SSL_get_fd find this BIO, and the BIO_C_GET_FD case in bioCtrl
    // then supplies the number.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "stelvar socket");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, bioWrite);
      BIO_meth_set_read_ex(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
    }
    return m;
  }();
  return method;
}

// A BIO over `fd` for both directions of `ssl`, or an error when none could be made.
Error attachNoSignalBio(SSL* ssl, int fd) {
  const BIO_METHOD* method = noSignalSocketMethod();
  if (method == nullptr) return base::Text("no BIO method: " + ssl::TakeOpenSSLErrors());
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return base::Text("no BIO: " + ssl::TakeOpenSSLErrors());
  // The descriptor number itself is stored in the pointer, and bioFd converts it back, so there is
  // no allocation to free with the BIO.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);  // one reference, taken by the SSL object for both directions
  return {};
}

// Connects a non-blocking socket to one resolved address by deadline.
Error connectOne(const addrinfo* ai, Clock::time_point deadline, int* out) {
  // Non-blocking from the start: the connect below can then be bounded by the deadline, and the
  // later reads and writes depend on EAGAIN instead of blocking.
  base::Fd fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.get() < 0) return base::FromErrno(errno, "socket");
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return base::FromErrno(errno, "connect");
    if (Error e = waitFd(fd.get(), POLLOUT, deadline, "connect")) return e;
    // Writable means only that the attempt is over. SO_ERROR holds its outcome, for example
    // ECONNREFUSED, or 0 when the connection stands.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
      return base::FromErrno(errno, "connect");
    if (soerr != 0) return base::FromErrno(soerr, "connect");
  }
  // Small requests go out at once instead of waiting to be merged with later data. The result is
  // ignored, as the connection works without the option.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *out = fd.release();
  return {};
}

}  // namespace

// host and port are filled in only after the last check, so on an error both stay empty and err
// says why.
HostPort SplitHostPort(std::string_view address) {
  HostPort hp;
  auto fail = [&](std::string_view why) {
    hp.err = base::Text(fmt::format("address {}: {}", address, why));
    return hp;
  };
  const base::HostPortParts parts = base::SplitHostPort(address);
  if (parts.fault == base::HostPortParts::Fault::kNoClosingBracket) {
    return fail("missing ']' in address");
  }
  if (parts.fault != base::HostPortParts::Fault::kNone || !parts.hasPort) {
    return fail("missing port in address");
  }
  // An IPv6 host has to be in brackets: "::1" is accepted as a bracketed host and refused as a
  // bare one.
  if (!parts.bracketed && parts.host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (parts.port.empty()) return fail("missing port in address");
  if (parts.host.empty()) return fail("missing host in address");
  hp.host = std::string(parts.host);
  hp.port = std::string(parts.port);
  return hp;
}

namespace {
// A connected non-blocking socket to host:port, trying each resolved address in order.
Error dialSocket(const std::string& host, const std::string& port, Clock::time_point deadline,
                 int* out) {
  // Either address family will do, and asking for stream sockets alone avoids repeated entries for
  // other socket types.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Text(fmt::format("lookup {}:{}: {}", host, port, gai_strerror(rc)));
  }
  // Frees the address list on both the success and the failure return.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  Error last;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    // The first address that connects wins. All attempts share one deadline, and the final message
    // carries the error of the last one tried.
    last = connectOne(ai, deadline, out);
    if (!last) return {};
  }
  return base::Text(fmt::format("dial tcp {}:{}: {}", host, port, last.text()));
}
}  // namespace

DialResult DialTCP(const std::string& host, const std::string& port, Clock::time_point deadline) {
  int fd = -1;
  if (Error e = dialSocket(host, port, deadline, &fd)) return {nullptr, e};
  return {std::make_unique<TcpConn>(fd), {}};
}

DialResult DialTLS(ssl_ctx_st* ctx, const NameServerFn& nameServer, const std::string& host,
                   const std::string& port, Clock::time_point deadline) {
  int raw = -1;
  if (Error e = dialSocket(host, port, deadline, &raw)) return {nullptr, e};
  // Declared before ssl, so a failed return frees the SSL object first and closes its socket
  // afterwards.
  base::Fd sock(raw);
  const int fd = sock.get();
  auto fail = [&](std::string why) -> DialResult {
    return {nullptr, base::Text(fmt::format("tls handshake with {}:{}: {}", host, port, why))};
  };

  ERR_clear_error();
  ssl::SslPtr ssl(SSL_new(ctx));
  if (!ssl) return fail(ssl::TakeOpenSSLErrors());
  if (!nameServer) return fail("no way to name the server for its certificate check");
  // Has to run before SSL_connect, because the certificate is checked during the handshake.
  if (Error e = nameServer(ssl.get())) return fail(e.text());
  // The context must ask for peer verification; a connection is never made without it.
  SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
  if (Error e = attachNoSignalBio(ssl.get(), fd)) return fail(e.text());

  // Each pass takes the handshake as far as the socket allows, then waits for the direction
  // OpenSSL asks for; the one deadline covers connecting and all passes.
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (Error w = waitFd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "handshake"))
        return fail(w.text());
      continue;
    }
    // A rejected certificate adds its specific reason in parentheses to the general OpenSSL text.
    const long verify = SSL_get_verify_result(ssl.get());
    std::string why = ssl::TakeOpenSSLErrors();
    if (verify != X509_V_OK) {
      why += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    } else if (why.empty()) {
      why = e == SSL_ERROR_SYSCALL ? "connection closed during the handshake"
                                   : fmt::format("handshake error {}", e);
    }
    return fail(why);
  }
  // A verify callback can let the handshake finish although a check failed, so the recorded result
  // is tested again after success.
  if (SSL_get_verify_result(ssl.get()) != X509_V_OK) {
    return fail(X509_verify_cert_error_string(SSL_get_verify_result(ssl.get())));
  }
  // The verify result is also X509_V_OK when no certificate was sent, hence the separate test. The
  // get0 call adds no reference, so peer is not freed.
  X509* peer = SSL_get0_peer_certificate(ssl.get());
  if (!peer) return fail("the server presented no certificate");

  // Ownership of both moves to the connection; sock gives up the descriptor so that its destructor
  // does not close it.
  return {std::make_unique<TlsConn>(sock.release(), std::move(ssl)), {}};
}

DialResult TcpDialer::Dial(const std::string& address, std::chrono::milliseconds timeout) {
  HostPort hp = SplitHostPort(address);
  if (hp.err) return {nullptr, hp.err};
  // The timeout becomes a fixed point in time here, so trying several addresses does not start it
  // again.
  return DialTCP(hp.host, hp.port, Clock::now() + timeout);
}

}  // namespace stelvar::zk

#pragma once

// Byte streams to a ZooKeeper server and the dialers that open them. The session drives one
// stream from its own thread: non-blocking reads under poll(), whole-frame writes with a
// deadline.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct ssl_st;      // OpenSSL's SSL

namespace stelvar::zk {

using Clock = std::chrono::steady_clock;

struct [[nodiscard]] ReadResult {
  size_t n = 0;  // 0: nothing available now
  Error err;     // the peer closed the stream or it failed
};

// An open, non-blocking stream. Used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // The socket to poll for readability.
  virtual int fd() const = 0;
  // Reads what is available without waiting.
  virtual ReadResult ReadSome(char* buf, size_t len) = 0;
  // Whether ReadSome may yield bytes although the socket is not readable (decrypted data held
  // by a TLS layer).
  virtual bool HasBuffered() const { return false; }
  // Writes all of `data`, waiting for the socket until `deadline`.
  virtual Error WriteAll(std::string_view data, Clock::time_point deadline) = 0;
};

struct [[nodiscard]] DialResult {
  std::unique_ptr<Conn> conn;
  Error err;
};

// Opens a stream to one server address ("host:port"). Called from the session's thread for each
// connection it opens; the whole dial (name lookup aside) must end within `timeout`.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual DialResult Dial(const std::string& address, std::chrono::milliseconds timeout) = 0;
};

struct [[nodiscard]] HostPort {
  std::string host;
  std::string port;
  Error err;
};
// Splits "host:port" or "[v6]:port". A missing or empty port, or an empty host, is an error.
HostPort SplitHostPort(std::string_view address);

// A TCP connection to host:port (every address the name resolves to, in order) by `deadline`.
DialResult DialTCP(const std::string& host, const std::string& port, Clock::time_point deadline);

// Names the server on a new SSL object before its handshake (SNI and the name or address its
// certificate must match).
using NameServerFn = std::function<Error(ssl_st*)>;

// A TCP connection, then a TLS client handshake by `deadline` with a new SSL object of `ctx`,
// named by `nameServer`. The peer's certificate is always verified, whatever the context says.
// The connection is closed on failure.
DialResult DialTLS(ssl_ctx_st* ctx, const NameServerFn& nameServer, const std::string& host,
                   const std::string& port, Clock::time_point deadline);

// Plain TCP, for servers without TLS.
class TcpDialer : public Dialer {
 public:
  DialResult Dial(const std::string& address, std::chrono::milliseconds timeout) override;
};

}  // namespace stelvar::zk

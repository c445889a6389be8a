#pragma once

// The MySQL driver, over MariaDB Connector/C with server-side prepared statements. Registered
// with the access layer under "mysql".
//
// Connection strings: user:password@tcp(address)/database[?parameters]. The password may hold
// ":", "@" and "/": the string is split at its last "/", the part before it at its last "@",
// and the user information at its first ":". The address is host:port (port 3306 when
// absent; "[v6]:port" for IPv6). The database may be empty (the server level). Parameters
// (after "?", joined by "&"): tls names a configuration registered with RegisterTLSConfig
// (without it the connection is plain); timeout, readTimeout and writeTimeout set the time
// limits below, in whole seconds from 1 to 86400. Any other parameter is refused. Connections
// always use TCP, even for "localhost", and speak utf8mb4.
//
// Time limits. A connect (TCP, the server's greeting, TLS and the login together) gives up
// after `timeout`, 10 s by default: the driver runs Connector/C's non-blocking connect and
// holds it to that bound itself. After it, each wait for data from the server is bounded by
// readTimeout and each wait to send by writeTimeout, 30 s each by default. Measured against a
// server that stopped answering (a relay that holds every byte): a connect with timeout=2 and
// readTimeout=30 fails after 2.0 s; a query, or the execution of a prepared statement, with
// readTimeout=2 fails with error 2013 after 2.0 s, so Connector/C waits the read limit once,
// not a multiple of it (it does not read again after a time-out); a statement too large for
// the socket buffers fails with 2006 about 2 s after its send stalled with writeTimeout=2.
// The limits bound each wait, so a server that trickles data can stretch one call. A call of
// the pool outside a Tx that failed before reaching the server (2006) is made again on another
// connection by the pool's retry rule (sql.h), each try with its own limits.
//
// Abort (DB::Abort). Each connection keeps a duplicate descriptor of its socket, open until the
// connection is destroyed, so the socket cannot be closed and its number reused under it. Abort
// shuts that socket down both ways, which ends the library's wait in poll(2) at once: the call
// in flight, a COMMIT included, fails with 2013 (2026 over TLS) within milliseconds, and so
// does any later call on the connection. A connect in progress waits for the pool's abort
// signal beside its socket and gives up as soon as it is raised. Measured through the relay
// above, each returned in under 10 ms.
//
// Values bind as: text → string, signed → BIGINT, unsigned → BIGINT UNSIGNED (the whole
// range), date-time → the text of MySQLDateTimeText (value.h), bytes → BLOB (sent as they
// are), none → NULL.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/sql/sql.h"

namespace stelvar::sql::mysql {

struct Config {
  std::string user;
  std::string password;
  std::string addr;  // host:port
  std::string db;
  std::string tls;  // name of a registered TLS configuration, or empty
  // Time limits in seconds (see above); 0 takes the default.
  int timeout = 0;        // the whole connect: TCP, TLS and login (default 10)
  int read_timeout = 0;   // each wait for data from the server (default 30)
  int write_timeout = 0;  // each wait to send data to the server (default 30)

  // The connection string of this configuration; ParseDSN(FormatDSN()) gives it back.
  std::string FormatDSN() const;
  // The limits in force: the given ones, else the defaults.
  int EffectiveTimeout() const;
  int EffectiveReadTimeout() const;
  int EffectiveWriteTimeout() const;
};

struct [[nodiscard]] ParsedDSN {
  Config cfg;
  Error err;
};
// Parses a connection string. Errors describe the fault, never quote the string.
ParsedDSN ParseDSN(std::string_view dsn);

// A set of trusted roots, empty when made.
class CertPool {
 public:
  // Adds every certificate of the PEM text; true when at least one was added.
  bool AppendCertsFromPEM(std::string_view pem);
  bool empty() const { return pems_.empty(); }
  const std::vector<std::string>& pems() const { return pems_; }

 private:
  std::vector<std::string> pems_;  // one PEM block per certificate
};

// A client certificate with its private key, checked to belong together. Holds the files'
// paths: the key's bytes are not kept.
struct Certificate {
  std::string cert_file;
  std::string key_file;
};
struct FileData {
  std::string data;
  Error err;
};
// Reads a whole file, e.g. the PEM files of a TLS configuration. Errors name the step and the
// path ("open <path>: <reason>", "read <path>: <reason>") and are platform errors of library
// "errno" carrying the errno value.
FileData ReadFile(const std::string& path);

struct [[nodiscard]] KeyPairResult {
  Certificate cert;
  Error err;
};
// Reads the certificate chain and the private key from two PEM files and checks that the key
// belongs to the leaf certificate.
KeyPairResult LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

struct TLSConfig {
  CertPool roots;                         // the only roots the server's chain is checked against
  std::vector<Certificate> certificates;  // at most one is used
  uint16_t min_version = 0;               // TLS numbers (771 = TLS 1.2); 0 = TLS 1.2
  uint16_t max_version = 0;               // 0 = TLS 1.3
};

// Registers a TLS configuration under a name for connection strings with tls=<name>; a later
// registration of the name replaces it for new connections. With it, a connection requires
// TLS, verifies the server's chain against `roots` only and checks the server's host name
// (or IP address) against the address it dialled. The roots are written to a private file
// (mode 0600) because Connector/C reads CA certificates only from files.
Error RegisterTLSConfig(const std::string& name, const TLSConfig& cfg);

// The driver behind "mysql" (also registered by default).
std::shared_ptr<const Driver> NewDriver();

}  // namespace stelvar::sql::mysql

#pragma once

// The MySQL driver, over MariaDB Connector/C with server-side prepared statements: a pool opens
// with sql::Open(NewDriver(config)).
//
// Settings (Config): the address is host:port (port 3306 when absent; "[v6]:port" for IPv6;
// 127.0.0.1 for an empty host); the user and password go to the server as they are, any
// character included; the database may be empty (the server level); tls names a configuration
// registered with RegisterTLSConfig (without it the connection is plain). Connections always
// use TCP, even for "localhost", and speak utf8mb4.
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
//
// Batches (ConnStmt::ExecBatch, through Tx::ExecBatch). Against MariaDB the rows go as arrays,
// one per placeholder (Connector/C's array binding, the server's bulk execute), a skipped row
// marked to be ignored. A column binds its values by their kind as above; a column whose
// values are of several kinds (NULL aside) binds them all as text, numbers in decimal. A server
// without arrays is told by its capabilities, or by Connector/C refusing the execute (5003,
// "Bulk operation"), once per connection. There an INSERT prepared from its parts
// (DB::PrepareInsert) goes with its tuple repeated: a power of two of tuples, at most 512 and
// 65,535 placeholders, each such form prepared once per statement and connection (at most nine
// of them beside the statement itself); any other statement goes row by row.
//
// Each execute stays below the server's max_allowed_packet, read once per connection: a row
// is reckoned at 16 bytes per value beside its text or bytes (32 for a number or a date-time),
// and a batch larger than one packet takes several executes. A row too large for a packet of
// its own is refused before anything is sent, with error 1153 (the server's number for a packet
// too large; a data error here) naming the row: the server would have dropped the connection,
// which Connector/C reports as 2006 and which a retry would meet again.
//
// Atomicity. One execute of an INSERT of DB::PrepareInsert is atomic by itself: measured, a refusal
// in the 3rd of 5 arrayed rows applies none of them. Several executes, or one over several rows of
// another statement (the server runs an arrayed UPDATE once per row and keeps the rows before a
// refused one, measured), run inside SAVEPOINT stelvar_batch and roll back to it on a refusal; a
// failure of another kind ends the transaction (sql.h) and is left to it. A batch cut off by Abort
// or by a KILL from another session fails with 2013, as any call.
//
// The refused row. For 1406, 1264, 1366 and 1292 the server's message ends "at row N" ("Data
// too long for column 's' at row 399"), N counting from 1 the rows of that execute it was sent
// (ignored array rows are not counted); the driver maps N to the row of the batch and leaves
// the message as the server wrote it. 1048 ("Column 'nn' cannot be null") names no row. In
// other statements than an INSERT of DB::PrepareInsert, N counts rows touched rather than rows
// given: there a row is named only when it was executed alone. A date-time that cannot be converted
// fails a batch before anything is sent, naming its row, with the error Exec gives (no data
// error).
//
// Measured on the test server (MariaDB 10.11 over loopback; 500 rows of four columns per
// transaction, begin and commit included): about 160,000 rows/s with arrays, 110,000 with
// repeated tuples, and 15,000 with one Exec per row.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/locked_secret.h"
#include "src/sql/sql.h"

namespace stelvar::sql::mysql {

struct Config {
  std::string addr;  // host:port
  std::string user;
  // Shared with whoever holds the secret, never copied into the Config: the driver copies it
  // for each connect only and wipes that copy. Null for no password.
  std::shared_ptr<const base::LockedSecret> password;
  std::string db;
  std::string tls;  // name of a registered TLS configuration, or empty
  // Time limits in seconds (see above), at most 86400; 0 takes the default.
  int timeout = 0;        // the whole connect: TCP, TLS and login (default 10)
  int read_timeout = 0;   // each wait for data from the server (default 30)
  int write_timeout = 0;  // each wait to send data to the server (default 30)
  // Batches (Stmt::ExecBatch): false takes the fallback of a server without array binding even
  // where the server has it.
  bool bulk = true;
  // Batches take this many bytes for the server's max_allowed_packet; 0 asks the server.
  int64_t max_packet = 0;

  // The limits in force: the given ones, else the defaults.
  int EffectiveTimeout() const;
  int EffectiveReadTimeout() const;
  int EffectiveWriteTimeout() const;
};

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

// Registers a TLS configuration under a name for settings whose tls names it; a later
// registration of the name replaces it for new connections. With it, a connection requires
// TLS, verifies the server's chain against `roots` only and checks the server's host name
// (or IP address) against the address it dialled. The roots are written to a private file
// (mode 0600) because Connector/C reads CA certificates only from files.
Error RegisterTLSConfig(const std::string& name, const TLSConfig& cfg);

// The driver for one server, for sql::Open. Its Validate checks the address and the time limits;
// errors never quote the password.
std::shared_ptr<const Driver> NewDriver(Config cfg);

}  // namespace stelvar::sql::mysql

#pragma once

// The SQL Server driver, over unixODBC and the FreeTDS ODBC driver: a pool opens with
// sql::Open(NewDriver(config)). Statement texts use "?" placeholders.
//
// Settings (Config): the server address host[\instance][,port], the user, the password, the
// database, encrypt and the login limits, each a field of its own; then the operator's extra
// settings, key=value elements of the SQL Server connection-string form separated by ";"
// (ParseParams): app name, encrypt, ca file, connection timeout, dial timeout and query timeout.
// Keys are matched without regard to case and surrounding blanks; a value between double (or
// single) quotes may hold ";", a quote inside doubled. A key of the server, the user, the
// password or the database is refused there, so the extra settings cannot change them, and an
// unknown key is refused rather than silently ignored. Errors name the key, never its value.
//
// Mapping onto FreeTDS: FreeTDS takes its CA file only from a freetds.conf, so the driver
// writes one (mode 0600, in a private temporary directory, never holding credentials), points
// FREETDSCONF at it the first time a pool is opened, and connects by naming a section of it.
// encrypt=true gives "encryption = require", "ca file = system" (the system's trusted roots)
// and "check certificate hostname = yes"; "ca file=PATH" (an absolute path without control
// characters) names a PEM file of trusted CAs in place of the system's; without encrypt=true,
// "encryption = request" and no certificate check. FreeTDS has one limit for connecting and logging
// in: the dial timeout when given, else the connection timeout; 0 means none.
//
// Time limits: every statement (queries, prepares, executions, and the BEGIN, COMMIT and
// ROLLBACK TRANSACTION statements of transactions) carries the query timeout as
// SQL_ATTR_QUERY_TIMEOUT: 30 seconds unless the settings say otherwise, 0 for none.
// When it runs out FreeTDS sends the server a cancel request and waits for the answer, so a
// server that answers nothing at all (frozen, or a link gone silent) can hold a call longer
// than the time-out before FreeTDS gives the connection up (Babelfish: about twice the limit,
// and it went on running the statement). A connection whose call timed out is dropped, not
// reused. So that a wait for a lock ends on the server, every connection starts with
// SET LOCK_TIMEOUT at nine tenths of the query timeout (LockTimeoutMillis); the server then
// refuses the statement itself (SQL Server 1222, Babelfish 33557097). A login is meant to be
// bounded by the login limit above, but one to a server that accepted the connection and then
// answered nothing was still waiting after 100 s with a limit of 2 s (FreeTDS 1.3.17, through
// the freeze relay of server_freeze_test.cc); only Abort ends it.
//
// Abort (DB::Abort) calls SQLCancel on the statement in flight, which only asks the server to
// stop (a frozen server never answers it), and then shuts the connection's socket down under
// FreeTDS, whose blocked read then fails with a connection error (08S01) at once. The driver
// finds that socket itself, since FreeTDS does not tell it: connects are serialised within
// the process, and the one TCP socket to the server's port that appeared during the connect
// is the connection's (a second descriptor of it is kept). A login in progress is cut short
// the same way (not for an instance name without a port: its port is not known beforehand). Where
// that socket cannot be told apart (an instance name whose port is not known and another new TCP
// socket meanwhile), Abort only cancels, as described above. Either way the connection is discarded
// afterwards, every later call on it fails before it starts, and the server rolls back what the
// connection had open when it sees the socket close; a COMMIT cut short this way is of unknown
// outcome, like one whose link broke.

// Values bind as: text → NVARCHAR (UTF-16), signed and unsigned below 2^63 → BIGINT (an
// unsigned value of 2^63 or more is refused), date-time → a timestamp (SQL_TYPE_TIMESTAMP,
// 100 ns: FreeTDS sends it as DATETIME2(7) from TDS 7.3 on, so no fraction is rounded to the
// 1/300 s of SQL Server's datetime; Babelfish keeps 6 of the 7 digits, rounding the last) of
// the same instant in UTC, which a datetimeoffset column keeps at offset zero; before
// 1600-03-01, whose days FreeTDS gets wrong, as the text of a datetime2(7) instead
// (DescribeParam's DATETIMEOFFSET(7) form is not used: FreeTDS 1.3.17 refuses it without a
// diagnostic; a year outside 1..9999 in UTC is refused as SQL Server's data error 242), bytes →
// VARBINARY as SQL_C_BINARY (LONGVARBINARY above 8000 bytes, for VARBINARY(MAX) columns), a
// date-time NULL → a NULL of the date-time type, none → a character NULL.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/locked_secret.h"
#include "src/sql/sql.h"

namespace stelvar::sql::mssql {

// One element of the extra settings: its key in lower case, blanks trimmed, and its value.
struct Param {
  std::string key;
  std::string value;
};
struct [[nodiscard]] ParsedParams {
  std::vector<Param> params;
  Error err;
};
// Reads ";"-separated key=value elements (empty elements are skipped). Only the form is checked
// here; which keys are taken, and their values, when the driver is made (Resolve).
ParsedParams ParseParams(std::string_view text);

struct Config {
  std::string address;  // host[\instance][,port]; "tcp:" before it is allowed
  std::string user;
  // Shared with whoever holds the secret, never copied into the Config: the driver copies it
  // for each connect only and wipes that copy. Null for no password.
  std::shared_ptr<const base::LockedSecret> password;
  std::string database;  // empty: the login's default
  bool encrypt = false;
  int connection_timeout = -1;  // seconds; -1 when not given, 0 for none
  int dial_timeout = -1;
  int query_timeout = 30;     // seconds for every statement; 0 for none
  std::vector<Param> params;  // the extra settings, applied over the fields above
};

// The settings as the driver uses them (no password).
struct Settings {
  std::string host;
  std::string instance;
  int port = 0;  // 0: the instance's port, or 1433
  std::string user;
  std::string database;
  std::string app_name;
  bool encrypt = false;
  int connection_timeout = -1;  // seconds; -1 when not given, 0 for none
  int dial_timeout = -1;
  int query_timeout = 30;  // seconds for every statement; 0 for none
  std::string ca_file;     // with encrypt: the CA file the server's certificate is checked against

  // The one FreeTDS limit for connecting and logging in, in seconds; 0 for none.
  int LoginTimeout() const;
};

struct [[nodiscard]] ResolvedSettings {
  Settings settings;
  Error err;
};
// Checks the address (host names, IP addresses and instance names hold nothing that could add
// a freetds.conf directive) and applies the extra settings.
ResolvedSettings Resolve(const Config& cfg);

// The freetds.conf section for these settings (no credentials).
std::string FreeTDSSection(const Settings& s, const std::string& section);
// The ODBC connection string naming that section, with the credentials and the database, each
// value in braces; for SQLDriverConnect only. The caller wipes it.
std::string OdbcConnString(const Settings& s, std::string_view password,
                           const std::string& section);

// How one value is bound as an ODBC parameter (the SQL_C_* and SQL_* type numbers).
struct ParamType {
  int c_type = 0;
  int sql_type = 0;
  uint64_t column_size = 0;
  int decimal_digits = 0;
};
struct [[nodiscard]] ParamTypeResult {
  ParamType type;
  Error err;
};
// `ordinal` counts from 1 and only serves the error text. `tds73` tells whether the server
// speaks TDS 7.3 or newer (date-times with offsets).
ParamTypeResult DescribeParam(const Value& v, int ordinal, bool tds73 = true);

// Batches (ConnStmt::ExecBatch) of an INSERT prepared from its parts (DB::PrepareInsert) go to
// the server as multi-row INSERTs (Insert::Text) of about kParamsPerInsert parameters; any other
// statement answers kBatchUnsupported. SQL Server takes at most 1,000 rows and
// 2,100 parameters a statement (the procedure call that carries a prepared statement's
// parameters adds a few of its own); larger statements cost more to compile than they save in
// round trips: on the T-SQL test server 200 parameters a statement stored 5,400 chunk rows/s,
// 2,000 parameters 1,100 (docs/benchmarks.md).
inline constexpr size_t kMaxRowsPerInsert = 1000;
inline constexpr size_t kParamsPerInsert = 200;
// The rows one multi-row INSERT of `columns` placeholders a row takes (at least 1, at most
// kMaxRowsPerInsert).
size_t RowsPerInsert(size_t columns);

// The SET LOCK_TIMEOUT every connection gets for a query timeout of `query_timeout` seconds:
// nine tenths of it, at least 500 ms; -1 (wait for ever) for none.
long long LockTimeoutMillis(int query_timeout);

// The path of the freetds.conf this process writes (empty before the first pool is opened).
std::string FreeTDSConfPath();

// The driver for one server, for sql::Open. Its Validate is Resolve's.
std::shared_ptr<const Driver> NewDriver(Config cfg);

}  // namespace stelvar::sql::mssql

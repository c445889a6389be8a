#include "src/sql/mssql.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "src/base/fd.h"
#include "src/base/mutex.h"
#include "src/base/strings.h"
#include "src/base/wipe.h"

namespace stelvar::sql::mssql {
namespace {

constexpr std::string_view kLibrary = "mssql";

// SQL Server's own ODBC types (msodbcsql's sqlncli.h), understood by FreeTDS.
constexpr SQLSMALLINT kSqlSsTimestampOffset = -155;
constexpr SQLSMALLINT kSqlCSsTimestampOffset = 0x4001;
// SQL Server's number for a date-time conversion out of range, for a date-time argument that
// no server could store (a data error, sql::IsDataError).
constexpr long long kDateOutOfRange = 242;

struct TimestampOffset {
  SQLSMALLINT year;
  SQLUSMALLINT month;
  SQLUSMALLINT day;
  SQLUSMALLINT hour;
  SQLUSMALLINT minute;
  SQLUSMALLINT second;
  SQLUINTEGER fraction;  // nanoseconds
  SQLSMALLINT timezone_hour;
  SQLSMALLINT timezone_minute;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// One element of the extra settings, from `i` (after a ";" or at the start) to the next ";"
// outside quotes; `i` moves past it. Empty for an element of blanks.
struct ElementResult {
  std::optional<Param> param;
  Error err;
};
ElementResult ReadElement(std::string_view text, size_t& i) {
  size_t j = i;
  while (j < text.size() && text[j] != '=' && text[j] != ';') ++j;
  const std::string_view head = Trim(text.substr(i, j - i));
  if (j >= text.size() || text[j] == ';') {
    i = j + 1;
    if (head.empty()) return {};
    return {std::nullopt, base::Text("mssql: connection setting without \"=\"")};
  }
  if (head.empty())
    return {std::nullopt, base::Text("mssql: connection setting with an empty key")};
  Param p{Lower(head), ""};
  size_t k = j + 1;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
  if (k < text.size() && (text[k] == '"' || text[k] == '\'')) {
    const char q = text[k++];
    for (;; ++k) {
      if (k >= text.size()) {
        return {std::nullopt,
                base::Text(fmt::format("mssql: unterminated quoted value for \"{}\"", p.key))};
      }
      if (text[k] != q) {
        p.value += text[k];
      } else if (k + 1 < text.size() && text[k + 1] == q) {
        p.value += q;  // a doubled quote stands for itself
        ++k;
      } else {
        break;
      }
    }
    for (++k; k < text.size() && (text[k] == ' ' || text[k] == '\t');) ++k;
    if (k < text.size() && text[k] != ';') {
      return {std::nullopt,
              base::Text(fmt::format("mssql: text after the quoted value for \"{}\"", p.key))};
    }
  } else {
    const size_t e = std::min(text.find(';', k), text.size());
    p.value = std::string(Trim(text.substr(k, e - k)));
    k = e;
  }
  i = k + 1;
  return {std::move(p), {}};
}

bool ParseBool(const std::string& v, bool* out) {
  const std::string l = Lower(v);
  if (l == "true" || l == "yes" || l == "1") {
    *out = true;
    return true;
  }
  if (l == "false" || l == "no" || l == "0" || l == "disable") {
    *out = false;
    return true;
  }
  return false;
}

bool ParseInt(const std::string& v, int* out) {
  if (v.empty() || v.size() > 9) return false;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

Error BadValue(const std::string& key) {
  return base::Text(fmt::format("mssql: invalid value for \"{}\"", key));
}

Error ParseAddress(std::string_view addr, Settings* s) {
  std::string_view a = Trim(addr);
  if (a.size() > 4 && Lower(a.substr(0, 4)) == "tcp:") a.remove_prefix(4);
  const size_t comma = a.find(',');
  if (comma != std::string_view::npos) {
    if (!ParseInt(std::string(Trim(a.substr(comma + 1))), &s->port) || s->port > 65535) {
      return base::Text("mssql: invalid port in the server address");
    }
    a = a.substr(0, comma);
  }
  const size_t slash = a.find('\\');
  if (slash != std::string_view::npos) {
    s->instance = std::string(a.substr(slash + 1));
    a = a.substr(0, slash);
  }
  s->host = std::string(Trim(a));
  if (s->host.empty()) return base::Text("mssql: no server address");
  if (s->host == ".") s->host = "localhost";
  // Both go into a freetds.conf section as they are: a line break, a bracket or a comment sign
  // would add directives or sections of their own. Host names, IP addresses (with an IPv6
  // zone) and SQL Server instance names hold none of them.
  auto only = [](std::string_view text, std::string_view extra) {
    return std::all_of(text.begin(), text.end(), [extra](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
  };
  if (!only(s->host, ".-_:%")) {
    return base::Text(
        "mssql: the server address may hold only letters, digits and \".-_:%\" in its host "
        "name");
  }
  if (!only(s->instance, "_$&")) {
    return base::Text("mssql: the instance name may hold only letters, digits and \"_$&\"");
  }
  return {};
}

// Applies one of the extra settings. The server, the login and the database are the Config's
// own: a key that names one of them is refused, so that the extra settings cannot change them.
Error ApplyParam(const Param& p, Settings* s) {
  static constexpr std::string_view kFixed[] = {
      "server", "data source", "address",  "addr", "port",     "user id",
      "uid",    "user",        "password", "pwd",  "database", "initial catalog"};
  const std::string& k = p.key;
  if (std::find(std::begin(kFixed), std::end(kFixed), k) != std::end(kFixed)) {
    return base::Text(fmt::format("mssql: \"{}\" may not be set among the extra settings", k));
  }
  bool ok = true;
  if (k == "app name" || k == "application name") {
    s->app_name = p.value;
  } else if (k == "encrypt") {
    ok = ParseBool(p.value, &s->encrypt);
  } else if (k == "ca file") {
    // Written into a freetds.conf line as it is: no line break or other control character.
    const bool clean = std::none_of(p.value.begin(), p.value.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (p.value.empty() || p.value.front() != '/' || !clean) {
      return base::Text("mssql: \"ca file\" must be an absolute path");
    }
    s->ca_file = p.value;
  } else if (k == "connection timeout" || k == "connect timeout") {
    ok = ParseInt(p.value, &s->connection_timeout);
  } else if (k == "dial timeout") {
    ok = ParseInt(p.value, &s->dial_timeout);
  } else if (k == "query timeout") {
    ok = ParseInt(p.value, &s->query_timeout);
  } else {
    return base::Text(fmt::format("mssql: unsupported connection parameter \"{}\"", k));
  }
  return ok ? Error() : BadValue(k);
}

// ---- freetds.conf ------------------------------------------------------------------------

struct ConfState {
  base::Mutex mu;
  std::string dir GUARDED_BY(mu);
  std::string path GUARDED_BY(mu);
  std::map<std::string, std::string> sections GUARDED_BY(mu);  // section text → name
  std::string content GUARDED_BY(mu);
  ~ConfState() NO_THREAD_SAFETY_ANALYSIS {  // at process exit, when nothing else runs
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};
ConfState& Conf() {
  static ConfState state;
  return state;
}

struct SectionResult {
  std::string name;
  Error err;
};

// Makes sure a section for `s` exists in this process's freetds.conf and returns its name.
SectionResult EnsureSection(const Settings& s) {
  ConfState& c = Conf();
  base::MutexLock lock(c.mu);
  if (c.dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = fmt::format("{}/stelvar-freetds-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!::mkdtemp(tmpl.data()))
      return {"", base::FromErrno(errno, "create the freetds.conf folder")};
    c.dir = tmpl;
    c.path = c.dir + "/freetds.conf";
    // Set once, before the first connection of the process; FreeTDS reads it on every connect.
    ::setenv("FREETDSCONF", c.path.c_str(), 1);
  }
  const std::string probe = FreeTDSSection(s, "x");
  auto it = c.sections.find(probe);
  if (it != c.sections.end()) return {it->second, {}};
  const std::string name = fmt::format("stelvar{}", c.sections.size() + 1);
  std::string content = c.content + FreeTDSSection(s, name);

  const std::string tmp = c.path + ".new";
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return {"", base::FromErrno(errno, "write freetds.conf")};
  if (Error e = base::WriteAll(fd.get(), content, "write freetds.conf")) return {"", e};
  if (::close(fd.release()) != 0 || ::rename(tmp.c_str(), c.path.c_str()) != 0) {
    return {"", base::FromErrno(errno, "write freetds.conf")};
  }
  c.content = std::move(content);
  c.sections.emplace(probe, name);
  return {name, {}};
}

// ---- ODBC handles ------------------------------------------------------------------------

struct HandleDeleter {
  SQLSMALLINT type;
  bool connected = false;  // a connection handle is disconnected first
  void operator()(SQLHANDLE h) const {
    if (connected) SQLDisconnect(h);
    SQLFreeHandle(type, h);
  }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

struct Diag {
  std::string state;
  long long native = 0;
  std::string text;
};

Diag Diagnose(SQLSMALLINT type, SQLHANDLE h) {
  Diag d;
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR msg[1024] = {0};
  SQLSMALLINT len = 0;
  if (h && SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len))) {
    d.state = reinterpret_cast<char*>(state);
    d.native = native;
    d.text = reinterpret_cast<char*>(msg);
  } else {
    d.state = "HY000";
    d.text = "unknown ODBC error";
  }
  return d;
}

Error DiagError(const Diag& d) {
  return base::Platform(std::string(kLibrary), d.native,
                        fmt::format("mssql: {} (SQLSTATE {})", d.text, d.state));
}

// Connection-level SQLSTATEs: the link is gone ("08S01", "08003", "08007", ...). A client-side
// time-out (HYT00, HYT01) leaves the connection unusable too: FreeTDS's cancel may go
// unanswered, and Babelfish goes on running the statement while the next call on that
// connection fails with 08S01. Such a connection is dropped, never reused.
ConnState ClassifyState(const std::string& state) {
  if (state.rfind("08", 0) == 0 || state == "HYT00" || state == "HYT01") return ConnState::kBad;
  return ConnState::kGood;
}

SQLHENV Env() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) {
      SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    return e;  // lives until the process ends
  }();
  return env;
}

// Each byte that starts no valid UTF-8 sequence becomes U+FFFD.
std::u16string Utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t cp;
    const size_t n = base::DecodeRune(s, &cp);
    if (n == 0) cp = base::kReplacementRune;
    s.remove_prefix(n != 0 ? n : 1);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// FreeTDS 1.3.17 turns a timestamp before 1600-03-01 into the wrong day: one or two days off,
// and the first day of year 1 into a day number that no server takes (Babelfish stored it as
// year 45935). Such a date-time goes as the text SQL Server itself makes of a datetime2(7),
// which it converts back to the same instant; Babelfish converts it only into a text column
// (the store's date-time columns are text).
bool MisdatedByFreeTDS(const DateTime& utc) {
  return utc.year < 1600 || (utc.year == 1600 && utc.month < 3);
}
std::string DateTime2Text(const DateTime& utc) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:07}", utc.year, utc.month, utc.day,
                     utc.hour, utc.minute, utc.second, utc.nanos / 100);
}

// ---- The connection's socket, for Interrupt --------------------------------------------------
//
// FreeTDS gives no access to its socket, and its cancel waits for the server's answer. So that
// Interrupt can end a call that waits on a server that answers nothing, the driver finds the
// socket a connect made: the connects of this process are serialised (ConnectMutex), the
// process's sockets are listed before the connect, and the one TCP socket that appeared
// meanwhile with the server's port as its peer is the connection's. A second descriptor of it
// is kept (checked to be the same socket after the dup, so a descriptor closed and reused in
// between cannot be mistaken for it); shutting that down makes the driver's blocked read end
// with an error. None is kept when the socket cannot be told apart, and Interrupt then only
// cancels.

base::Mutex& ConnectMutex() {
  static base::Mutex mu;
  return mu;
}

// The inode of the socket behind descriptor `fd` of this process, 0 when it is none.
ino_t SocketInode(const char* fd) {
  char link[64];
  const std::string path = std::string("/proc/self/fd/") + fd;
  const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return 0;
  link[n] = '\0';
  unsigned long long inode = 0;
  if (std::sscanf(link, "socket:[%llu]", &inode) != 1) return 0;
  return static_cast<ino_t>(inode);
}

// Calls `each(fd, inode)` for every socket descriptor of this process.
template <class Each>
void ForEachSocket(Each each) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (const ino_t inode = SocketInode(e->d_name)) each(std::atoi(e->d_name), inode);
  }
  ::closedir(dir);
}

std::set<ino_t> Sockets() {
  std::set<ino_t> out;
  ForEachSocket([&](int, ino_t inode) { out.insert(inode); });
  return out;
}

// The peer port of TCP socket `fd`, 0 when it is no connected TCP socket.
int PeerPort(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return 0;
  sockaddr_storage peer{};
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return 0;
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  if (peer.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  return 0;
}

// Calls `fn` with a second descriptor of each TCP socket not in `before` whose peer port is
// `port` (any port when 0), checked after the copy to be that same socket.
template <typename Fn>
void ForEachNewLink(const std::set<ino_t>& before, int port, Fn fn) {
  ForEachSocket([&](int fd, ino_t inode) {
    if (before.count(inode)) return;
    base::Fd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (!dup.valid() || ::fstat(dup.get(), &st) != 0 || st.st_ino != inode) return;
    const int peer = PeerPort(dup.get());
    if (peer != 0 && (port == 0 || peer == port)) fn(std::move(dup));
  });
}

// A second descriptor of the one TCP socket not in `before` whose peer port is `port` (any
// port when 0); none when there is no such socket or more than one.
base::Fd NewLink(const std::set<ino_t>& before, int port) {
  std::vector<base::Fd> found;
  ForEachNewLink(before, port, [&](base::Fd link) { found.push_back(std::move(link)); });
  if (found.size() != 1) return {};
  return std::move(found.front());
}

// While it lives, a raised `abort` shuts down every TCP socket made since `before` with peer
// port `port`, again every 50 ms, so that a connect in progress (which ODBC cannot cancel)
// fails at once rather than at its login time-out. Only under ConnectMutex, where such sockets
// can only be the connect's own. With `port` 0 (an instance whose port the server's browser
// tells) it does nothing: another socket made meanwhile could not be told apart.
class ConnectWatch {
 public:
  ConnectWatch(const AbortSignal& abort, const std::set<ino_t>& before, int port)
      : thread_([this, &abort, &before, port] { Run(abort, before, port); }) {}
  ~ConnectWatch() {
    const uint64_t one = 1;
    (void)!::write(done_.get(), &one, sizeof one);
  }
  ConnectWatch(const ConnectWatch&) = delete;
  ConnectWatch& operator=(const ConnectWatch&) = delete;

 private:
  void Run(const AbortSignal& abort, const std::set<ino_t>& before, int port) {
    for (;;) {
      pollfd fds[2] = {{done_.get(), POLLIN, 0}, {abort.fd(), POLLIN, 0}};
      const bool raised = abort.raised();
      ::poll(fds, abort.fd() >= 0 && !raised ? 2 : 1, raised || abort.fd() < 0 ? 50 : -1);
      if (fds[0].revents) return;
      if (!abort.raised() || port == 0) continue;
      ForEachNewLink(before, port, [](base::Fd link) { ::shutdown(link.get(), SHUT_RDWR); });
    }
  }

  const base::Fd done_{::eventfd(0, EFD_CLOEXEC)};
  std::jthread thread_;  // last: joined before done_ goes
};

class ODBCConn;

class ODBCStmt final : public ConnStmt {
 public:
  // `insert` describes the statement when it is an INSERT of DB::PrepareInsert.
  ODBCStmt(ODBCConn* conn, Handle stmt, bool tds73, std::optional<Insert> insert)
      : conn_(conn), stmt_(std::move(stmt)), tds73_(tds73), insert_(std::move(insert)) {}
  ExecResult Exec(std::span<const Value> args) override;
  // An INSERT's rows as multi-row INSERTs (Insert::Text), RowsPerInsert rows a statement; a
  // batch of more than one statement runs inside a savepoint, so that a refusal undoes all of
  // it. Any other statement answers kBatchUnsupported.
  BatchResult ExecBatch(std::span<const Value> values, size_t columns,
                        std::span<const uint8_t> skip) override;

 private:
  // Binds `args` to `st`, executes it and frees the bound parameters.
  ExecResult Run(SQLHANDLE st, std::span<const Value> args);
  // The multi-row INSERT of `rows` rows prepared on the connection (kept for the next batch);
  // null with `err` set when it cannot be prepared.
  SQLHANDLE MultiRow(size_t rows, Error& err);

  ODBCConn* const conn_;  // owns this statement and outlives it
  const Handle stmt_;
  const bool tds73_;
  const std::optional<Insert> insert_;
  // Multi-row INSERTs by row count: the full one and the last few remainders.
  std::vector<std::pair<size_t, Handle>> multi_;
};

class ODBCConn final : public Conn {
 public:
  // `link` is a second descriptor of the connection's socket (NewLink), or none.
  ODBCConn(base::Fd link, Handle dbc, bool tds73, int query_timeout)
      : link_(std::move(link)),
        dbc_(std::move(dbc)),
        tds73_(tds73),
        query_timeout_(query_timeout) {}

  Error Ping() override { return Exec("SELECT 1").err; }

  ExecResult Exec(std::string_view query) override {
    Handle st = NewStmt();
    if (!st) return {0, FailDbc()};
    Running running(this, st.get());
    if (!running.ok()) return {0, Interrupted()};
    SQLRETURN rc =
        SQLExecDirect(st.get(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(query.data())),
                      static_cast<SQLINTEGER>(query.size()));
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) return {0, FailStmt(st.get())};
    SQLLEN rows = 0;
    SQLRowCount(st.get(), &rows);
    while (SQL_SUCCEEDED(SQLMoreResults(st.get()))) {
    }
    return {rows > 0 ? rows : 0, {}};
  }

  Rows Query(std::string_view query) override {
    Rows out;
    Handle st = NewStmt();
    if (!st) {
      out.err = FailDbc();
      return out;
    }
    Running running(this, st.get());
    if (!running.ok()) {
      out.err = Interrupted();
      return out;
    }
    SQLRETURN rc =
        SQLExecDirect(st.get(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(query.data())),
                      static_cast<SQLINTEGER>(query.size()));
    if (rc == SQL_NO_DATA) return out;
    if (!SQL_SUCCEEDED(rc)) {
      out.err = FailStmt(st.get());
      return out;
    }
    SQLSMALLINT cols = 0;
    SQLNumResultCols(st.get(), &cols);
    while ((rc = SQLFetch(st.get())) != SQL_NO_DATA) {
      if (!SQL_SUCCEEDED(rc)) {
        out.err = FailStmt(st.get());
        return out;
      }
      Row r(static_cast<size_t>(cols));
      for (SQLSMALLINT c = 1; c <= cols; ++c) {
        std::string text;
        char buf[1024];
        SQLLEN ind = 0;
        bool null = false;
        for (;;) {
          rc =
              SQLGetData(st.get(), static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buf, sizeof buf, &ind);
          if (rc == SQL_NO_DATA) break;
          if (!SQL_SUCCEEDED(rc)) {
            out.err = FailStmt(st.get());
            return out;
          }
          if (ind == SQL_NULL_DATA) {
            null = true;
            break;
          }
          const size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf))
                                 ? sizeof buf - 1
                                 : static_cast<size_t>(ind);
          text.append(buf, got);
          if (rc == SQL_SUCCESS) break;
        }
        if (!null) r[static_cast<size_t>(c - 1)] = std::move(text);
      }
      out.rows.push_back(std::move(r));
    }
    return out;
  }

  Prepared Prepare(std::string_view query) override { return PrepareStmt(query, std::nullopt); }
  Prepared PrepareInsert(const Insert& insert) override {
    return PrepareStmt(insert.Text(), insert);
  }

  // Transactions are T-SQL statements rather than the ODBC autocommit switch, so that their
  // calls carry the query time-out and can be cancelled like any other statement. The
  // rollback looks at @@TRANCOUNT because the server may have rolled back by itself (a
  // deadlock victim, a severe error).
  Error Begin() override { return Exec("BEGIN TRANSACTION").err; }
  Error Commit() override { return Exec("COMMIT TRANSACTION").err; }
  Error Rollback() override { return Exec("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION").err; }

  ConnState State() const override { return state_; }

  // Shuts the connection's socket down under the driver, so that a call waiting on a server
  // that answers nothing ends at once with a connection error; the server, seeing the
  // connection close, stops what it ran and rolls back what it had open. Without the socket,
  // SQLCancel on the statement in flight, if any (ODBC lets another thread cancel a statement
  // that runs synchronously), which waits for the server's answer. Every later call fails
  // before it starts; the connection is discarded.
  void Interrupt() override {
    base::MutexLock lock(active_mu_);
    interrupted_ = true;
    if (link_.valid()) {
      ::shutdown(link_.get(), SHUT_RDWR);
    } else if (active_ != SQL_NULL_HANDLE) {
      SQLCancel(active_);
    }
  }

  Error FailStmt(SQLHANDLE st) {
    Diag d = Diagnose(SQL_HANDLE_STMT, st);
    state_ = ClassifyState(d.state);
    return DiagError(d);
  }

  // Marks `st` as the statement in flight for Interrupt, from construction to destruction;
  // ok() is false when the connection was interrupted already.
  class Running {
   public:
    Running(ODBCConn* conn, SQLHANDLE st) : conn_(conn) {
      base::MutexLock lock(conn_->active_mu_);
      ok_ = !conn_->interrupted_;
      if (ok_) conn_->active_ = st;
    }
    ~Running() {
      base::MutexLock lock(conn_->active_mu_);
      conn_->active_ = SQL_NULL_HANDLE;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    bool ok() const { return ok_; }

   private:
    ODBCConn* const conn_;
    bool ok_ = false;
  };

  Prepared PrepareStmt(std::string_view query, std::optional<Insert> insert) {
    Handle st = NewStmt();
    if (!st) return {nullptr, FailDbc()};
    Running running(this, st.get());
    if (!running.ok()) return {nullptr, Interrupted()};
    if (!SQL_SUCCEEDED(SQLPrepare(st.get(),
                                  reinterpret_cast<SQLCHAR*>(const_cast<char*>(query.data())),
                                  static_cast<SQLINTEGER>(query.size())))) {
      return {nullptr, FailStmt(st.get())};
    }
    return {std::make_unique<ODBCStmt>(this, std::move(st), tds73_, std::move(insert)), {}};
  }

  Error Interrupted() {
    state_ = ConnState::kBad;
    return base::Text("mssql: the connection was interrupted");
  }

  // A statement handle with the connection's query time-out; null when none could be made
  // (FailDbc tells why).
  Handle NewStmt() {
    SQLHANDLE st = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_.get(), &st)))
      return Handle(nullptr, {SQL_HANDLE_STMT});
    SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(query_timeout_)),
                   SQL_IS_UINTEGER);
    return Handle(st, {SQL_HANDLE_STMT});
  }
  Error FailDbc() {
    Diag d = Diagnose(SQL_HANDLE_DBC, dbc_.get());
    state_ = ClassifyState(d.state);
    return DiagError(d);
  }

 private:
  // Closed after the driver's own descriptor (dbc_ is destroyed first), so that the socket is
  // not let go while the driver may still use it.
  const base::Fd link_;
  const Handle dbc_;
  const bool tds73_;
  const int query_timeout_;  // seconds, 0 for none
  ConnState state_ = ConnState::kGood;

  base::Mutex active_mu_;
  SQLHANDLE active_ GUARDED_BY(active_mu_) = SQL_NULL_HANDLE;
  bool interrupted_ GUARDED_BY(active_mu_) = false;
};

ExecResult ODBCStmt::Exec(std::span<const Value> args) { return Run(stmt_.get(), args); }

namespace {

// The C forms of a statement's arguments, alive until its execution is over.
class ParamBuffers {
 public:
  explicit ParamBuffers(size_t n) : texts_(n), ints_(n), times_(n), plainTimes_(n), inds_(n) {}

  // Argument i's value in its C form: the buffer to bind, its length and its indicator. An error
  // for a date-time that the server cannot hold.
  Error Fill(size_t i, const Value& v, bool tds73, SQLPOINTER& buf, SQLLEN& len) {
    buf = nullptr;
    len = 0;
    if (const std::optional<std::string_view> s = TextOf(v)) {
      text(i, *s, buf, len);
    } else if (const auto* b = std::get_if<Bytes>(&v)) {
      buf = const_cast<char*>(b->data.data());
      len = static_cast<SQLLEN>(b->data.size());
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      ints_[i] = *n;
      buf = &ints_[i];
      len = sizeof(int64_t);
    } else if (const auto* u = std::get_if<uint64_t>(&v)) {
      ints_[i] = static_cast<int64_t>(*u);
      buf = &ints_[i];
      len = sizeof(int64_t);
    } else if (const auto* given = std::get_if<DateTime>(&v)) {
      if (Error err = dateTime(i, *given, tds73, buf, len)) return err;
    } else {
      inds_[i] = SQL_NULL_DATA;
      return {};
    }
    inds_[i] = len;
    return {};
  }

  SQLLEN* Indicator(size_t i) { return &inds_[i]; }

 private:
  void text(size_t i, std::string_view s, SQLPOINTER& buf, SQLLEN& len) {
    texts_[i] = Utf16(s);
    buf = texts_[i].data();
    len = static_cast<SQLLEN>(texts_[i].size() * sizeof(char16_t));
  }

  Error dateTime(size_t i, const DateTime& given, bool tds73, SQLPOINTER& buf, SQLLEN& len) {
    // Sent as the instant in UTC: Babelfish stored the civil time of a parameter with another
    // offset as if it were UTC (08:00-05:00 became 08:00+00:00), and SQL Server keeps the same
    // instant either way.
    const DateTime t = given.UTC();
    if (t.year < 1 || t.year > 9999) {
      return base::Platform(std::string(kLibrary), kDateOutOfRange,
                            fmt::format("mssql: argument {} is a date-time outside the years 1 "
                                        "to 9999 in UTC (SQLSTATE 22008)",
                                        i + 1));
    }
    if (!tds73 && MisdatedByFreeTDS(t)) {
      text(i, DateTime2Text(t), buf, len);
    } else if (tds73) {
      TimestampOffset& o = times_[i];
      o = {static_cast<SQLSMALLINT>(t.year),
           static_cast<SQLUSMALLINT>(t.month),
           static_cast<SQLUSMALLINT>(t.day),
           static_cast<SQLUSMALLINT>(t.hour),
           static_cast<SQLUSMALLINT>(t.minute),
           static_cast<SQLUSMALLINT>(t.second),
           static_cast<SQLUINTEGER>(t.nanos / 100 * 100),
           static_cast<SQLSMALLINT>(t.offset_seconds / 3600),
           static_cast<SQLSMALLINT>(t.offset_seconds % 3600 / 60)};
      buf = &o;
      len = sizeof o;
    } else {
      SQL_TIMESTAMP_STRUCT& p = plainTimes_[i];
      p = {static_cast<SQLSMALLINT>(t.year),
           static_cast<SQLUSMALLINT>(t.month),
           static_cast<SQLUSMALLINT>(t.day),
           static_cast<SQLUSMALLINT>(t.hour),
           static_cast<SQLUSMALLINT>(t.minute),
           static_cast<SQLUSMALLINT>(t.second),
           static_cast<SQLUINTEGER>(t.nanos / 100 * 100)};
      buf = &p;
      len = sizeof p;
    }
    return {};
  }

  std::vector<std::u16string> texts_;
  std::vector<int64_t> ints_;
  std::vector<TimestampOffset> times_;
  std::vector<SQL_TIMESTAMP_STRUCT> plainTimes_;
  std::vector<SQLLEN> inds_;
};

}  // namespace

ExecResult ODBCStmt::Run(SQLHANDLE st, std::span<const Value> args) {
  ODBCConn::Running running(conn_, st);
  if (!running.ok()) return {0, conn_->Interrupted()};
  SQLSMALLINT want = 0;
  if (!SQL_SUCCEEDED(SQLNumParams(st, &want))) return {0, conn_->FailStmt(st)};
  if (args.size() != static_cast<size_t>(want)) {
    return {0, base::Text(fmt::format("sql: expected {} arguments, got {}", want, args.size()))};
  }
  ParamBuffers buffers(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    ParamTypeResult pt = DescribeParam(v, static_cast<int>(i + 1), tds73_);
    if (pt.err) return {0, pt.err};
    SQLPOINTER buf = nullptr;
    SQLLEN buflen = 0;
    if (Error err = buffers.Fill(i, v, tds73_, buf, buflen)) {
      SQLFreeStmt(st, SQL_RESET_PARAMS);
      return {0, err};
    }
    if (!SQL_SUCCEEDED(SQLBindParameter(
            st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
            static_cast<SQLSMALLINT>(pt.type.c_type), static_cast<SQLSMALLINT>(pt.type.sql_type),
            static_cast<SQLULEN>(pt.type.column_size),
            static_cast<SQLSMALLINT>(pt.type.decimal_digits), buf, buflen, buffers.Indicator(i)))) {
      SQLFreeStmt(st, SQL_RESET_PARAMS);
      return {0, conn_->FailStmt(st)};
    }
  }
  SQLRETURN rc = SQLExecute(st);
  ExecResult r;
  if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) {
    r.err = conn_->FailStmt(st);
  } else {
    SQLLEN rows = 0;
    SQLRowCount(st, &rows);
    r.rows_affected = rows > 0 ? rows : 0;
  }
  SQLFreeStmt(st, SQL_CLOSE);
  SQLFreeStmt(st, SQL_RESET_PARAMS);
  return r;
}

SQLHANDLE ODBCStmt::MultiRow(size_t rows, Error& err) {
  for (auto& [n, h] : multi_) {
    if (n == rows) return h.get();
  }
  Handle st = conn_->NewStmt();
  if (!st) {
    err = conn_->FailDbc();
    return SQL_NULL_HANDLE;
  }
  const std::string text = insert_->Text(rows);
  ODBCConn::Running running(conn_, st.get());
  if (!running.ok()) {
    err = conn_->Interrupted();
    return SQL_NULL_HANDLE;
  }
  if (!SQL_SUCCEEDED(SQLPrepare(st.get(),
                                reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())),
                                static_cast<SQLINTEGER>(text.size())))) {
    err = conn_->FailStmt(st.get());
    return SQL_NULL_HANDLE;
  }
  // The full statement stays; of the shorter remainders only the last few.
  constexpr size_t kKept = 4;
  if (multi_.size() >= kKept) multi_.erase(multi_.begin() + 1);
  multi_.emplace_back(rows, std::move(st));
  return multi_.back().second.get();
}

BatchResult ODBCStmt::ExecBatch(std::span<const Value> values, size_t columns,
                                std::span<const uint8_t> skip) {
  if (columns == 0 || !insert_ || insert_->columns.size() != columns) {
    return {0, base::Of(kBatchUnsupported)};
  }
  const size_t total = values.size() / columns;
  std::vector<Value> rows;  // the values of the rows not skipped
  rows.reserve(values.size());
  for (size_t i = 0; i < total; ++i) {
    if (!skip.empty() && skip[i]) continue;
    rows.insert(rows.end(), values.begin() + static_cast<ptrdiff_t>(i * columns),
                values.begin() + static_cast<ptrdiff_t>((i + 1) * columns));
  }
  const size_t n = rows.size() / columns;
  if (n == 0) return {};
  const size_t per = RowsPerInsert(columns);
  const bool saved = n > per;
  if (saved) {
    if (Error err = conn_->Exec("SAVE TRANSACTION stelvar_batch").err) return {0, err};
  }
  BatchResult out;
  for (size_t at = 0; at < n; at += per) {
    const size_t k = std::min(per, n - at);
    Error err;
    // A remainder of the same size as the full statement's is that statement.
    const SQLHANDLE st = MultiRow(k, err);
    if (st == SQL_NULL_HANDLE) {
      out.err = err;
      break;
    }
    const ExecResult r = Run(st, std::span<const Value>(rows).subspan(at * columns, k * columns));
    if (r.err) {
      out.err = r.err;
      break;
    }
    out.rows_affected += r.rows_affected;
  }
  if (!out.err) return out;
  out.rows_affected = 0;
  // A refusal of the values undoes the statements of the batch that went in before it. The
  // server may have rolled the whole transaction back already (it is then gone, and the caller
  // finds @@TRANCOUNT 0).
  if (saved && IsDataError(out.err)) {
    if (Error undo = conn_->Exec("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION stelvar_batch").err) {
      out.err = undo;
    }
  }
  return out;
}

class ODBCDriver final : public Driver {
 public:
  explicit ODBCDriver(Config cfg) : password_(std::move(cfg.password)), resolved_(Resolve(cfg)) {}

  Error Validate() const override { return resolved_.err; }

  // A login in progress cannot be cancelled through ODBC: on Abort its socket is shut down
  // (ConnectWatch), and the pool discards a connection made when it was aborted meanwhile.
  Opened Connect(const AbortSignal& abort) const override {
    if (abort.raised()) return {nullptr, base::Text("mssql: the pool was aborted")};
    if (resolved_.err) return {nullptr, resolved_.err};
    const Settings& s = resolved_.settings;
    SectionResult section = EnsureSection(s);
    if (section.err) return {nullptr, section.err};
    SQLHENV env = Env();
    if (env == SQL_NULL_HENV)
      return {nullptr, base::Text("mssql: cannot allocate the ODBC environment")};
    SQLHANDLE raw = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &raw))) {
      return {nullptr, DiagError(Diagnose(SQL_HANDLE_ENV, env))};
    }
    Handle unconnected(raw, {SQL_HANDLE_DBC, false});
    SQLSetConnectAttr(raw, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(s.LoginTimeout())), 0);
    LoggedIn in = Login(raw, section.name, abort);
    if (in.aborted) return {nullptr, base::Text("mssql: the pool was aborted")};
    if (!SQL_SUCCEEDED(in.rc)) return {nullptr, DiagError(Diagnose(SQL_HANDLE_DBC, raw))};
    Handle dbc(unconnected.release(), {SQL_HANDLE_DBC, true});
    // Date-times go as timestamps of the instant in UTC with seven fraction digits, which
    // FreeTDS declares as DATETIME2 from TDS 7.3 on (as SQL Server's datetime, 1/300 s, only
    // before) and SQL Server stores in a datetimeoffset column at offset +00:00: FreeTDS 1.3.17
    // refuses a bound DATETIMEOFFSET parameter with no diagnostic ("unknown ODBC error") on
    // the T-SQL test server. (The negotiated version was read into a 16-bit buffer, which
    // FreeTDS's 32-bit answer overran, and so always found an old protocol; this keeps the
    // binding that every test has run on, without the overrun.)
    const bool tds73 = false;
    auto conn =
        std::make_unique<ODBCConn>(std::move(in.link), std::move(dbc), tds73, s.query_timeout);
    // The server ends a wait for a lock itself, a little before the client's limit, so that a
    // statement stopped for its time is stopped on the server and not applied later.
    if (s.query_timeout > 0) {
      const ExecResult set =
          conn->Exec(fmt::format("SET LOCK_TIMEOUT {}", LockTimeoutMillis(s.query_timeout)));
      if (set.err) return {nullptr, set.err};
    }
    return {std::move(conn), {}};
  }

 private:
  struct LoggedIn {
    SQLRETURN rc = SQL_ERROR;
    base::Fd link;  // a second descriptor of the connection's socket (NewLink), or none
    bool aborted = false;
  };

  // Connects `dbc` through the freetds.conf section, under ConnectMutex so that the socket the
  // connect made can be told apart. The password reaches FreeTDS only through the ODBC string
  // (freetds.conf never holds it), which is wiped on every return.
  LoggedIn Login(SQLHANDLE dbc, const std::string& section, const AbortSignal& abort) const {
    const Settings& s = resolved_.settings;
    std::string cs = OdbcConnString(s, password_ ? password_->view() : std::string_view(), section);
    const base::ScopedWipe wipe(cs);
    LoggedIn out;
    base::MutexLock lock(ConnectMutex());
    if (abort.raised()) {
      out.aborted = true;
      return out;
    }
    const std::set<ino_t> before = Sockets();
    // FreeTDS's port: the one given, else 1433 unless an instance names it (0: unknown).
    const int port = s.port > 0 ? s.port : s.instance.empty() ? 1433 : 0;
    {
      const ConnectWatch watch(abort, before, port);
      out.rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()),
                                static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, nullptr,
                                SQL_DRIVER_NOPROMPT);
    }
    if (SQL_SUCCEEDED(out.rc)) out.link = NewLink(before, port);
    return out;
  }

  const std::shared_ptr<const base::LockedSecret> password_;
  const ResolvedSettings resolved_;
};

}  // namespace

long long LockTimeoutMillis(int query_timeout) {
  return query_timeout <= 0 ? -1 : std::max(500LL, query_timeout * 900LL);
}

int Settings::LoginTimeout() const {
  if (dial_timeout >= 0) return dial_timeout;
  if (connection_timeout >= 0) return connection_timeout;
  return 0;
}

ParsedParams ParseParams(std::string_view text) {
  ParsedParams out;
  for (size_t i = 0; i < text.size();) {
    ElementResult e = ReadElement(text, i);
    if (e.err) return {{}, e.err};
    if (e.param) out.params.push_back(std::move(*e.param));
  }
  return out;
}

ResolvedSettings Resolve(const Config& cfg) {
  ResolvedSettings out;
  Settings& s = out.settings;
  if (Error err = ParseAddress(cfg.address, &s)) return {{}, err};
  s.user = cfg.user;
  s.database = cfg.database;
  s.encrypt = cfg.encrypt;
  s.connection_timeout = cfg.connection_timeout;
  s.dial_timeout = cfg.dial_timeout;
  s.query_timeout = cfg.query_timeout;
  for (const Param& p : cfg.params) {
    if (Error err = ApplyParam(p, &s)) return {{}, err};
  }
  return out;
}

std::string FreeTDSSection(const Settings& s, const std::string& section) {
  std::string out = fmt::format("[{}]\n\thost = {}\n", section, s.host);
  if (!s.instance.empty()) out += fmt::format("\tinstance = {}\n", s.instance);
  if (s.port > 0 || s.instance.empty())
    out += fmt::format("\tport = {}\n", s.port > 0 ? s.port : 1433);
  out += "\ttds version = auto\n\tclient charset = UTF-8\n";
  if (s.encrypt) {
    out +=
        fmt::format("\tencryption = require\n\tca file = {}\n\tcheck certificate hostname = yes\n",
                    s.ca_file.empty() ? "system" : s.ca_file);
  } else {
    out += "\tencryption = request\n";
  }
  const int login = s.LoginTimeout();
  if (login > 0) out += fmt::format("\tconnect timeout = {}\n", login);
  return out;
}

std::string OdbcConnString(const Settings& s, std::string_view password,
                           const std::string& section) {
  auto brace = [](std::string_view v) {
    std::string out = "{";
    for (char c : v) {
      out += c;
      if (c == '}') out += '}';
    }
    return out + "}";
  };
  std::string out = "DRIVER={FreeTDS};SERVERNAME=" + section + ";UID=" + brace(s.user) +
                    ";PWD=" + brace(password) + ";";
  if (!s.database.empty()) out += "DATABASE=" + brace(s.database) + ";";
  if (!s.app_name.empty()) out += "APP=" + brace(s.app_name) + ";";
  return out;
}

ParamTypeResult DescribeParam(const Value& v, int ordinal, bool tds73) {
  ParamTypeResult r;
  if (const std::optional<std::string_view> s = TextOf(v)) {
    const size_t units = Utf16(*s).size();
    r.type = {SQL_C_WCHAR, units > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR,
              std::max<uint64_t>(units, 1), 0};
  } else if (const auto* b = std::get_if<Bytes>(&v)) {
    const size_t n = b->data.size();
    r.type = {SQL_C_BINARY, n > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY, std::max<uint64_t>(n, 1),
              0};
  } else if (std::holds_alternative<int64_t>(v)) {
    r.type = {SQL_C_SBIGINT, SQL_BIGINT, 19, 0};
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    if (*u >= (uint64_t{1} << 63)) {
      r.err = base::Text(fmt::format(
          "sql: converting argument ${} type: uint64 values with high bit set are not supported",
          ordinal));
    } else {
      r.type = {SQL_C_SBIGINT, SQL_BIGINT, 19, 0};
    }
  } else if (const auto* t = std::get_if<DateTime>(&v);
             t && !tds73 && MisdatedByFreeTDS(t->UTC())) {
    r.type = {SQL_C_WCHAR, SQL_WVARCHAR, 27, 0};
  } else if (std::holds_alternative<DateTime>(v) || std::holds_alternative<NullDateTime>(v)) {
    r.type = tds73 ? ParamType{kSqlCSsTimestampOffset, kSqlSsTimestampOffset, 34, 7}
                   : ParamType{SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7};
  } else {
    r.type = {SQL_C_CHAR, SQL_VARCHAR, 1, 0};
  }
  return r;
}

size_t RowsPerInsert(size_t columns) {
  if (columns == 0) return kMaxRowsPerInsert;
  return std::clamp<size_t>(kParamsPerInsert / columns, 1, kMaxRowsPerInsert);
}

std::string FreeTDSConfPath() {
  ConfState& c = Conf();
  base::MutexLock lock(c.mu);
  return c.path;
}

std::shared_ptr<const Driver> NewDriver(Config cfg) {
  return std::make_shared<ODBCDriver>(std::move(cfg));
}

}  // namespace stelvar::sql::mssql

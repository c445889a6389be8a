#include "src/sql/mysql.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <mysql.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "src/base/fd.h"
#include "src/base/file_read.h"
#include "src/base/mutex.h"
#include "src/base/strings.h"
#include "src/base/wipe.h"
#include "src/ssl/openssl_util.h"
#include "src/ssl/pem.h"

namespace stelvar::sql::mysql {
namespace {

constexpr std::string_view kLibrary = "mysql";

// Time limits, in seconds, when the connection string names none.
constexpr int kDefaultConnectTimeout = 10;
constexpr int kDefaultReadTimeout = 30;
constexpr int kDefaultWriteTimeout = 30;
constexpr int kMaxTimeout = 86400;

// ---- connection strings ------------------------------------------------------------------

struct HostPort {
  std::string host;
  unsigned port = 3306;
  Error err;
};

// An address without brackets splits at its last ':'; an absent or empty port is 3306 and an
// empty host 127.0.0.1.
HostPort SplitAddr(const std::string& addr) {
  HostPort hp;
  const base::HostPortParts parts = base::SplitHostPort(addr);
  if (parts.fault == base::HostPortParts::Fault::kNoClosingBracket) {
    hp.err = base::Text("invalid DSN: missing ']' in the address");
    return hp;
  }
  if (parts.fault == base::HostPortParts::Fault::kTextAfterBracket) {
    hp.err = base::Text("invalid DSN: unexpected text after the IPv6 address");
    return hp;
  }
  hp.host = std::string(parts.host);
  const std::string_view port = parts.port;
  if (hp.host.empty()) hp.host = "127.0.0.1";
  if (!port.empty()) {
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || v > 65535) {
        hp.err = base::Text("invalid DSN: the port is not a number in 0..65535");
        return hp;
      }
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) {
      hp.err = base::Text("invalid DSN: the port is not a number in 0..65535");
      return hp;
    }
    hp.port = v;
  }
  return hp;
}

// A time limit of a connection string: decimal seconds in 1..kMaxTimeout.
bool ParseSeconds(std::string_view text, int* out) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > kMaxTimeout) return false;
  *out = v;
  return true;
}

// ---- files -------------------------------------------------------------------------------

// The whole file, with the texts of this driver's file errors: the system's reason as it is,
// and EIO for any failed read.
FileData ReadDriverFile(const std::string& path, bool secret) {
  base::FileContent f = base::ReadWholeFile(path, secret);
  if (!f.err) return {std::move(f.data), {}};
  if (f.failedAt == base::FileStep::kOpen) {
    return {
        {},
        base::FromErrno(static_cast<int>(base::PlatformNumber(f.err, "errno")), "open " + path)};
  }
  return {{}, base::FromErrno(EIO, "read " + path)};
}

// ---- TLS registry ------------------------------------------------------------------------

// A registered configuration as Connector/C takes it: files and a version list.
struct RegisteredTLS {
  std::string ca_file;  // private copy of the roots, removed with the registration
  std::string cert_file;
  std::string key_file;
  std::string versions;  // "TLSv1.2,TLSv1.3"; empty when no version satisfies the range
  ~RegisteredTLS() {
    if (!ca_file.empty()) ::unlink(ca_file.c_str());
  }
};

struct TLSConfigs {
  base::Mutex mu;
  std::map<std::string, std::shared_ptr<const RegisteredTLS>> byName GUARDED_BY(mu);
};
TLSConfigs& TLSRegistry() {
  static TLSConfigs registry;
  return registry;
}

std::shared_ptr<const RegisteredTLS> LookupTLS(const std::string& name) {
  TLSConfigs& r = TLSRegistry();
  base::MutexLock lock(r.mu);
  auto it = r.byName.find(name);
  return it == r.byName.end() ? nullptr : it->second;
}

std::string VersionList(uint16_t min, uint16_t max) {
  if (min == 0) min = 0x0303;
  if (max == 0) max = 0x0304;
  static constexpr std::pair<uint16_t, const char*> kNames[] = {
      {0x0301, "TLSv1.0"}, {0x0302, "TLSv1.1"}, {0x0303, "TLSv1.2"}, {0x0304, "TLSv1.3"}};
  std::string out;
  for (const auto& [v, name] : kNames) {
    if (v < min || v > max) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// ---- connections -------------------------------------------------------------------------

struct MysqlDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtDeleter {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};

ConnState Classify(unsigned err) {
  switch (err) {
    case 0:
      return ConnState::kGood;
    case 2006:  // CR_SERVER_GONE_ERROR: the request could not be written
      return ConnState::kBadUnsent;
    case 2002:  // CR_CONNECTION_ERROR
    case 2003:  // CR_CONN_HOST_ERROR
    case 2013:  // CR_SERVER_LOST
    case 2026:  // CR_SSL_CONNECTION_ERROR
    case 2055:  // CR_SERVER_LOST_EXTENDED
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1927:  // ER_CONNECTION_KILLED
      return ConnState::kBad;
    default:
      return ConnState::kGood;
  }
}

Error ServerError(unsigned number, const char* sqlstate, const char* message) {
  return base::Platform(std::string(kLibrary), number,
                        fmt::format("Error {} ({}): {}", number, sqlstate, message));
}

class MySQLConn;

class MySQLStmt final : public ConnStmt {
 public:
  MySQLStmt(MySQLConn* conn, std::unique_ptr<MYSQL_STMT, StmtDeleter> stmt)
      : conn_(conn), stmt_(std::move(stmt)) {}
  ExecResult Exec(std::span<const Value> args) override;

 private:
  Error Fail();
  MySQLConn* const conn_;  // owns this statement and outlives it
  const std::unique_ptr<MYSQL_STMT, StmtDeleter> stmt_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<std::string> texts_;
};

class MySQLConn final : public Conn {
 public:
  // `link` is a second descriptor of the connection's socket, for Interrupt.
  MySQLConn(std::unique_ptr<MYSQL, MysqlDeleter> m, base::Fd link)
      : m_(std::move(m)), link_(std::move(link)) {}

  Error Ping() override {
    if (mysql_ping(m_.get()) != 0) return Fail();
    return {};
  }

  ExecResult Exec(std::string_view query) override {
    if (mysql_real_query(m_.get(), query.data(), query.size()) != 0) return {0, Fail()};
    int64_t rows = 0;
    for (;;) {
      if (MYSQL_RES* res = mysql_store_result(m_.get())) {
        mysql_free_result(res);
      } else if (mysql_field_count(m_.get()) != 0) {
        return {0, Fail()};
      } else {
        rows += static_cast<int64_t>(mysql_affected_rows(m_.get()));
      }
      const int next = mysql_next_result(m_.get());
      if (next > 0) return {rows, Fail()};
      if (next < 0) break;
    }
    return {rows, {}};
  }

  Rows Query(std::string_view query) override {
    Rows out;
    if (mysql_real_query(m_.get(), query.data(), query.size()) != 0) {
      out.err = Fail();
      return out;
    }
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> res(mysql_store_result(m_.get()),
                                                         &mysql_free_result);
    if (!res) {
      if (mysql_field_count(m_.get()) != 0) out.err = Fail();
      return out;
    }
    const unsigned n = mysql_num_fields(res.get());
    while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
      const unsigned long* lengths = mysql_fetch_lengths(res.get());
      Row r(n);
      for (unsigned i = 0; i < n; ++i) {
        if (row[i]) r[i] = std::string(row[i], lengths[i]);
      }
      out.rows.push_back(std::move(r));
    }
    return out;
  }

  Prepared Prepare(std::string_view query) override {
    std::unique_ptr<MYSQL_STMT, StmtDeleter> s(mysql_stmt_init(m_.get()));
    if (!s) return {nullptr, Fail()};
    if (mysql_stmt_prepare(s.get(), query.data(), query.size()) != 0) {
      const unsigned n = mysql_stmt_errno(s.get());
      state_ = Classify(n);
      return {nullptr, ServerError(n, mysql_stmt_sqlstate(s.get()), mysql_stmt_error(s.get()))};
    }
    return {std::make_unique<MySQLStmt>(this, std::move(s)), {}};
  }

  Error Begin() override { return Exec("START TRANSACTION").err; }
  Error Commit() override { return Exec("COMMIT").err; }
  Error Rollback() override { return Exec("ROLLBACK").err; }

  ConnState State() const override { return state_; }
  void SetState(ConnState s) { state_ = s; }

  // Shutting the socket down wakes the library's wait in poll(2) at once: a read sees the end
  // of the stream and a write fails, so the call in flight ends with a lost connection. The
  // socket is reached through this connection's own descriptor, which stays open until the
  // connection is destroyed, so it cannot have been closed and its number reused meanwhile,
  // even when the library closed its own descriptor after an error.
  void Interrupt() override {
    if (link_.valid()) ::shutdown(link_.get(), SHUT_RDWR);
  }

 private:
  Error Fail() {
    const unsigned n = mysql_errno(m_.get());
    state_ = Classify(n);
    return ServerError(n, mysql_sqlstate(m_.get()), mysql_error(m_.get()));
  }

  const std::unique_ptr<MYSQL, MysqlDeleter> m_;
  const base::Fd link_;
  ConnState state_ = ConnState::kGood;
};

Error MySQLStmt::Fail() {
  const unsigned n = mysql_stmt_errno(stmt_.get());
  conn_->SetState(Classify(n));
  return ServerError(n, mysql_stmt_sqlstate(stmt_.get()), mysql_stmt_error(stmt_.get()));
}

ExecResult MySQLStmt::Exec(std::span<const Value> args) {
  const unsigned long want = mysql_stmt_param_count(stmt_.get());
  if (args.size() != want) {
    return {0, base::Text(fmt::format("sql: expected {} arguments, got {}", want, args.size()))};
  }
  // Reused from call to call: a connection's statement runs on one thread at a time.
  std::vector<MYSQL_BIND>& binds = binds_;
  std::vector<unsigned long>& lengths = lengths_;
  std::vector<std::string>& texts = texts_;  // date-time texts, stable while bound
  binds.resize(args.size());
  lengths.resize(args.size());
  texts.resize(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = args[i];
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const std::optional<std::string_view> s = TextOf(v)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());
      b.buffer_length = s->size();
      lengths[i] = s->size();
      b.length = &lengths[i];
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(n);
    } else if (const auto* u = std::get_if<uint64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(u);
      b.is_unsigned = 1;
    } else if (const auto* bytes = std::get_if<Bytes>(&v)) {
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = const_cast<char*>(bytes->data.data());
      b.buffer_length = bytes->data.size();
      lengths[i] = bytes->data.size();
      b.length = &lengths[i];
    } else if (const auto* t = std::get_if<DateTime>(&v)) {
      DateTimeText dt = MySQLDateTimeText(*t);
      if (dt.err) return {0, dt.err};
      texts[i] = std::move(dt.text);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = texts[i].data();
      b.buffer_length = texts[i].size();
      lengths[i] = texts[i].size();
      b.length = &lengths[i];
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt_.get(), binds.data()) != 0) return {0, Fail()};
  if (mysql_stmt_execute(stmt_.get()) != 0) return {0, Fail()};
  const auto rows = static_cast<int64_t>(mysql_stmt_affected_rows(stmt_.get()));
  if (mysql_stmt_field_count(stmt_.get()) != 0) {
    mysql_stmt_store_result(stmt_.get());
    mysql_stmt_free_result(stmt_.get());
  }
  return {rows, {}};
}

class MySQLDriver final : public Driver {
 public:
  Error Validate(const std::string& dsn) const override {
    ParsedDSN p = ParseDSN(dsn);
    if (p.err) return p.err;
    return SplitAddr(p.cfg.addr).err;
  }

  Opened Connect(const std::string& dsn, const AbortSignal& abort) const override {
    static std::once_flag init;
    std::call_once(init, [] { mysql_library_init(0, nullptr, nullptr); });

    ParsedDSN p = ParseDSN(dsn);
    if (p.err) return {nullptr, p.err};
    HostPort hp = SplitAddr(p.cfg.addr);
    if (hp.err) return {nullptr, hp.err};

    std::unique_ptr<MYSQL, MysqlDeleter> m(mysql_init(nullptr));
    if (!m) return {nullptr, base::Text("mysql: out of memory")};
    // Connector/C turns "localhost" into the Unix socket unless told to use TCP.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const unsigned connect_timeout = p.cfg.EffectiveTimeout();
    const unsigned read_timeout = p.cfg.EffectiveReadTimeout();
    const unsigned write_timeout = p.cfg.EffectiveWriteTimeout();
    mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &read_timeout);
    mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
    // Connecting runs through the non-blocking API so that its waits can watch the abort
    // signal; the calls after it block as usual (the library allows mixing the two).
    if (mysql_optionsv(m.get(), MYSQL_OPT_NONBLOCK, nullptr) != 0) {
      return {nullptr, base::Text("mysql: cannot switch the connection to non-blocking connects")};
    }

    if (!p.cfg.tls.empty()) {
      std::shared_ptr<const RegisteredTLS> tls = LookupTLS(p.cfg.tls);
      if (!tls) {
        return {nullptr,
                base::Text(fmt::format("invalid value / unknown config name: {}", p.cfg.tls))};
      }
      if (tls->versions.empty()) {
        return {nullptr,
                base::Text("tls: no supported versions satisfy MinVersion and MaxVersion")};
      }
      my_bool on = 1;
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_CA, tls->ca_file.c_str());
      if (!tls->cert_file.empty()) {
        mysql_optionsv(m.get(), MYSQL_OPT_SSL_CERT, tls->cert_file.c_str());
        mysql_optionsv(m.get(), MYSQL_OPT_SSL_KEY, tls->key_file.c_str());
      }
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      mysql_optionsv(m.get(), MARIADB_OPT_TLS_VERSION, tls->versions.c_str());
    }

    const ConnectOutcome outcome =
        RunConnect(m.get(), hp, p.cfg, std::chrono::seconds(connect_timeout), abort);
    if (outcome == ConnectOutcome::kAborted) {
      return {nullptr, base::Text("mysql: connecting was cut short: the pool was aborted")};
    }
    if (outcome == ConnectOutcome::kFailed) {
      const unsigned n = mysql_errno(m.get());
      return {nullptr, ServerError(n, mysql_sqlstate(m.get()), mysql_error(m.get()))};
    }
    base::Fd link(::fcntl(static_cast<int>(mysql_get_socket(m.get())), F_DUPFD_CLOEXEC, 0));
    if (!link.valid()) return {nullptr, base::FromErrno(errno, "mysql: duplicate the socket")};
    return {std::make_unique<MySQLConn>(std::move(m), std::move(link)), {}};
  }

 private:
  enum class ConnectOutcome { kConnected, kFailed, kAborted };

  // Runs mysql_real_connect through the non-blocking API: it waits in poll(2) for what the
  // library asks (socket events, its own time-outs) and for the abort signal, and the whole of
  // it (TCP, TLS, login) for at most `limit`. When the signal comes or the limit is reached,
  // the library is told that its wait timed out, so that it fails and cleans up by itself.
  static ConnectOutcome RunConnect(MYSQL* m, const HostPort& hp, const Config& cfg,
                                   std::chrono::seconds limit, const AbortSignal& abort) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    MYSQL* ret = nullptr;
    int status =
        mysql_real_connect_start(&ret, m, hp.host.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                                 cfg.db.empty() ? nullptr : cfg.db.c_str(), hp.port, nullptr, 0);
    bool aborted = false;
    bool cut = false;   // aborted or past the deadline: every later wait times out at once
    bool told = false;  // the library was told once that its wait timed out
    while (status != 0) {
      int events = 0;
      if (abort.raised()) aborted = cut = true;
      if (!cut) {
        pollfd fds[2] = {{static_cast<int>(mysql_get_socket(m)), 0, 0}, {abort.fd(), POLLIN, 0}};
        if (status & MYSQL_WAIT_READ) fds[0].events |= POLLIN;
        if (status & MYSQL_WAIT_WRITE) fds[0].events |= POLLOUT;
        if (status & MYSQL_WAIT_EXCEPT) fds[0].events |= POLLPRI;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (status & MYSQL_WAIT_TIMEOUT) {
          wait = std::min(wait, std::chrono::milliseconds(mysql_get_timeout_value_ms(m)));
        }
        // Without a signal descriptor the flag is looked at every tenth of a second.
        if (abort.fd() < 0) wait = std::min(wait, std::chrono::milliseconds(100));
        const int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
        if (n < 0 && errno == EINTR) continue;
        if (abort.raised()) {
          aborted = cut = true;
        } else if (n > 0) {
          const short got = fds[0].revents;
          if (got & (POLLIN | POLLHUP | POLLERR)) events |= MYSQL_WAIT_READ;
          if (got & (POLLOUT | POLLHUP | POLLERR)) events |= MYSQL_WAIT_WRITE;
          if (got & POLLPRI) events |= MYSQL_WAIT_EXCEPT;
          events &= status;
          if (events == 0) continue;
        } else if (Clock::now() >= deadline) {
          cut = true;
        } else if (status & MYSQL_WAIT_TIMEOUT) {
          events = MYSQL_WAIT_TIMEOUT;
        } else {
          continue;
        }
      }
      if (cut) {
        // Told that its wait timed out, the library fails the connect. Should it wait all the
        // same, its socket is shut down under it, so that the next read or write fails.
        if (told) ::shutdown(static_cast<int>(mysql_get_socket(m)), SHUT_RDWR);
        events = MYSQL_WAIT_TIMEOUT | (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE));
        told = true;
      }
      status = mysql_real_connect_cont(&ret, m, events);
    }
    if (aborted) return ConnectOutcome::kAborted;
    return ret != nullptr ? ConnectOutcome::kConnected : ConnectOutcome::kFailed;
  }
};

}  // namespace

FileData ReadFile(const std::string& path) { return ReadDriverFile(path, /*secret=*/false); }

std::string Config::FormatDSN() const {
  std::string s = user;
  if (!password.empty()) s += ":" + password;
  s += "@tcp(" + addr + ")/" + db;
  char sep = '?';
  auto param = [&](std::string_view key, const std::string& value) {
    s += sep;
    s += key;
    s += '=';
    s += value;
    sep = '&';
  };
  if (!tls.empty()) param("tls", tls);
  if (timeout > 0) param("timeout", std::to_string(timeout));
  if (read_timeout > 0) param("readTimeout", std::to_string(read_timeout));
  if (write_timeout > 0) param("writeTimeout", std::to_string(write_timeout));
  return s;
}

int Config::EffectiveTimeout() const { return timeout > 0 ? timeout : kDefaultConnectTimeout; }
int Config::EffectiveReadTimeout() const {
  return read_timeout > 0 ? read_timeout : kDefaultReadTimeout;
}
int Config::EffectiveWriteTimeout() const {
  return write_timeout > 0 ? write_timeout : kDefaultWriteTimeout;
}

ParsedDSN ParseDSN(std::string_view dsn) {
  ParsedDSN out;
  const size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    out.err = base::Text("invalid DSN: missing the slash before the database name");
    return out;
  }
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);

  const size_t at = head.rfind('@');
  std::string_view net = head;
  if (at != std::string_view::npos) {
    std::string_view userinfo = head.substr(0, at);
    net = head.substr(at + 1);
    const size_t colon = userinfo.find(':');
    out.cfg.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.cfg.password = std::string(userinfo.substr(colon + 1));
  }
  if (!net.empty()) {
    const size_t open = net.find('(');
    if (open == std::string_view::npos || net.back() != ')') {
      out.err = base::Text("invalid DSN: the network address is not of the form tcp(host:port)");
      return out;
    }
    if (net.substr(0, open) != "tcp") {
      out.err = base::Text("invalid DSN: only the tcp protocol is supported");
      return out;
    }
    out.cfg.addr = std::string(net.substr(open + 1, net.size() - open - 2));
  }
  if (out.cfg.addr.empty()) out.cfg.addr = "127.0.0.1:3306";

  const size_t q = tail.find('?');
  out.cfg.db = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view params = tail.substr(q + 1);
    while (!params.empty()) {
      const size_t amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      if (kv.empty()) continue;
      const size_t eq = kv.find('=');
      if (eq == std::string_view::npos) {
        out.err = base::Text("invalid DSN: a parameter has no value");
        return out;
      }
      std::string_view key = kv.substr(0, eq);
      std::string_view value = kv.substr(eq + 1);
      int* seconds = key == "timeout"        ? &out.cfg.timeout
                     : key == "readTimeout"  ? &out.cfg.read_timeout
                     : key == "writeTimeout" ? &out.cfg.write_timeout
                                             : nullptr;
      if (seconds != nullptr) {
        if (!ParseSeconds(value, seconds)) {
          out.err = base::Text(fmt::format(
              "invalid DSN: {} is not a whole number of seconds in 1..{}", key, kMaxTimeout));
          return out;
        }
      } else if (key == "tls") {
        out.cfg.tls = value == "false" ? "" : std::string(value);
      } else {
        out.err = base::Text(fmt::format("invalid DSN: unknown parameter {}", key));
        return out;
      }
    }
  }
  return out;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool any = false;
  for (const ssl::X509Ptr& cert : ssl::ParseCACertificates(pem, ssl::MalformedPem::kStop)) {
    ssl::BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) continue;
    char* buf = nullptr;
    const long blen = BIO_get_mem_data(out.get(), &buf);
    pems_.emplace_back(buf, static_cast<size_t>(blen));
    any = true;
  }
  ERR_clear_error();
  return any;
}

// The checks of ssl::LoadKeyPair, step by step in this driver's order and with its texts: the
// certificate file is read and its chain parsed before the key file is read.
KeyPairResult LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  KeyPairResult r;
  FileData cert = ReadFile(cert_file);
  if (cert.err) {
    r.err = cert.err;
    return r;
  }
  const ssl::ChainResult chain =
      ssl::ParseCertificateChain(cert.data, cert_file, ssl::MalformedPem::kStop);
  if (chain.err) {
    r.err = base::Text("tls: failed to find any PEM data in certificate input");
    return r;
  }
  FileData key = ReadDriverFile(key_file, /*secret=*/true);
  if (key.err) {
    r.err = key.err;
    return r;
  }
  const ssl::KeyResult pkey = ssl::ParsePrivateKey(key.data, key_file, ssl::MalformedPem::kStop);
  base::Wipe(key.data);
  if (pkey.err) {
    r.err = base::Text("tls: failed to find any PEM data in key input");
    return r;
  }
  if (!ssl::KeyMatchesCertificate(chain.chain.front().get(), pkey.key.get())) {
    r.err = base::Text("tls: private key does not match public key");
    return r;
  }
  r.cert = Certificate{cert_file, key_file};
  return r;
}

Error RegisterTLSConfig(const std::string& name, const TLSConfig& cfg) {
  if (name.empty() || name == "true" || name == "false" || name == "skip-verify" ||
      name == "preferred") {
    return base::Text(fmt::format("config name {} is reserved", name));
  }
  auto reg = std::make_shared<RegisteredTLS>();
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = fmt::format("{}/stelvar-mysql-ca-XXXXXX", tmpdir && *tmpdir ? tmpdir : "/tmp");
  base::Fd fd(::mkstemp(path.data()));  // created with mode 0600
  if (!fd.valid()) return base::FromErrno(errno, "create the TLS roots file");
  reg->ca_file = path;
  std::string all;
  for (const std::string& pem : cfg.roots.pems()) all += pem;
  if (Error e = base::WriteAll(fd.get(), all, "write the TLS roots file")) return e;
  if (::close(fd.release()) != 0) return base::FromErrno(errno, "write the TLS roots file");
  if (!cfg.certificates.empty()) {
    reg->cert_file = cfg.certificates.front().cert_file;
    reg->key_file = cfg.certificates.front().key_file;
  }
  reg->versions = VersionList(cfg.min_version, cfg.max_version);
  TLSConfigs& r = TLSRegistry();
  base::MutexLock lock(r.mu);
  r.byName[name] = std::move(reg);
  return {};
}

std::shared_ptr<const Driver> NewDriver() { return std::make_shared<MySQLDriver>(); }

}  // namespace stelvar::sql::mysql

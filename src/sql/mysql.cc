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
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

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

// Time limits, in seconds, when the settings name none.
constexpr int kDefaultConnectTimeout = 10;
constexpr int kDefaultReadTimeout = 30;
constexpr int kDefaultWriteTimeout = 30;
constexpr int kMaxTimeout = 86400;

// ---- addresses ---------------------------------------------------------------------------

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
    hp.err = base::Text("mysql: missing ']' in the address");
    return hp;
  }
  if (parts.fault == base::HostPortParts::Fault::kTextAfterBracket) {
    hp.err = base::Text("mysql: unexpected text after the IPv6 address");
    return hp;
  }
  hp.host = std::string(parts.host);
  const std::string_view port = parts.port;
  if (hp.host.empty()) hp.host = "127.0.0.1";
  if (!port.empty()) {
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || v > 65535) {
        hp.err = base::Text("mysql: the port is not a number in 0..65535");
        return hp;
      }
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) {
      hp.err = base::Text("mysql: the port is not a number in 0..65535");
      return hp;
    }
    hp.port = v;
  }
  return hp;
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
    case 1153:  // ER_NET_PACKET_TOO_LARGE: the server closes the connection after it
      return ConnState::kBad;
    default:
      return ConnState::kGood;
  }
}

Error ServerError(unsigned number, const char* sqlstate, const char* message) {
  return base::Platform(std::string(kLibrary), number,
                        fmt::format("Error {} ({}): {}", number, sqlstate, message));
}

// ---- batches -----------------------------------------------------------------------------

constexpr unsigned kErrPacketTooLarge = 1153;   // ER_NET_PACKET_TOO_LARGE
constexpr unsigned kErrBulkUnsupported = 5003;  // CR_FUNCTION_NOT_SUPPORTED ("Bulk operation")
constexpr std::string_view kSavepoint = "stelvar_batch";

// What one row may take of an execute packet, generously: per value at most 16 bytes of
// indicator, type and length prefix, and its payload, which is at most 32 bytes for a number or
// a date-time (as binary or as text).
constexpr int64_t kValueOverhead = 16;
constexpr int64_t kFixedPayload = 32;
// Room kept in every packet for the command's header.
constexpr int64_t kPacketHeadroom = 1024;

// The multi-row statements of the fallback hold a power of two of tuples, at most this many,
// and at most kMaxPlaceholders placeholders (the protocol counts them in 16 bits).
constexpr size_t kMaxTuples = 512;
constexpr size_t kMaxPlaceholders = 65535;

int64_t ValueBytes(const Value& v) {
  if (const std::optional<std::string_view> s = TextOf(v)) {
    return kValueOverhead + static_cast<int64_t>(s->size());
  }
  if (const auto* b = std::get_if<Bytes>(&v)) {
    return kValueOverhead + static_cast<int64_t>(b->data.size());
  }
  return kValueOverhead + kFixedPayload;
}

// The row the server named in "… at row N" (1-based), or 0.
int64_t RowInMessage(std::string_view msg) {
  constexpr std::string_view kAtRow = " at row ";
  const size_t at = msg.rfind(kAtRow);
  if (at == std::string_view::npos) return 0;
  const std::string_view digits = msg.substr(at + kAtRow.size());
  if (digits.empty() || digits.size() > 18) return 0;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A date-time no DATETIME column can hold (its year in UTC outside 1..9999) is refused before
// anything is sent, as the server refuses an impossible date: the statement's values are at
// fault, not the connection.
Error DateRefusal(const Error& err) {
  return base::Platform(
      std::string(kLibrary), 1292,
      fmt::format("Error 1292 (22007): Incorrect datetime value: {}", err.text()));
}

class MySQLConn;

class MySQLStmt final : public ConnStmt {
 public:
  // `insert` describes the statement when it is a single-row INSERT of DB::PrepareInsert.
  MySQLStmt(MySQLConn* conn, std::unique_ptr<MYSQL_STMT, StmtDeleter> stmt,
            std::optional<Insert> insert)
      : conn_(conn), stmt_(std::move(stmt)), insert_(std::move(insert)) {}
  ExecResult Exec(std::span<const Value> args) override;
  BatchResult ExecBatch(std::span<const Value> values, size_t columns,
                        std::span<const uint8_t> skip) override;

 private:
  // A run of consecutive entries of sent_, sent with one execute.
  struct Step {
    size_t begin;
    size_t end;
  };
  struct Outcome {
    BatchResult result;
    size_t executed = 0;  // steps that ran without error
  };
  enum class Path { kBulk, kMultiRow };

  Error Fail(MYSQL_STMT* s);
  // Binds the values of `rows` (row indexes into `values`, `columns` each) one placeholder
  // each, in order, to `s`, and executes it.
  ExecResult ExecRows(MYSQL_STMT* s, std::span<const Value> values, size_t columns,
                      std::span<const size_t> rows);
  // Fills the column arrays of array binding for every row of the batch.
  BatchResult FillColumns(std::span<const Value> values, size_t columns,
                          std::span<const uint8_t> skip);
  ExecResult ExecBulkStep(size_t columns, Step step);
  // The prepared statement for `tuples` rows of the INSERT (this statement for one).
  Error PrepareMultiRow(size_t tuples, MYSQL_STMT** out);
  // Splits sent_ into steps_ of at most `max_rows` rows and `budget` bytes each (by row_bytes_,
  // plus `skipped_cost` for each skipped row inside a step), each of a power of two rows when
  // asked. Every row fits the budget alone.
  void PlanSteps(int64_t budget, size_t max_rows, bool powers_of_two, size_t skipped_cost);
  Outcome RunSteps(Path path, std::span<const Value> values, size_t columns);

  MySQLConn* const conn_;  // owns this statement and outlives it
  const std::unique_ptr<MYSQL_STMT, StmtDeleter> stmt_;
  const std::optional<Insert> insert_;

  // Reused from call to call: a connection's statement runs on one thread at a time.
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<std::string> texts_;

  // Batches. The column arrays of array binding, one entry per row of the batch.
  struct Column {
    enum_field_types type = MYSQL_TYPE_STRING;
    bool is_unsigned = false;
    std::vector<char> indicators;
    std::vector<int64_t> numbers;  // MYSQL_TYPE_LONGLONG (unsigned ones by their bits)
    std::vector<char*> pointers;   // the other types
    std::vector<unsigned long> lengths;
    std::vector<std::string> texts;  // converted values that pointers point into
  };
  std::vector<Column> columns_;
  std::vector<MYSQL_BIND> bulk_binds_;
  std::vector<size_t> sent_;        // the rows of the batch that are not skipped
  std::vector<int64_t> row_bytes_;  // per entry of sent_
  std::vector<Step> steps_;
  // Multi-row forms of the INSERT for the fallback, by their number of tuples.
  std::map<size_t, std::unique_ptr<MYSQL_STMT, StmtDeleter>> multi_;
};

class MySQLConn final : public Conn {
 public:
  // `link` is a second descriptor of the connection's socket, for Interrupt. `bulk` and
  // `max_packet` are Config's.
  MySQLConn(std::unique_ptr<MYSQL, MysqlDeleter> m, base::Fd link, bool bulk, int64_t max_packet)
      : m_(std::move(m)), link_(std::move(link)), max_packet_(max_packet > 0 ? max_packet : 0) {
    if (!bulk) bulk_ = false;
  }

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
    std::unique_ptr<MYSQL_STMT, StmtDeleter> s;
    if (Error err = PrepareHandle(query, &s)) return {nullptr, err};
    return {std::make_unique<MySQLStmt>(this, std::move(s), std::nullopt), {}};
  }

  Prepared PrepareInsert(const Insert& insert) override {
    std::unique_ptr<MYSQL_STMT, StmtDeleter> s;
    if (Error err = PrepareHandle(insert.Text(), &s)) return {nullptr, err};
    return {std::make_unique<MySQLStmt>(this, std::move(s), insert), {}};
  }

  // Prepares a statement handle of this connection.
  Error PrepareHandle(std::string_view query, std::unique_ptr<MYSQL_STMT, StmtDeleter>* out) {
    std::unique_ptr<MYSQL_STMT, StmtDeleter> s(mysql_stmt_init(m_.get()));
    if (!s) return Fail();
    if (mysql_stmt_prepare(s.get(), query.data(), query.size()) != 0) {
      const unsigned n = mysql_stmt_errno(s.get());
      state_ = Classify(n);
      return ServerError(n, mysql_stmt_sqlstate(s.get()), mysql_stmt_error(s.get()));
    }
    *out = std::move(s);
    return {};
  }

  Error Begin() override { return Exec("START TRANSACTION").err; }
  Error Commit() override { return Exec("COMMIT").err; }
  Error Rollback() override { return Exec("ROLLBACK").err; }

  ConnState State() const override { return state_; }
  void SetState(ConnState s) { state_ = s; }

  // Whether the server executes parameter arrays (MariaDB's bulk operations), as it said when
  // the connection was made, until a refusal of one says otherwise.
  bool Bulk() {
    if (!bulk_) {
      unsigned long long caps = 0;  // the upper 32 bits of the capabilities
      bulk_ = mariadb_get_infov(m_.get(), MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &caps) ==
                  0 &&
              (caps & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
    }
    return *bulk_;
  }
  void NoBulk() { bulk_ = false; }

  struct [[nodiscard]] PacketLimit {
    int64_t bytes = 0;
    Error err;
  };
  // The largest packet the server takes (@@max_allowed_packet), read on first use, or the one
  // the settings give.
  PacketLimit MaxPacket() {
    if (max_packet_ == 0) {
      Rows r = Query("SELECT @@max_allowed_packet");
      if (r.err) return {0, r.err};
      int64_t n = 0;
      if (r.rows.size() == 1 && r.rows[0].size() == 1 && r.rows[0][0]) {
        for (char c : *r.rows[0][0]) {
          if (c < '0' || c > '9' || n > (int64_t{1} << 40)) {
            n = 0;
            break;
          }
          n = n * 10 + (c - '0');
        }
      }
      if (n <= 0) return {0, base::Text("mysql: the server's max_allowed_packet is unreadable")};
      max_packet_ = n;
    }
    return {max_packet_, {}};
  }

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
  std::optional<bool> bulk_;  // unknown until the first batch
  int64_t max_packet_ = 0;    // Config::max_packet, else read on first use; unknown while 0
};

Error MySQLStmt::Fail(MYSQL_STMT* s) {
  const unsigned n = mysql_stmt_errno(s);
  conn_->SetState(Classify(n));
  return ServerError(n, mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

ExecResult MySQLStmt::Exec(std::span<const Value> args) {
  const unsigned long want = mysql_stmt_param_count(stmt_.get());
  if (args.size() != want) {
    return {0, base::Text(fmt::format("sql: expected {} arguments, got {}", want, args.size()))};
  }
  const size_t row = 0;
  return ExecRows(stmt_.get(), args, args.size(), std::span<const size_t>(&row, 1));
}

ExecResult MySQLStmt::ExecRows(MYSQL_STMT* s, std::span<const Value> values, size_t columns,
                               std::span<const size_t> rows) {
  const size_t n = rows.size() * columns;
  binds_.resize(n);
  lengths_.resize(n);
  texts_.resize(n);  // date-time texts, stable while bound
  for (size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds_[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = values[rows[i / columns] * columns + i % columns];
    if (IsNull(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const std::optional<std::string_view> text = TextOf(v)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(text->data());
      b.buffer_length = text->size();
      lengths_[i] = text->size();
      b.length = &lengths_[i];
    } else if (const auto* num = std::get_if<int64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(num);
    } else if (const auto* u = std::get_if<uint64_t>(&v)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(u);
      b.is_unsigned = 1;
    } else if (const auto* bytes = std::get_if<Bytes>(&v)) {
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = const_cast<char*>(bytes->data.data());
      b.buffer_length = bytes->data.size();
      lengths_[i] = bytes->data.size();
      b.length = &lengths_[i];
    } else if (const auto* t = std::get_if<DateTime>(&v)) {
      DateTimeText dt = MySQLDateTimeText(*t);
      if (dt.err) return {0, DateRefusal(dt.err)};
      texts_[i] = std::move(dt.text);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = texts_[i].data();
      b.buffer_length = texts_[i].size();
      lengths_[i] = texts_[i].size();
      b.length = &lengths_[i];
    }
  }
  if (n != 0 && mysql_stmt_bind_param(s, binds_.data()) != 0) return {0, Fail(s)};
  if (mysql_stmt_execute(s) != 0) return {0, Fail(s)};
  const auto affected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
  if (mysql_stmt_field_count(s) != 0) {
    mysql_stmt_store_result(s);
    mysql_stmt_free_result(s);
  }
  return {affected, {}};
}

BatchResult MySQLStmt::ExecBatch(std::span<const Value> values, size_t columns,
                                 std::span<const uint8_t> skip) {
  const unsigned long want = mysql_stmt_param_count(stmt_.get());
  if (columns != want || columns == 0) {
    return {0, base::Text(fmt::format("sql: expected {} values per row, got {}", want, columns))};
  }
  const size_t rows = values.size() / columns;
  sent_.clear();
  row_bytes_.clear();
  for (size_t r = 0; r < rows; ++r) {
    if (!skip.empty() && skip[r] != 0) continue;
    int64_t bytes = 0;
    for (const Value& v : values.subspan(r * columns, columns)) bytes += ValueBytes(v);
    sent_.push_back(r);
    row_bytes_.push_back(bytes);
  }
  if (sent_.empty()) return {};

  const MySQLConn::PacketLimit limit = conn_->MaxPacket();
  if (limit.err) return {0, limit.err};
  const int64_t budget = limit.bytes - kPacketHeadroom - 2 * static_cast<int64_t>(columns);
  for (size_t i = 0; i < sent_.size(); ++i) {
    if (row_bytes_[i] <= budget) continue;
    // A larger packet would make the server drop the connection, and a retry fail the same way.
    conn_->SetState(ConnState::kGood);
    const std::string text = fmt::format(
        "Got a packet bigger than 'max_allowed_packet' bytes: row {} of the batch needs up to {} "
        "bytes of a packet of at most {}; nothing was sent",
        sent_[i], row_bytes_[i], limit.bytes);
    return {0, ServerError(kErrPacketTooLarge, "08S01", text.c_str()),
            static_cast<int64_t>(sent_[i])};
  }
  if (conn_->Bulk()) {
    if (BatchResult r = FillColumns(values, columns, skip); r.err) return r;
    PlanSteps(budget, SIZE_MAX, /*powers_of_two=*/false, /*skipped_cost=*/columns);
    Outcome out = RunSteps(Path::kBulk, values, columns);
    if (out.executed != 0 || !out.result.err ||
        base::PlatformNumber(out.result.err, kLibrary) != kErrBulkUnsupported) {
      return out.result;
    }
    // Connector/C refused before sending: the server cannot take arrays after all.
    conn_->NoBulk();
  }

  // The fallback: the INSERT with many tuples, or else the statement row by row. Date-times
  // are checked first, so that no execute has run when one cannot be converted.
  for (size_t r : sent_) {
    for (const Value& v : values.subspan(r * columns, columns)) {
      const auto* t = std::get_if<DateTime>(&v);
      if (t == nullptr) continue;
      if (Error err = MySQLDateTimeText(*t).err) {
        return {0, DateRefusal(err), static_cast<int64_t>(r)};
      }
    }
  }
  size_t max_rows = 1;
  if (insert_) {
    max_rows = std::min(kMaxTuples, kMaxPlaceholders / columns);
    // The text of n rows: the one-row text and n - 1 more tuples of "(?,…)" with a comma each.
    const auto text_bytes = [&](size_t n) {
      return static_cast<int64_t>(insert_->Text(1).size() + (n - 1) * (2 * columns + 2));
    };
    while (max_rows > 1 && text_bytes(max_rows) > limit.bytes - kPacketHeadroom) max_rows /= 2;
  }
  PlanSteps(budget, max_rows, /*powers_of_two=*/true, /*skipped_cost=*/0);
  return RunSteps(Path::kMultiRow, values, columns).result;
}

BatchResult MySQLStmt::FillColumns(std::span<const Value> values, size_t columns,
                                   std::span<const uint8_t> skip) {
  enum : unsigned { kText = 1, kSigned = 2, kUnsigned = 4, kTime = 8, kBinary = 16 };
  const auto kind = [](const Value& v) -> unsigned {
    if (IsNull(v)) return 0;
    if (TextOf(v)) return kText;
    if (std::holds_alternative<int64_t>(v)) return kSigned;
    if (std::holds_alternative<uint64_t>(v)) return kUnsigned;
    if (std::holds_alternative<DateTime>(v)) return kTime;
    return kBinary;
  };
  static char empty[1] = "";
  const size_t rows = values.size() / columns;
  columns_.resize(columns);
  for (size_t c = 0; c < columns; ++c) {
    Column& col = columns_[c];
    unsigned kinds = 0;
    for (size_t r : sent_) kinds |= kind(values[r * columns + c]);
    // A column of one kind binds as that kind; one of several as text.
    const bool numbers = kinds == kSigned || kinds == kUnsigned;
    col.type = numbers            ? MYSQL_TYPE_LONGLONG
               : kinds == kBinary ? MYSQL_TYPE_BLOB
                                  : MYSQL_TYPE_STRING;
    col.is_unsigned = kinds == kUnsigned;
    col.indicators.resize(rows);
    if (numbers) {
      col.numbers.resize(rows);
    } else {
      col.pointers.resize(rows);
      col.lengths.resize(rows);
      if ((kinds & (kSigned | kUnsigned | kTime)) != 0) col.texts.resize(rows);
    }
    for (size_t r = 0; r < rows; ++r) {
      const Value& v = values[r * columns + c];
      std::string_view text;
      if (!skip.empty() && skip[r] != 0) {
        col.indicators[r] = STMT_INDICATOR_IGNORE_ROW;
      } else if (IsNull(v)) {
        col.indicators[r] = STMT_INDICATOR_NULL;
      } else if (numbers) {
        col.indicators[r] = STMT_INDICATOR_NONE;
        if (const auto* num = std::get_if<int64_t>(&v)) {
          col.numbers[r] = *num;
        } else {
          col.numbers[r] = std::bit_cast<int64_t>(std::get<uint64_t>(v));
        }
        continue;
      } else {
        col.indicators[r] = STMT_INDICATOR_NONE;
        if (const std::optional<std::string_view> t = TextOf(v)) {
          text = *t;
        } else if (const auto* bytes = std::get_if<Bytes>(&v)) {
          text = bytes->data;
        } else if (const auto* num = std::get_if<int64_t>(&v)) {
          col.texts[r].clear();
          fmt::format_to(std::back_inserter(col.texts[r]), "{}", *num);
          text = col.texts[r];
        } else if (const auto* u = std::get_if<uint64_t>(&v)) {
          col.texts[r].clear();
          fmt::format_to(std::back_inserter(col.texts[r]), "{}", *u);
          text = col.texts[r];
        } else {
          DateTimeText dt = MySQLDateTimeText(std::get<DateTime>(v));
          if (dt.err) return {0, DateRefusal(dt.err), static_cast<int64_t>(r)};
          col.texts[r] = std::move(dt.text);
          text = col.texts[r];
        }
      }
      if (numbers) {
        col.numbers[r] = 0;
      } else {
        col.pointers[r] = text.empty() ? empty : const_cast<char*>(text.data());
        col.lengths[r] = text.size();
      }
    }
  }
  return {};
}

ExecResult MySQLStmt::ExecBulkStep(size_t columns, Step step) {
  const size_t first = sent_[step.begin];
  auto size = static_cast<unsigned>(sent_[step.end - 1] - first + 1);
  bulk_binds_.resize(columns);
  for (size_t c = 0; c < columns; ++c) {
    Column& col = columns_[c];
    MYSQL_BIND& b = bulk_binds_[c];
    std::memset(&b, 0, sizeof b);
    b.buffer_type = col.type;
    b.is_unsigned = col.is_unsigned;
    b.u.indicator = col.indicators.data() + first;
    if (col.type == MYSQL_TYPE_LONGLONG) {
      b.buffer = col.numbers.data() + first;
    } else {
      b.buffer = col.pointers.data() + first;
      b.length = col.lengths.data() + first;
    }
  }
  MYSQL_STMT* s = stmt_.get();
  ExecResult r;
  if (mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &size) != 0 ||
      mysql_stmt_bind_param(s, bulk_binds_.data()) != 0 || mysql_stmt_execute(s) != 0) {
    r.err = Fail(s);
  } else {
    r.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
    if (mysql_stmt_field_count(s) != 0) {
      mysql_stmt_store_result(s);
      mysql_stmt_free_result(s);
    }
  }
  // Back to single executes, for Exec.
  size = 0;
  mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &size);
  return r;
}

Error MySQLStmt::PrepareMultiRow(size_t tuples, MYSQL_STMT** out) {
  if (tuples == 1) {
    *out = stmt_.get();
    return {};
  }
  auto it = multi_.find(tuples);
  if (it == multi_.end()) {
    const std::string text = insert_->Text(tuples);
    std::unique_ptr<MYSQL_STMT, StmtDeleter> s;
    if (Error err = conn_->PrepareHandle(text, &s)) return err;
    it = multi_.emplace(tuples, std::move(s)).first;
  }
  *out = it->second.get();
  return {};
}

void MySQLStmt::PlanSteps(int64_t budget, size_t max_rows, bool powers_of_two,
                          size_t skipped_cost) {
  steps_.clear();
  size_t begin = 0;
  while (begin < sent_.size()) {
    size_t end = begin;
    int64_t bytes = 0;
    while (end < sent_.size() && end - begin < max_rows) {
      int64_t add = row_bytes_[end];
      // Skipped rows between two sent ones still occupy the arrays.
      if (end > begin)
        add += static_cast<int64_t>((sent_[end] - sent_[end - 1] - 1) * skipped_cost);
      if (end > begin && bytes + add > budget) break;
      bytes += add;
      ++end;
    }
    if (powers_of_two) end = begin + std::bit_floor(end - begin);
    steps_.push_back({begin, end});
    begin = end;
  }
}

MySQLStmt::Outcome MySQLStmt::RunSteps(Path path, std::span<const Value> values, size_t columns) {
  Outcome out;
  // One execute of a single-row INSERT of DB::PrepareInsert is atomic by itself. Several are
  // not, and neither is one of any other statement over several rows (MariaDB runs an UPDATE
  // once per row of the arrays and keeps the rows before a refused one).
  const bool savepoint =
      steps_.size() > 1 || (!insert_ && steps_.front().end - steps_.front().begin > 1);
  if (savepoint) {
    if (ExecResult r = conn_->Exec(fmt::format("SAVEPOINT {}", kSavepoint)); r.err) {
      out.result.err = r.err;
      return out;
    }
  }
  for (const Step& step : steps_) {
    const size_t n = step.end - step.begin;
    ExecResult r;
    if (path == Path::kBulk) {
      r = ExecBulkStep(columns, step);
    } else {
      MYSQL_STMT* s = nullptr;
      if (Error err = PrepareMultiRow(n, &s)) {
        out.result = {0, err};
        return out;
      }
      r = ExecRows(s, values, columns, std::span<const size_t>(sent_).subspan(step.begin, n));
    }
    if (!r.err) {
      out.result.rows_affected += r.rows_affected;
      ++out.executed;
      continue;
    }
    if (!IsDataError(r.err) || conn_->State() != ConnState::kGood) {
      out.result = {0, r.err};
      return out;
    }
    // The server counts the rows it was sent from 1; in any other statement than a
    // single-row INSERT its count means rows touched, not rows given.
    int64_t row = -1;
    if (n == 1) {
      row = static_cast<int64_t>(sent_[step.begin]);
    } else if (insert_) {
      const int64_t at = RowInMessage(r.err.text());
      if (at >= 1 && at <= static_cast<int64_t>(n)) {
        row = static_cast<int64_t>(sent_[step.begin + static_cast<size_t>(at) - 1]);
      }
    }
    if (savepoint) {
      for (std::string_view undo : {"ROLLBACK TO SAVEPOINT", "RELEASE SAVEPOINT"}) {
        if (ExecResult u = conn_->Exec(fmt::format("{} {}", undo, kSavepoint)); u.err) {
          out.result = {0, u.err};
          return out;
        }
      }
    }
    out.result = {0, r.err, row};
    return out;
  }
  if (savepoint) {
    if (ExecResult r = conn_->Exec(fmt::format("RELEASE SAVEPOINT {}", kSavepoint)); r.err) {
      out.result = {0, r.err};
    }
  }
  return out;
}

class MySQLDriver final : public Driver {
 public:
  explicit MySQLDriver(Config cfg) : cfg_(std::move(cfg)) {}

  Error Validate() const override {
    for (const int seconds : {cfg_.timeout, cfg_.read_timeout, cfg_.write_timeout}) {
      if (seconds < 0 || seconds > kMaxTimeout) {
        return base::Text(fmt::format(
            "mysql: a time limit is not a whole number of seconds in 0..{}", kMaxTimeout));
      }
    }
    return SplitAddr(cfg_.addr).err;
  }

  Opened Connect(const AbortSignal& abort) const override {
    static std::once_flag init;
    std::call_once(init, [] { mysql_library_init(0, nullptr, nullptr); });

    HostPort hp = SplitAddr(cfg_.addr);
    if (hp.err) return {nullptr, hp.err};
    std::unique_ptr<MYSQL, MysqlDeleter> m = Options();
    if (!m) return {nullptr, base::Text("mysql: cannot set the connection up")};
    if (Error err = SetTLS(m.get())) return {nullptr, err};

    // Connector/C takes the password as a C string: this copy goes with the call. The library
    // keeps its own in the MYSQL handle (for its reconnect and change-user paths) until
    // mysql_close; that one is the library's.
    std::string password(cfg_.password ? cfg_.password->view() : std::string_view());
    const base::ScopedWipe wipePassword(password);
    const ConnectOutcome outcome =
        RunConnect(m.get(), hp, password, std::chrono::seconds(cfg_.EffectiveTimeout()), abort);
    if (outcome == ConnectOutcome::kAborted) {
      return {nullptr, base::Text("mysql: connecting was cut short: the pool was aborted")};
    }
    if (outcome == ConnectOutcome::kFailed) {
      const unsigned n = mysql_errno(m.get());
      return {nullptr, ServerError(n, mysql_sqlstate(m.get()), mysql_error(m.get()))};
    }
    base::Fd link(::fcntl(static_cast<int>(mysql_get_socket(m.get())), F_DUPFD_CLOEXEC, 0));
    if (!link.valid()) return {nullptr, base::FromErrno(errno, "mysql: duplicate the socket")};
    return {std::make_unique<MySQLConn>(std::move(m), std::move(link), cfg_.bulk, cfg_.max_packet),
            {}};
  }

 private:
  enum class ConnectOutcome { kConnected, kFailed, kAborted };

  // A handle with the options of every connection: TCP, utf8mb4, the time limits and the
  // non-blocking connect; null when one cannot be had.
  std::unique_ptr<MYSQL, MysqlDeleter> Options() const {
    std::unique_ptr<MYSQL, MysqlDeleter> m(mysql_init(nullptr));
    if (!m) return nullptr;
    // Connector/C turns "localhost" into the Unix socket unless told to use TCP.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const unsigned connect_timeout = cfg_.EffectiveTimeout();
    const unsigned read_timeout = cfg_.EffectiveReadTimeout();
    const unsigned write_timeout = cfg_.EffectiveWriteTimeout();
    mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &read_timeout);
    mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
    // Connecting runs through the non-blocking API so that its waits can watch the abort
    // signal; the calls after it block as usual (the library allows mixing the two).
    if (mysql_optionsv(m.get(), MYSQL_OPT_NONBLOCK, nullptr) != 0) return nullptr;
    return m;
  }

  // The options of the registered TLS configuration the settings name, if any.
  Error SetTLS(MYSQL* m) const {
    if (cfg_.tls.empty()) return {};
    std::shared_ptr<const RegisteredTLS> tls = LookupTLS(cfg_.tls);
    if (!tls) return base::Text(fmt::format("invalid value / unknown config name: {}", cfg_.tls));
    if (tls->versions.empty()) {
      return base::Text("tls: no supported versions satisfy MinVersion and MaxVersion");
    }
    my_bool on = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_CA, tls->ca_file.c_str());
    if (!tls->cert_file.empty()) {
      mysql_optionsv(m, MYSQL_OPT_SSL_CERT, tls->cert_file.c_str());
      mysql_optionsv(m, MYSQL_OPT_SSL_KEY, tls->key_file.c_str());
    }
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, tls->versions.c_str());
    return {};
  }

  // Runs mysql_real_connect through the non-blocking API: it waits in poll(2) for what the
  // library asks (socket events, its own time-outs) and for the abort signal, and the whole of
  // it (TCP, TLS, login) for at most `limit`. When the signal comes or the limit is reached,
  // the library is told that its wait timed out, so that it fails and cleans up by itself.
  ConnectOutcome RunConnect(MYSQL* m, const HostPort& hp, const std::string& password,
                            std::chrono::seconds limit, const AbortSignal& abort) const {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    MYSQL* ret = nullptr;
    int status =
        mysql_real_connect_start(&ret, m, hp.host.c_str(), cfg_.user.c_str(), password.c_str(),
                                 cfg_.db.empty() ? nullptr : cfg_.db.c_str(), hp.port, nullptr, 0);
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

  const Config cfg_;
};

}  // namespace

FileData ReadFile(const std::string& path) { return ReadDriverFile(path, /*secret=*/false); }

int Config::EffectiveTimeout() const { return timeout > 0 ? timeout : kDefaultConnectTimeout; }
int Config::EffectiveReadTimeout() const {
  return read_timeout > 0 ? read_timeout : kDefaultReadTimeout;
}
int Config::EffectiveWriteTimeout() const {
  return write_timeout > 0 ? write_timeout : kDefaultWriteTimeout;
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

std::shared_ptr<const Driver> NewDriver(Config cfg) {
  return std::make_shared<MySQLDriver>(std::move(cfg));
}

}  // namespace stelvar::sql::mysql

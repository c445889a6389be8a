#include "src/sql/sql.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace stelvar::sql {
namespace {

Error ClosedDB() { return base::Text("sql: database is closed"); }
Error ClosedStmt() { return base::Text("sql: statement is closed"); }
Error TxDone() { return base::Text("sql: transaction has already been committed or rolled back"); }

// Cached connections get this many tries before one on a fresh connection, the way a stale
// connection of the pool (closed by the server while idle) is skipped without failing a call.
constexpr int kCachedTries = 2;

}  // namespace

bool IsDataError(const Error& err) {
  const auto* p = err.As<base::PlatformError>();
  if (p == nullptr) return false;
  static constexpr long long kMySQL[] = {
      1406,  // ER_DATA_TOO_LONG
      1264,  // ER_WARN_DATA_OUT_OF_RANGE
      1048,  // ER_BAD_NULL_ERROR
      1366,  // ER_TRUNCATED_WRONG_VALUE_FOR_FIELD (e.g. a text that is no integer)
      1292,  // ER_TRUNCATED_WRONG_VALUE (e.g. an impossible date)
      // ER_NET_PACKET_TOO_LARGE, as the driver raises it for a batch row too large for one
      // packet, before sending anything. The server's own drops the connection, which the
      // driver reports as broken (ConnState), so a Tx ends all the same.
      1153,
  };
  static constexpr long long kMSSQL[] = {
      8152,  // string or binary data would be truncated
      2628,  // the same, naming the column (newer servers)
      515,   // NULL into a column that does not allow it
      220,   // arithmetic overflow for a small integer type
      8115,  // arithmetic overflow converting to a type
      245,   // conversion of a text to a number failed
      242,   // a date-time out of range (also the driver's, for a year outside 1..9999 in UTC)
  };
  auto in = [&](const auto& list) {
    return std::find(std::begin(list), std::end(list), p->number()) != std::end(list);
  };
  if (p->library() == "mysql") return in(kMySQL);
  if (p->library() == "mssql") return in(kMSSQL);
  return false;
}

bool IsDuplicateKey(const Error& err) {
  const auto* p = err.As<base::PlatformError>();
  if (p == nullptr) return false;
  if (p->library() == "mysql") return p->number() == 1062;
  if (p->library() == "mssql") return p->number() == 2627 || p->number() == 2601;
  return false;
}

AbortSignal::AbortSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void AbortSignal::Raise() {
  raised_.store(true, std::memory_order_release);
  if (fd_.valid()) {
    const uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);  // only fails when the counter is full
  }
}

std::string Insert::Text(size_t rows) const {
  if (rows == 0 || columns.empty()) return {};
  std::string tuple = "(?";
  for (size_t i = 1; i < columns.size(); ++i) tuple += ",?";
  tuple += ')';
  std::string out = fmt::format("INSERT INTO {} ({}) VALUES ", table, fmt::join(columns, ","));
  out.reserve(out.size() + rows * (tuple.size() + 1));
  for (size_t i = 0; i < rows; ++i) {
    if (i != 0) out += ',';
    out += tuple;
  }
  return out;
}

Opened Open(std::shared_ptr<const Driver> driver) {
  if (Error err = driver->Validate()) return {nullptr, err};
  return {std::make_shared<DB>(std::move(driver)), {}};
}

DB::DB(std::shared_ptr<const Driver> driver) : driver_(std::move(driver)) {}

DB::~DB() = default;

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  base::MutexLock lock(mu_);
  max_lifetime_ = d.count() < 0 ? std::chrono::nanoseconds(0) : d;
}

void DB::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<PooledConn>> drop;
  {
    base::MutexLock lock(mu_);
    max_idle_ = n < 0 ? 0 : n;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    while (static_cast<int>(idle_.size()) > max_idle_) {
      drop.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }
  const int dropped = static_cast<int>(drop.size());
  drop.clear();
  Forget(dropped);
}

void DB::Forget(int n) {
  if (n == 0) return;
  base::MutexLock lock(mu_);
  num_open_ -= n;
  freed_.SignalAll();
}

void DB::SetMaxOpenConns(int n) {
  {
    base::MutexLock lock(mu_);
    max_open_ = n < 0 ? 0 : n;
  }
  if (n > 0) {
    int idle;
    {
      base::MutexLock lock(mu_);
      idle = max_idle_;
    }
    if (idle > n) SetMaxIdleConns(n);
  }
}

int DB::OpenConnections() const {
  base::MutexLock lock(mu_);
  return num_open_;
}

bool DB::Expired(const PooledConn& pc) const {
  return max_lifetime_.count() > 0 &&
         std::chrono::steady_clock::now() - pc.created >= max_lifetime_;
}

DB::Acquired DB::Acquire(bool fresh, uint64_t stmt_id) {
  for (;;) {
    std::unique_ptr<PooledConn> expired;  // closed after the lock is released
    {
      base::MutexLock lock(mu_);
      for (;;) {
        if (stmt_id != 0 && closed_stmts_.count(stmt_id)) return {nullptr, ClosedStmt()};
        if (closed_) return {nullptr, ClosedDB()};
        if (!fresh && !idle_.empty()) {
          std::unique_ptr<PooledConn> pc = std::move(idle_.back());
          idle_.pop_back();
          if (Expired(*pc)) {
            expired = std::move(pc);
            break;
          }
          busy_.insert(pc.get());
          return {std::move(pc), {}};
        }
        if (max_open_ == 0 || num_open_ < max_open_) break;
        freed_.Wait();
      }
      if (!expired) ++num_open_;
    }
    if (!expired) break;
    expired.reset();
    Forget(1);
  }

  Driver::Opened opened = driver_->Connect(abort_);
  auto pc = std::make_unique<PooledConn>();
  pc->conn = std::move(opened.conn);
  pc->created = std::chrono::steady_clock::now();
  Error err = opened.err;
  {
    base::MutexLock lock(mu_);
    // An Abort that came while connecting did not see this connection: it goes now.
    if (!err && aborted_) err = ClosedDB();
    if (!err) {
      busy_.insert(pc.get());
      return {std::move(pc), {}};
    }
  }
  pc.reset();  // closed after the lock is released
  Forget(1);
  return {nullptr, err};
}

void DB::Release(std::unique_ptr<PooledConn> pc, bool bad) {
  {
    base::MutexLock lock(mu_);
    busy_.erase(pc.get());
    for (uint64_t id : closed_stmts_) pc->stmts.erase(id);
    if (!bad && !closed_ && !Expired(*pc) && static_cast<int>(idle_.size()) < max_idle_) {
      idle_.push_back(std::move(pc));
      freed_.Signal();
      return;
    }
  }
  pc.reset();  // closed after the lock is released
  Forget(1);
}

namespace {

// How one try left its connection.
struct Attempt {
  bool bad = false;    // the pool drops the connection
  bool retry = false;  // the call may be made again, on another connection
};

// After a call that runs nothing of the caller's (a ping, a prepare): a broken connection is
// replaced and the call made again.
Attempt NothingRan(const Error& err, const Conn& conn) {
  const bool bad = err && conn.State() != ConnState::kGood;
  return {bad, bad};
}

// After a call that may have run: made again only when the connection broke before anything of
// it reached the server.
Attempt MayHaveRun(const Error& err, const Conn& conn) {
  const ConnState state = err ? conn.State() : ConnState::kGood;
  return {state != ConnState::kGood, state == ConnState::kBadUnsent};
}

}  // namespace

// The retry rule of every call of the pool: `call` is tried on a cached connection, again while a
// try says so, up to kCachedTries times, then once more on a fresh connection. A connection that
// a try left bad is dropped.
template <class Call>
Error DB::WithConn(uint64_t stmt_id, Call call) {
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == kCachedTries;
    Acquired a = Acquire(last, stmt_id);
    if (a.err) return a.err;
    const Attempt tried = call(*a.pc);
    Release(std::move(a.pc), tried.bad);
    if (!tried.retry || last) return {};
  }
}

Error DB::Ping() {
  Error err;
  if (Error acquire = WithConn(0, [&](PooledConn& pc) {
        err = pc.conn->Ping();
        return NothingRan(err, *pc.conn);
      })) {
    return acquire;
  }
  return err;
}

ExecResult DB::Exec(std::string_view query) {
  ExecResult r;
  if (Error acquire = WithConn(0, [&](PooledConn& pc) {
        r = pc.conn->Exec(query);
        return MayHaveRun(r.err, *pc.conn);
      })) {
    return {0, acquire};
  }
  return r;
}

Rows DB::Query(std::string_view query) {
  Rows r;
  if (Error acquire = WithConn(0, [&](PooledConn& pc) {
        r = pc.conn->Query(query);
        return MayHaveRun(r.err, *pc.conn);
      })) {
    return {{}, acquire};
  }
  return r;
}

Prepared DB::Prepare(std::string_view query) { return PrepareStmt(std::string(query), {}); }

Prepared DB::PrepareInsert(const Insert& insert) { return PrepareStmt(insert.Text(), insert); }

Conn::Prepared Stmt::PrepareOn(Conn& conn) const {
  return insert_ ? conn.PrepareInsert(*insert_) : conn.Prepare(query_);
}

Prepared DB::PrepareStmt(std::string query, std::optional<Insert> insert) {
  uint64_t id;
  {
    base::MutexLock lock(mu_);
    if (closed_) return {nullptr, ClosedDB()};
    id = next_stmt_id_++;
  }
  std::unique_ptr<Stmt> stmt(new Stmt(shared_from_this(), id, std::move(query), std::move(insert)));
  Error err;
  if (Error acquire = WithConn(0, [&](PooledConn& pc) {
        Conn::Prepared p = stmt->PrepareOn(*pc.conn);
        err = p.err;
        if (err) return NothingRan(err, *pc.conn);
        pc.stmts[id] = std::move(p.stmt);
        return Attempt{};
      })) {
    return {nullptr, acquire};
  }
  if (err) return {nullptr, err};
  return {std::move(stmt), {}};
}

ExecResult DB::ExecStmt(const Stmt& stmt, std::span<const Value> args) {
  const uint64_t id = stmt.id_;
  ExecResult r;
  if (Error acquire = WithConn(id, [&](PooledConn& pc) {
        auto it = pc.stmts.find(id);
        if (it == pc.stmts.end()) {
          Conn::Prepared p = stmt.PrepareOn(*pc.conn);
          if (p.err) {
            r = {0, p.err};
            return NothingRan(p.err, *pc.conn);
          }
          it = pc.stmts.emplace(id, std::move(p.stmt)).first;
        }
        r = it->second->Exec(args);
        return MayHaveRun(r.err, *pc.conn);
      })) {
    return {0, acquire};
  }
  return r;
}

void DB::CloseStmt(uint64_t id) {
  std::vector<std::unique_ptr<ConnStmt>> drop;
  base::MutexLock lock(mu_);
  closed_stmts_.insert(id);
  for (auto& pc : idle_) {
    auto it = pc->stmts.find(id);
    if (it != pc->stmts.end()) {
      drop.push_back(std::move(it->second));
      pc->stmts.erase(it);
    }
  }
}

void DB::Close() {
  std::deque<std::unique_ptr<PooledConn>> drop;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    drop.swap(idle_);
    num_open_ -= static_cast<int>(drop.size());
    freed_.SignalAll();
  }
}

void DB::Abort() {
  std::deque<std::unique_ptr<PooledConn>> drop;  // closed after the lock is released
  base::MutexLock lock(mu_);
  aborted_ = true;
  // After aborted_ is set: a connect that the signal ends finds the pool aborted.
  abort_.Raise();
  if (!closed_) {
    closed_ = true;
    drop.swap(idle_);
    num_open_ -= static_cast<int>(drop.size());
    freed_.SignalAll();
  }
  // Under the lock, so that no connection is released (and closed) while it is interrupted.
  for (PooledConn* pc : busy_) pc->conn->Interrupt();
}

bool DB::Aborted() const {
  base::MutexLock lock(mu_);
  return aborted_;
}

Error DB::CheckStmt(const Stmt& stmt) const {
  if (stmt.db_.get() != this) return base::Text("sql: the statement belongs to another pool");
  base::MutexLock lock(mu_);
  if (closed_stmts_.count(stmt.id_)) return ClosedStmt();
  return {};
}

Began DB::Begin(bool fresh) {
  for (int attempt = 0;; ++attempt) {
    const bool last = fresh || attempt == kCachedTries;
    Acquired a = Acquire(last);
    if (a.err) return {nullptr, a.err};
    Error err = a.pc->conn->Begin();
    if (!err) return {std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(a.pc))), {}};
    const Attempt tried = NothingRan(err, *a.pc->conn);
    Release(std::move(a.pc), tried.bad);
    if (!tried.retry || last) return {nullptr, err};
  }
}

ExecResult Stmt::Exec(std::span<const Value> args) { return db_->ExecStmt(*this, args); }

Tx::Tx(std::shared_ptr<DB> db, std::unique_ptr<DB::PooledConn> pc)
    : db_(std::move(db)), pc_(std::move(pc)) {}

Tx::~Tx() {
  if (!pc_) return;
  const bool keep = conn_ok_ && !db_->Aborted() && !pc_->conn->Rollback();
  db_->Release(std::move(pc_), !keep);
}

Error Tx::Unusable() const {
  if (!pc_) return TxDone();
  if (db_->Aborted()) return ClosedDB();
  return failed_;
}

void Tx::Failed(const Error& err) {
  if (pc_->conn->State() != ConnState::kGood) conn_ok_ = false;
  // A server may have rolled the whole transaction back (a MySQL deadlock does), and what ran
  // after that would commit statement by statement: only a data error leaves the Tx open.
  if (!failed_ && (!conn_ok_ || !IsDataError(err))) failed_ = err;
}

ExecResult Tx::Exec(std::string_view query) {
  if (Error err = Unusable()) return {0, err};
  ExecResult r = pc_->conn->Exec(query);
  if (r.err) Failed(r.err);
  return r;
}

Tx::Usable Tx::prepared(Stmt& stmt) {
  if (Error err = Unusable()) return {nullptr, err};
  if (Error err = db_->CheckStmt(stmt)) return {nullptr, err};
  auto it = pc_->stmts.find(stmt.id_);
  if (it == pc_->stmts.end()) {
    Conn::Prepared p = stmt.PrepareOn(*pc_->conn);
    if (p.err) {
      Failed(p.err);
      return {nullptr, p.err};
    }
    it = pc_->stmts.emplace(stmt.id_, std::move(p.stmt)).first;
  }
  return {it->second.get(), {}};
}

ExecResult Tx::Exec(Stmt& stmt, std::span<const Value> args) {
  const Usable u = prepared(stmt);
  if (u.err) return {0, u.err};
  ExecResult r = u.stmt->Exec(args);
  if (r.err) Failed(r.err);
  return r;
}

BatchResult Tx::ExecBatch(Stmt& stmt, std::span<const Value> values, size_t columns,
                          std::span<const uint8_t> skip) {
  if (columns == 0 || values.size() % columns != 0 ||
      (!skip.empty() && skip.size() != values.size() / columns)) {
    return {0, base::Text("sql: a batch's values do not fill whole rows")};
  }
  const Usable u = prepared(stmt);
  if (u.err) return {0, u.err};
  BatchResult r = u.stmt->ExecBatch(values, columns, skip);
  if (r.err && !base::Is(r.err, kBatchUnsupported)) Failed(r.err);
  return r;
}

BatchResult ConnStmt::ExecBatch(std::span<const Value>, size_t, std::span<const uint8_t>) {
  return {0, base::Of(kBatchUnsupported)};
}

Rows Tx::Query(std::string_view query) {
  if (Error err = Unusable()) return {{}, err};
  Rows r = pc_->conn->Query(query);
  if (r.err) Failed(r.err);
  return r;
}

Error Tx::Commit() { return End(/*commit=*/true); }

Error Tx::Rollback() { return End(/*commit=*/false); }

Error Tx::End(bool commit) {
  if (!pc_) return TxDone();
  Error err = Unusable();
  bool keep = false;
  if (!err) {
    err = commit ? pc_->conn->Commit() : pc_->conn->Rollback();
    keep = !err;
  } else if (failed_ && conn_ok_ && !db_->Aborted()) {
    // The failure left the connection usable: the rollback makes it fit for another Tx.
    const Error rolled = pc_->conn->Rollback();
    keep = !rolled;
    if (!commit) err = rolled;
  }
  // A connection whose transaction did not end cleanly is not trusted with another.
  db_->Release(std::move(pc_), !keep || db_->Aborted());
  return err;
}

void Stmt::Close() { db_->CloseStmt(id_); }

}  // namespace stelvar::sql

#pragma once

// A small SQL access layer: a connection pool (`DB`) over a driver, prepared statements
// (`Stmt`) that belong to the pool and are prepared again, transparently, on every connection
// that runs them, and transactions (`Tx`) that hold one connection of the pool from Begin to
// Commit or Rollback. A pool is opened on a driver that holds the typed settings of one server
// (mysql::NewDriver, mssql::NewDriver); no connection string passes through this layer.
//
// Thread rules: a DB and its Stmts may be used from several threads at once; a Tx by one thread
// at a time. DB::Abort may come from any thread at any time. Errors are values; nothing is
// thrown. No error text of this layer or of its drivers quotes a password.
//
// Time limits: every call that waits for the server is bounded by the driver's time-outs (see
// mysql.h and mssql.h); DB::Abort cuts the waits short.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/fd.h"
#include "src/base/mutex.h"
#include "src/sql/value.h"

namespace stelvar::sql {

// Result of one execution: rows affected and the error, if any.
struct [[nodiscard]] ExecResult {
  int64_t rows_affected = 0;
  Error err;
};

// Rows of a query, every column as text (nullopt for NULL).
using Row = std::vector<std::optional<std::string>>;
struct [[nodiscard]] Rows {
  std::vector<Row> rows;
  Error err;
};

// Whether the server refused one statement because of the values it was given (too long a
// text, a number out of range, NULL into a NOT NULL column, a text that is no number or no
// date): MySQL errors 1406, 1264, 1048, 1366 and 1292, the MySQL driver's 1153 for a batch row
// too large to send (mysql.h), and SQL Server errors 8152, 2628, 515, 220, 8115, 245 and 242. Such
// an error leaves the connection and an open transaction usable (the server undoes that
// statement alone). Everything else is not: lost or refused connections,
// time-outs, deadlocks, unknown tables or columns, a closed or aborted pool.
bool IsDataError(const Error& err);

// Whether the server refused a row for a key that another row holds already: MySQL 1062,
// SQL Server 2627 (a primary key or unique constraint) and 2601 (a unique index).
bool IsDuplicateKey(const Error& err);

// A single-row INSERT described by its parts, one "?" placeholder per column, so that a driver
// can write the same statement for many rows without reading SQL text.
struct Insert {
  std::string table;
  std::vector<std::string> columns;

  // "INSERT INTO table (a,b) VALUES (?,?)", its tuple of placeholders given `rows` times
  // (joined by ","); empty for no rows or no columns.
  std::string Text(size_t rows = 1) const;
};

// ---- Driver seam -------------------------------------------------------------------------
// A driver holds the settings of one server and makes connections to it. A connection is used
// by one thread at a time (the pool guarantees it), except for Interrupt.

// Raised once, by DB::Abort, for every driver call of one pool. Its descriptor becomes readable
// when it is raised, so that a driver can wait for it beside its socket.
class AbortSignal {
 public:
  AbortSignal();
  AbortSignal(const AbortSignal&) = delete;
  AbortSignal& operator=(const AbortSignal&) = delete;

  // Any thread; raising twice is harmless.
  void Raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Readable once raised; -1 when no descriptor could be made (then only raised() tells).
  int fd() const { return fd_.get(); }

 private:
  const base::Fd fd_;  // an eventfd
  std::atomic<bool> raised_{false};
};

// Result of one execution over many rows (Tx::ExecBatch).
struct [[nodiscard]] BatchResult {
  int64_t rows_affected = 0;
  Error err;
  // For a refusal of the values (IsDataError): the row the server named, counted from 0 over
  // all the rows given (skipped ones included); -1 when the server named none.
  int64_t row = -1;
};

class ConnStmt {
 public:
  virtual ~ConnStmt() = default;
  virtual ExecResult Exec(std::span<const Value> args) = 0;
  // Executes the statement once for every row of `values` (row after row, `columns` values
  // each, in placeholder order) whose `skip` entry is 0, as one atomic step: a refusal of the
  // values leaves none of the rows applied and the connection and its transaction usable.
  // `skip` is empty (no row skipped) or holds one entry per row. Drivers that cannot do this
  // atomically answer kBatchUnsupported without touching the server.
  virtual BatchResult ExecBatch(std::span<const Value> values, size_t columns,
                                std::span<const uint8_t> skip);
};

// The error of a driver without atomic batches (ConnStmt::ExecBatch).
inline constexpr base::ErrorKind kBatchUnsupported{"sql: this driver does not execute batches"};

// How a failed call left the connection.
enum class ConnState {
  kGood,       // usable, the failure was the statement's
  kBad,        // broken; the pool discards it
  kBadUnsent,  // broken before anything reached the server: the call may be repeated
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Error Ping() = 0;
  virtual ExecResult Exec(std::string_view query) = 0;
  virtual Rows Query(std::string_view query) = 0;
  struct [[nodiscard]] Prepared {
    std::unique_ptr<ConnStmt> stmt;
    Error err;
  };
  virtual Prepared Prepare(std::string_view query) = 0;
  // Prepares insert.Text(). Drivers that write multi-row INSERTs for batches override it and
  // keep the description.
  virtual Prepared PrepareInsert(const Insert& insert) { return Prepare(insert.Text()); }
  // The statements between Begin and Commit or Rollback run as one transaction.
  virtual Error Begin() = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
  // The state after the last failed call.
  virtual ConnState State() const = 0;
  // From any thread, while another may be inside a call of this connection: makes that call
  // and every later one fail soon (well under a second), without blocking. The pool calls it
  // only while it holds the connection, and discards the connection afterwards.
  virtual void Interrupt() = 0;
};

// Called from whichever thread connects: Connect must be safe to call concurrently.
class Driver {
 public:
  virtual ~Driver() = default;
  // Checks the settings without connecting. The error never quotes the password.
  virtual Error Validate() const = 0;
  struct [[nodiscard]] Opened {
    std::unique_ptr<Conn> conn;
    Error err;
  };
  // Opens a connection. A connect in progress gives up soon after `abort` is raised.
  virtual Opened Connect(const AbortSignal& abort) const = 0;
};

// ---- Pool --------------------------------------------------------------------------------

class DB;

// A statement prepared on a pool. Each connection that runs it prepares it once and keeps
// the prepared handle until the connection or the statement is closed.
class Stmt {
 public:
  // Executes once with the values in placeholder order, on some connection of the pool.
  ExecResult Exec(std::span<const Value> args);
  ExecResult Exec(std::initializer_list<Value> args) {
    return Exec(std::span<const Value>(args.begin(), args.size()));
  }
  // Releases the statement on every connection; later Execs fail. Closing twice is harmless.
  void Close();

  const std::string& query() const { return query_; }

 private:
  friend class DB;
  friend class Tx;
  Stmt(std::shared_ptr<DB> db, uint64_t id, std::string query, std::optional<Insert> insert)
      : db_(std::move(db)), id_(id), query_(std::move(query)), insert_(std::move(insert)) {}
  // Prepares this statement on `conn`, by its description where it has one.
  Conn::Prepared PrepareOn(Conn& conn) const;

  const std::shared_ptr<DB> db_;
  const uint64_t id_;
  const std::string query_;
  const std::optional<Insert> insert_;  // for a statement of PrepareInsert
};

struct Opened;
struct Prepared;
struct Began;

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Pool limits; zero means no limit (idle: zero keeps none; the default is 2 idle).
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void SetMaxIdleConns(int n);
  void SetMaxOpenConns(int n);

  // Checks that a connection can be had and answers.
  Error Ping();
  // Executes a text without arguments.
  ExecResult Exec(std::string_view query);
  // Runs a text without arguments and returns its rows as texts (for tools and tests; the
  // service itself only inserts).
  Rows Query(std::string_view query);
  // Prepares a statement on one connection (so that errors show now) and returns it.
  Prepared Prepare(std::string_view query);
  // The same for an INSERT described by its parts: drivers may run its batches (Tx::ExecBatch)
  // as multi-row INSERTs.
  Prepared PrepareInsert(const Insert& insert);
  // Starts a transaction on a connection that the Tx holds until Commit, Rollback or its end.
  // `fresh` opens a new connection; otherwise an idle one may serve (one that fails to start
  // the transaction because it broke is dropped and another tried, by the retry rule of the
  // other calls). Nothing inside a Tx is retried: every failure goes to the caller, who
  // retries the whole transaction.
  Began Begin(bool fresh = false);
  // Closes idle connections now and busy ones when they are handed back; later calls fail
  // with "sql: database is closed". Closing twice is harmless.
  void Close();
  // Closes the pool like Close and cuts short every call in flight on its connections, a
  // connect in progress and the calls of open transactions included: they return soon (well
  // under a second) with an error, and their connections are discarded. Later calls, and the
  // later calls of open transactions, fail with "sql: database is closed". Any thread, any
  // time, any number of times. How soon a driver gives up is the driver's (mysql.h, mssql.h).
  void Abort();

  int OpenConnections() const;

  // Visible for the pool's own tests; Open checks the driver's settings first.
  explicit DB(std::shared_ptr<const Driver> driver);
  ~DB();

 private:
  friend class Stmt;
  friend class Tx;
  struct PooledConn {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point created;
    std::map<uint64_t, std::unique_ptr<ConnStmt>> stmts;  // by Stmt id
  };
  struct Acquired {
    std::unique_ptr<PooledConn> pc;
    Error err;
  };
  // `fresh` skips idle connections; a non-zero `stmt_id` fails for a closed statement. The
  // connection counts as busy (Abort interrupts it) until Release.
  Acquired Acquire(bool fresh, uint64_t stmt_id = 0);
  void Release(std::unique_ptr<PooledConn> pc, bool bad);
  // Counts `n` connections closed. A connection leaving the pool is closed after the lock is
  // released and counted open until then, so that at no time are more than max_open_ live.
  void Forget(int n) EXCLUDES(mu_);
  bool Aborted() const;
  // Fails for a closed statement or one of another pool.
  Error CheckStmt(const Stmt& stmt) const;
  bool Expired(const PooledConn& pc) const REQUIRES(mu_);
  // Runs `call` (PooledConn& -> how the try left the connection) on pooled connections by the
  // pool's retry rule (see sql.cc); returns Acquire's error, if one stopped the tries.
  template <class Call>
  Error WithConn(uint64_t stmt_id, Call call);
  Prepared PrepareStmt(std::string query, std::optional<Insert> insert);
  ExecResult ExecStmt(const Stmt& stmt, std::span<const Value> args);
  void CloseStmt(uint64_t id);

  // Constant after construction.
  const std::shared_ptr<const Driver> driver_;

  // State below is protected by mu_.
  mutable base::Mutex mu_;
  base::CondVar freed_{mu_};  // a connection went back, or one fewer is open
  std::deque<std::unique_ptr<PooledConn>> idle_ GUARDED_BY(mu_);
  int num_open_ GUARDED_BY(mu_) = 0;
  int max_open_ GUARDED_BY(mu_) = 0;
  int max_idle_ GUARDED_BY(mu_) = 2;
  std::chrono::nanoseconds max_lifetime_ GUARDED_BY(mu_){0};
  bool closed_ GUARDED_BY(mu_) = false;
  bool aborted_ GUARDED_BY(mu_) = false;
  uint64_t next_stmt_id_ GUARDED_BY(mu_) = 1;
  std::set<uint64_t> closed_stmts_ GUARDED_BY(mu_);  // ids of closed statements
  // Connections handed out by Acquire and not yet released, for Abort. Their owners use them
  // without the lock; Abort only calls Conn::Interrupt on them, under it.
  std::set<PooledConn*> busy_ GUARDED_BY(mu_);

  // Raised by Abort; drivers watch it while they connect.
  AbortSignal abort_;
};

// One transaction on one connection of a pool, used by one thread.
//
// A statement the server refused for its values (IsDataError) is undone alone: the transaction
// stays open with what ran before it. Any other failure ends the transaction (the server may
// have rolled it back already, as MySQL does for a deadlock, and the connection may be gone):
// every later call returns that failure, Commit included, and Rollback rolls back what is left.
// After Commit or Rollback (whatever their result) every call fails; once the pool was
// aborted, every call fails with "sql: database is closed".
class Tx {
 public:
  // Rolls back unless Commit or Rollback ran, then gives the connection back to the pool. A
  // connection that broke, that did not roll back or commit cleanly, or whose pool was
  // aborted, is discarded.
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Executes a text without arguments.
  ExecResult Exec(std::string_view query);
  // Executes a statement of the same pool with the values in placeholder order. It is
  // prepared on this transaction's connection on first use and kept with the connection.
  ExecResult Exec(Stmt& stmt, std::span<const Value> args);
  ExecResult Exec(Stmt& stmt, std::initializer_list<Value> args) {
    return Exec(stmt, std::span<const Value>(args.begin(), args.size()));
  }
  // Executes a statement of the same pool once per row, as one atomic step, by the rules of
  // ConnStmt::ExecBatch: a refusal of the values (IsDataError) applies none of the rows and
  // leaves the transaction open, naming the refused row where the server does; any other
  // failure ends the transaction, as for Exec.
  BatchResult ExecBatch(Stmt& stmt, std::span<const Value> values, size_t columns,
                        std::span<const uint8_t> skip = {});
  // Runs a text without arguments and returns its rows as texts.
  Rows Query(std::string_view query);
  // Ends the transaction. A Commit that failed on its own (not for an earlier failure) leaves
  // its outcome unknown: it may have been applied.
  Error Commit();
  Error Rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<DB> db, std::unique_ptr<DB::PooledConn> pc);
  // The error that stops a call before it starts, if any.
  Error Unusable() const;
  // The statement prepared on this transaction's connection (on first use), or the error that
  // stops the call.
  struct [[nodiscard]] Usable {
    ConnStmt* stmt;
    Error err;
  };
  Usable prepared(Stmt& stmt);
  // Notes what a failed call did to the transaction and the connection.
  void Failed(const Error& err);
  Error End(bool commit);

  const std::shared_ptr<DB> db_;
  std::unique_ptr<DB::PooledConn> pc_;  // null once the transaction is over
  Error failed_;                        // the failure that ended the transaction
  bool conn_ok_ = true;                 // false once a failure left the connection broken
};

struct Opened {
  std::shared_ptr<DB> db;
  Error err;
};
struct Prepared {
  std::unique_ptr<Stmt> stmt;
  Error err;
};
struct [[nodiscard]] Began {
  std::unique_ptr<Tx> tx;
  Error err;
};

// Opens a pool on a driver. Does not connect; only checks the driver's settings (Validate).
Opened Open(std::shared_ptr<const Driver> driver);

}  // namespace stelvar::sql

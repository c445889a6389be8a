#pragma once

// The reporting store: one process-wide `sqlDb` reached through `Instance`.
//
// Order of use: `Init` once on the start-up thread (connects, creates the database "VESKReporting"
// with its five event tables and the two tables of the consumption (positions and rejected
// records), prepares the inserts); then the statements from any thread (the writer, writer.h,
// runs them in its transactions); then `ShutDown` once, on the start-up thread, after the consumer
// has stopped. The fields do not change between `Init` and `ShutDown`; the pool and statements are
// safe for concurrent use, so the store holds no lock of its own.
//
// The password is read once, into a locked buffer (base::LockedSecret) that the drivers' typed
// settings share; a driver copies it for one connect and wipes that copy right after. No
// connection string is built: the settings reach the drivers as typed values.
//
// Every SQL value goes to the server through a prepared statement or as the fixed texts below;
// no statement is built from record data. No log line or error text here quotes the password.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/locked_secret.h"
#include "src/sql/mssql.h"
#include "src/sql/mysql.h"
#include "src/sql/sql.h"
#include "src/store/tables.h"

namespace stelvar::store {

// The kind of SQL server. Every choice between dialects tests for DatastoreMSSQL and takes the
// MySQL branch for any other value.
using DatastoreType = int;
inline constexpr DatastoreType DatastoreMySQL = 0;
inline constexpr DatastoreType DatastoreMSSQL = 1;

inline constexpr std::string_view kDatabaseName = "VESKReporting";

// What Init reads about the server and the service's TLS settings. Production binds these to the
// database credentials (crypt) and the TLS settings file (ssl); tests bind their own.
struct [[nodiscard]] DBCreds {
  std::string address;
  std::string user;
  base::LockedSecret password;  // the process's one copy; the store keeps it for reconnects
  Error err;
};
struct [[nodiscard]] DBSecureInfo {
  std::string secure;  // "yes" turns TLS on for MySQL, encrypt=true for SQL Server
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  Error err;
};
// Whether a dbsecure value turns TLS on: "yes" exactly. Any other value connects in clear text.
bool IsSecure(std::string_view secure);

struct [[nodiscard]] DBConnParam {
  // SQL Server: extra key=value settings (";"-separated, sql::mssql::ParseParams), applied
  // after the store's own; they may not name the server, the user, the password or the
  // database. Unused for MySQL.
  std::string param;
  Error err;
};

// The typed settings of one pool, for the driver of `kind`.
struct [[nodiscard]] ConnSettings {
  DatastoreType kind = 0;
  sql::mysql::Config mysql;  // for any kind but DatastoreMSSQL
  sql::mssql::Config mssql;  // for DatastoreMSSQL
  Error err;

  // The driver of the kind, holding these settings (for sql::Open).
  std::shared_ptr<const sql::Driver> NewDriver() const;
};
struct Sources {
  std::function<DBCreds()> GetDBCreds;
  std::function<DBSecureInfo()> GetDBSecureInfo;
  std::function<DBConnParam()> GetDBConnParam;
  std::function<uint16_t(std::string_view settingsName)> GetMinVersion;
  std::function<uint16_t(std::string_view settingsName)> GetMaxVersion;
  // The driver the pools open on, given the one the settings make; none (the production
  // sources) keeps it. A seam for tests that watch or cut the store's connections.
  std::function<std::shared_ptr<const sql::Driver>(std::shared_ptr<const sql::Driver>)> WrapDriver;
};
// The production sources.
Sources DefaultSources();

class sqlDb final {
 public:
  // Visible for testing: production uses Instance().
  explicit sqlDb(Sources sources);

  // Connects and sets the store up; returns the error of the first step that failed, unchanged,
  // after logging that step's message. Not retried; runs once.
  Error Init();

  // Closes the statements (in field order), then the pool, logging failures. Once, after
  // a successful Init.
  void ShutDown();

  // The limit of one MySQL connect (TCP, TLS and login) in seconds; 0 keeps the driver's
  // default. Set before Init.
  int connectTimeout = 0;

  // Constant after Init.
  DatastoreType dbType = 0;
  std::shared_ptr<sql::DB> db;
  // The insert of each event table (EventTables()), in EventTable order.
  std::array<std::unique_ptr<sql::Stmt>, kEventTables> insertStmts;
  std::unique_ptr<sql::Stmt> positionSaveStmt;    // kPositionUpsert of the dialect
  std::unique_ptr<sql::Stmt> rejectedInsertStmt;  // kRejectedInsert of the dialect
  std::unique_ptr<sql::Stmt> positionUpdateStmt;  // kPositionUpdate of the dialect
  std::unique_ptr<sql::Stmt> positionInsertStmt;  // kPositionInsert of the dialect

  // Internal steps, visible for testing.
  struct DBInfo {
    DatastoreType kind = 0;
    std::string address;
    std::string user;
    base::LockedSecret password;
    Error err;
  };
  DBInfo getDBInfo();
  // The settings of the server-level pool (no database) and of the database-level pool. Both
  // read "dbconnparam" first and log a failed read. The settings share `password`.
  ConnSettings getConnectionString(DatastoreType kind, const std::string& address,
                                   const std::string& user,
                                   std::shared_ptr<const base::LockedSecret> password,
                                   const std::string& secure);
  ConnSettings getDBConnectionString(DatastoreType kind, const std::string& address,
                                     const std::string& user,
                                     std::shared_ptr<const base::LockedSecret> password,
                                     std::string_view dbName, const std::string& secure);

 private:
  ConnSettings connSettings(DatastoreType kind, const std::string& address, const std::string& user,
                            std::shared_ptr<const base::LockedSecret> password,
                            std::string_view dbName, const std::string& secure);
  Error registerTLS(const DBSecureInfo& info);
  Error createTablesAndStatements();

  const Sources sources_;
  // Set by Init and shared with the pools' drivers, so that the password lives in this one
  // locked buffer (and, for a connect, in the driver's copy and the library's connection).
  std::shared_ptr<const base::LockedSecret> password_;
};

// The store of the process, created empty on the first call (once, whichever thread comes
// first) and never freed.
sqlDb& Instance();

std::string getDriverName(DatastoreType kind);
std::string getCreateDBQuery(DatastoreType kind, std::string_view dbName);

// The schema texts, SQL Server's for DatastoreMSSQL and MySQL's otherwise.
std::string getChunkEventTableQuery(DatastoreType kind);
std::string getFileChunkEventTableQuery(DatastoreType kind);
std::string getAlterFileChunkOffsetQuery(DatastoreType kind);
std::string getFileEventTableQuery(DatastoreType kind);
std::string getMetadataEventTableQuery(DatastoreType kind);
std::string getJobEventTableQuery(DatastoreType kind);
// The consumer's position: the next offset to read of each topic partition, written in the same
// transaction as the rows of the record before it. Column names avoid the reserved words
// "partition" and "offset".
std::string getConsumerOffsetTableQuery(DatastoreType kind);
// Records that could not be stored as rows: undecodable, of no known kind, or refused by the
// server for their values; the raw value is kept up to kRejectedValueLimit bytes.
std::string getRejectedEventTableQuery(DatastoreType kind);

// The position statements. The upsert takes (topic, partition, next offset, metadata); the
// read returns (topic, partition, next offset) of every row.
std::string getPositionUpsertQuery(DatastoreType kind);
// The fenced position statements, for writers that share a topic's partitions: the update moves
// the position only from the one expected, taking (next offset, metadata, topic, partition,
// expected next offset); the insert adds the first row of a partition, taking (topic,
// partition, next offset, metadata), and is refused as a duplicate key when a row exists.
std::string getPositionUpdateQuery(DatastoreType kind);
std::string getPositionInsertQuery(DatastoreType kind);
inline constexpr std::string_view kPositionSelect =
    "SELECT topicname, partitionid, nextoffset FROM consumerOffsetTable";
// Takes (topic, partition, offset, error text, raw value, raw value's full length).
std::string getRejectedInsertQuery(DatastoreType kind);
inline constexpr size_t kRejectedValueLimit = size_t{1} << 20;

}  // namespace stelvar::store

/*
 * Connects to the reporting database on SQL Server or MySQL and gets it ready for writing. Init
 * reads the sources, opens a server-level pool just to create the database, then opens the lasting
 * pool, creates the tables and prepares the statements on it. Both pools take their settings from
 * one routine and share one locked password. A failed step ends Init with its error, except a
 * table upgrade, whose failure is passed over. The texts for the two dialects take their
 * parameters in the same order, so callers can bind them alike.
 */
#include "src/store/db.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "src/base/trace.h"
#include "src/base/wipe.h"
#include "src/log/log.h"
#include "src/metrics/metrics.h"
#include "src/sql/mssql.h"
#include "src/sql/mysql.h"

namespace stelvar::store {
namespace {

// The primary key allows one position per topic partition; the upsert's duplicate-key branch and
// the refusal of a second first insert both rest on it.
constexpr std::string_view kMySQLConsumerOffsetTable =
    "CREATE TABLE IF NOT EXISTS consumerOffsetTable (topicname varchar(255) NOT NULL, "
    "partitionid int NOT NULL, nextoffset bigint NOT NULL, metadata varchar(255), updatetime "
    "datetime(6) NOT NULL, PRIMARY KEY (topicname, partitionid))";
constexpr std::string_view kMSSQLConsumerOffsetTable =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='consumerOffsetTable' AND xtype='U') "
    "BEGIN CREATE TABLE consumerOffsetTable (topicname nvarchar(255) NOT NULL, partitionid int "
    "NOT NULL, nextoffset bigint NOT NULL, metadata nvarchar(255), updatetime datetime2 NOT "
    "NULL, PRIMARY KEY (topicname, partitionid)) END";
// The offset is part of the key, so a record can be kept once and a second insert of it fails as a
// duplicate. rawlength stands beside rawvalue because a value over kRejectedValueLimit (1 MiB) is
// kept only in part; MEDIUMBLOB holds that much, where BLOB stops at 64 KiB.
constexpr std::string_view kMySQLRejectedEventTable =
    "CREATE TABLE IF NOT EXISTS rejectedEventTable (topicname varchar(255) NOT NULL, "
    "partitionid int NOT NULL, recordoffset bigint NOT NULL, errortext text NOT NULL, rawvalue "
    "MEDIUMBLOB, rawlength bigint NOT NULL, rejecttime datetime(6) NOT NULL, PRIMARY KEY "
    "(topicname, partitionid, recordoffset))";
constexpr std::string_view kMSSQLRejectedEventTable =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='rejectedEventTable' AND xtype='U') "
    "BEGIN CREATE TABLE rejectedEventTable (topicname nvarchar(255) NOT NULL, partitionid int "
    "NOT NULL, recordoffset bigint NOT NULL, errortext nvarchar(max) NOT NULL, rawvalue "
    "varbinary(max), rawlength bigint NOT NULL, rejecttime datetime2 NOT NULL, PRIMARY KEY "
    "(topicname, partitionid, recordoffset)) END";

// Overwrites whatever position is there: with no row, next offset 42 is inserted; a later 50 for
// the same partition replaces it. VALUES(...) reads the value the insert would have stored, so
// each parameter is bound once.
constexpr std::string_view kMySQLPositionUpsert =
    "INSERT INTO consumerOffsetTable (topicname,partitionid,nextoffset,metadata,updatetime) "
    "VALUES (?,?,?,?,UTC_TIMESTAMP(6)) ON DUPLICATE KEY UPDATE nextoffset=VALUES(nextoffset),"
    "metadata=VALUES(metadata),updatetime=VALUES(updatetime)";
// UPDATE, then INSERT when no row changed, in one batch inside the writer's transaction (not
// MERGE, which Babelfish refuses). UPDLOCK and HOLDLOCK keep the key range of a missing row
// locked from the UPDATE to the INSERT, so two writers cannot both insert it.
constexpr std::string_view kMSSQLPositionUpsert =
    "DECLARE @t nvarchar(255) = ?, @p int = ?, @n bigint = ?, @m nvarchar(255) = ?; UPDATE "
    "consumerOffsetTable WITH (UPDLOCK, HOLDLOCK) SET nextoffset = @n, metadata = @m, "
    "updatetime = SYSUTCDATETIME() WHERE topicname = @t AND partitionid = @p; IF @@ROWCOUNT = 0 "
    "INSERT INTO consumerOffsetTable (topicname,partitionid,nextoffset,metadata,updatetime) "
    "VALUES (@t,@p,@n,@m,SYSUTCDATETIME());";
// The last parameter is the fence: with 40 stored and 41 expected the statement succeeds but
// changes no row, so a caller has to look at the number of rows changed, not just at the error.
// The new values are bound before the key, unlike in the upsert.
constexpr std::string_view kMySQLPositionUpdate =
    "UPDATE consumerOffsetTable SET nextoffset=?,metadata=?,updatetime=UTC_TIMESTAMP(6) WHERE "
    "topicname=? AND partitionid=? AND nextoffset=?";
constexpr std::string_view kMSSQLPositionUpdate =
    "UPDATE consumerOffsetTable SET nextoffset=?,metadata=?,updatetime=SYSUTCDATETIME() WHERE "
    "topicname=? AND partitionid=? AND nextoffset=?";
// Has no duplicate-key clause: with one, a second writer would overwrite the first one's row
// instead of being refused.
constexpr std::string_view kMySQLPositionInsert =
    "INSERT INTO consumerOffsetTable (topicname,partitionid,nextoffset,metadata,updatetime) "
    "VALUES (?,?,?,?,UTC_TIMESTAMP(6))";
constexpr std::string_view kMSSQLPositionInsert =
    "INSERT INTO consumerOffsetTable (topicname,partitionid,nextoffset,metadata,updatetime) "
    "VALUES (?,?,?,?,SYSUTCDATETIME())";
constexpr std::string_view kMySQLRejectedInsert =
    "INSERT INTO rejectedEventTable (topicname,partitionid,recordoffset,errortext,rawvalue,"
    "rawlength,rejecttime) VALUES (?,?,?,?,?,?,UTC_TIMESTAMP(6))";
constexpr std::string_view kMSSQLRejectedInsert =
    "INSERT INTO rejectedEventTable (topicname,partitionid,recordoffset,errortext,rawvalue,"
    "rawlength,rejecttime) VALUES (?,?,?,?,?,?,SYSUTCDATETIME())";

// Joins registerTLS, which registers the configuration under this name, to connSettings, which
// gives the MySQL driver only the name; both must use the same one.
constexpr std::string_view kTLSConfigName = "custom";

}  // namespace

bool IsSecure(std::string_view secure) { return secure == "yes"; }

std::string getDriverName(DatastoreType kind) { return kind == DatastoreMSSQL ? "mssql" : "mysql"; }

std::string getCreateDBQuery(DatastoreType kind, std::string_view dbName) {
  if (kind == DatastoreMSSQL) {
    return fmt::format(
        "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'{0}') BEGIN CREATE DATABASE "
        "[{0}] END",
        dbName);
  }
  return fmt::format("CREATE DATABASE IF NOT EXISTS {}", dbName);
}

// The event-table texts come from the table specs, the same ones createTablesAndStatements runs
// directly, so a schema change belongs there and not here.
std::string getChunkEventTableQuery(DatastoreType kind) {
  return std::string(TableOf(EventTable::kChunk).create(kind == DatastoreMSSQL));
}
std::string getFileChunkEventTableQuery(DatastoreType kind) {
  return std::string(TableOf(EventTable::kFileChunk).create(kind == DatastoreMSSQL));
}
std::string getAlterFileChunkOffsetQuery(DatastoreType kind) {
  return std::string(TableOf(EventTable::kFileChunk).upgrade(kind == DatastoreMSSQL));
}
std::string getFileEventTableQuery(DatastoreType kind) {
  return std::string(TableOf(EventTable::kFile).create(kind == DatastoreMSSQL));
}
std::string getMetadataEventTableQuery(DatastoreType kind) {
  return std::string(TableOf(EventTable::kMetadata).create(kind == DatastoreMSSQL));
}
std::string getJobEventTableQuery(DatastoreType kind) {
  return std::string(TableOf(EventTable::kJob).create(kind == DatastoreMSSQL));
}

std::string getConsumerOffsetTableQuery(DatastoreType kind) {
  return std::string(kind == DatastoreMSSQL ? kMSSQLConsumerOffsetTable
                                            : kMySQLConsumerOffsetTable);
}
std::string getRejectedEventTableQuery(DatastoreType kind) {
  return std::string(kind == DatastoreMSSQL ? kMSSQLRejectedEventTable : kMySQLRejectedEventTable);
}
std::string getPositionUpsertQuery(DatastoreType kind) {
  return std::string(kind == DatastoreMSSQL ? kMSSQLPositionUpsert : kMySQLPositionUpsert);
}
std::string getPositionUpdateQuery(DatastoreType kind) {
  return std::string(kind == DatastoreMSSQL ? kMSSQLPositionUpdate : kMySQLPositionUpdate);
}
std::string getPositionInsertQuery(DatastoreType kind) {
  return std::string(kind == DatastoreMSSQL ? kMSSQLPositionInsert : kMySQLPositionInsert);
}
std::string getRejectedInsertQuery(DatastoreType kind) {
  return std::string(kind == DatastoreMSSQL ? kMSSQLRejectedInsert : kMySQLRejectedInsert);
}

sqlDb::sqlDb(Sources sources) : sources_(std::move(sources)) {}

sqlDb& Instance() {
  // Threads that arrive during the first call wait in call_once, so none of them reads the pointer
  // while it is still null.
  static std::once_flag once;
  static sqlDb* store = nullptr;
  // Never freed: the store lives until the process ends.
  std::call_once(once, [] { store = std::make_unique<sqlDb>(DefaultSources()).release(); });
  return *store;
}

sqlDb::DBInfo sqlDb::getDBInfo() {
  DBCreds creds = sources_.GetDBCreds();
  if (creds.err) return {0, "", "", {}, creds.err};
  // The address alone decides the server: host:3306 has a colon and means MySQL, a bare host means
  // SQL Server. Init applies the same test before registering TLS, so the two must change
  // together.
  const DatastoreType kind =
      creds.address.find(':') == std::string::npos ? DatastoreMSSQL : DatastoreMySQL;
  return {kind, std::move(creds.address), std::move(creds.user), std::move(creds.password), {}};
}

std::shared_ptr<const sql::Driver> ConnSettings::NewDriver() const {
  if (kind == DatastoreMSSQL) return sql::mssql::NewDriver(mssql);
  return sql::mysql::NewDriver(mysql);
}

// Fills the settings of one pool; an empty dbName means the server-level one. The extra parameters
// are read before the kind is looked at, so a failed read stops MySQL too, though only SQL Server
// uses them.
ConnSettings sqlDb::connSettings(DatastoreType kind, const std::string& address,
                                 const std::string& user,
                                 std::shared_ptr<const base::LockedSecret> password,
                                 std::string_view dbName, const std::string& secure) {
  ConnSettings out;
  DBConnParam extra = sources_.GetDBConnParam();
  if (extra.err) {
    log::Errorf("Error while getting database conn param: %s", extra.err);
    out.err = extra.err;
    return out;
  }
  out.kind = kind;
  if (kind != DatastoreMSSQL) {
    sql::mysql::Config& c = out.mysql;
    c.addr = address;
    c.user = user;
    c.password = std::move(password);
    c.db = std::string(dbName);
    // Only the name of the configuration is set, so registerTLS must have run before the driver
    // connects.
    if (IsSecure(secure)) c.tls = std::string(kTLSConfigName);
    c.timeout = connectTimeout;
    return out;
  }
  // Parsed before any SQL Server setting is filled in, so bad parameters return the error with
  // those settings still at their defaults.
  sql::mssql::ParsedParams params = sql::mssql::ParseParams(extra.param);
  if (params.err) {
    out.err = params.err;
    return out;
  }
  sql::mssql::Config& c = out.mssql;
  c.address = address;
  c.user = user;
  c.password = std::move(password);
  c.database = std::string(dbName);
  c.encrypt = IsSecure(secure);
  // The database-level pool: no limit on the login as a whole, 30 s to reach the server.
  if (!dbName.empty()) {
    c.connection_timeout = 0;
    c.dial_timeout = 30;
  }
  c.params = std::move(params.params);
  return out;
}

ConnSettings sqlDb::getConnectionString(DatastoreType kind, const std::string& address,
                                        const std::string& user,
                                        std::shared_ptr<const base::LockedSecret> password,
                                        const std::string& secure) {
  // No database is named because on a first start it does not exist yet, and a login that names a
  // missing database fails.
  return connSettings(kind, address, user, std::move(password), "", secure);
}

ConnSettings sqlDb::getDBConnectionString(DatastoreType kind, const std::string& address,
                                          const std::string& user,
                                          std::shared_ptr<const base::LockedSecret> password,
                                          std::string_view dbName, const std::string& secure) {
  return connSettings(kind, address, user, std::move(password), dbName, secure);
}

// Reads the CA, then the client certificate and key, then the version limits, and registers last,
// so a failure on the way leaves no partial configuration under the name. Both the CA and the
// client pair are required.
Error sqlDb::registerTLS(const DBSecureInfo& info) {
  sql::mysql::FileData ca = sql::mysql::ReadFile(info.caFile);
  if (ca.err) {
    log::Errorf("Unable to read Database CA cert - err:%v", ca.err);
    return ca.err;
  }
  sql::mysql::TLSConfig cfg;
  if (!cfg.roots.AppendCertsFromPEM(ca.data)) {
    log::Error("Failed to Append certs from pem");
    return base::Text("Failed to Append certs from pem");
  }
  sql::mysql::KeyPairResult pair = sql::mysql::LoadX509KeyPair(info.certFile, info.keyFile);
  if (pair.err) {
    log::Errorf("Unable to Load DB client cert and client key - err:%v", pair.err);
    return pair.err;
  }
  cfg.certificates.push_back(pair.cert);
  cfg.min_version = sources_.GetMinVersion("server");
  cfg.max_version = sources_.GetMaxVersion("server");
  if (Error err = sql::mysql::RegisterTLSConfig(std::string(kTLSConfigName), cfg)) {
    log::Errorf("Unable to register the database TLS configuration: %v", err);
    return err;
  }
  return {};
}

// A failure before db is assigned leaves it null; a later one closes the pool but leaves the
// pointer set. Either way the caller gets the error and must not use the store.
Error sqlDb::Init() {
  DBInfo info = getDBInfo();
  if (info.err) {
    log::Errorf("Error while getting stelvar database config: %s", info.err);
    return info.err;
  }
  DBSecureInfo secure = sources_.GetDBSecureInfo();
  if (secure.err) {
    log::Errorf("Error while getting database secure config: %s", secure.err);
    return secure.err;
  }
  // createTablesAndStatements picks its dialect from this field, so it has to be set before that
  // call.
  dbType = info.kind;
  metrics::Get().databaseUnencrypted.Set(IsSecure(secure.secure) ? 0 : 1);
  if (!IsSecure(secure.secure)) {
    log::Warnf(
        "The database connection is not encrypted: dbsecure is not \"yes\", so the password "
        "and the records cross the network in clear text\n");
  }

  // The password is moved out, so info.password must not be read after this; both pools get the
  // same shared buffer.
  password_ = std::make_shared<const base::LockedSecret>(std::move(info.password));
  // Both pools open through this, so a WrapDriver sees the server-level pool as well as the
  // lasting one. An unset std::function tests false and keeps the driver as made.
  const auto driver = [this](const ConnSettings& settings) {
    std::shared_ptr<const sql::Driver> d = settings.NewDriver();
    return sources_.WrapDriver ? sources_.WrapDriver(std::move(d)) : d;
  };
  const ConnSettings server =
      getConnectionString(info.kind, info.address, info.user, password_, secure.secure);
  if (server.err) {
    log::Errorf("Error while getting database connection string : %s", server.err);
    return server.err;
  }

  // SQL Server takes its encryption from its own encrypt setting and needs no registered
  // configuration. For MySQL this comes before the first sql::Open, since the settings already
  // refer to the configuration by name.
  if (IsSecure(secure.secure) && info.address.find(':') != std::string::npos) {
    if (Error err = registerTLS(secure)) return err;
  }

  sql::Opened serverPool = sql::Open(driver(server));
  if (serverPool.err) {
    log::Errorf("Failed to open a database connection. %v", serverPool.err);
    return serverPool.err;
  }
  // The server-level pool only creates the database: closed on every return from here on.
  struct CloseOnReturn {
    std::shared_ptr<sql::DB> pool;
    ~CloseOnReturn() { pool->Close(); }
  } closeServerPool{serverPool.db};

  sql::ExecResult created = serverPool.db->Exec(getCreateDBQuery(info.kind, kDatabaseName));
  if (created.err) {
    log::Errorf("Unable to create Database VESKReporting, %v", created.err);
    return created.err;
  }

  const ConnSettings dbSettings = getDBConnectionString(info.kind, info.address, info.user,
                                                        password_, kDatabaseName, secure.secure);
  if (dbSettings.err) {
    log::Errorf("Error while getting database connection string : %s", dbSettings.err);
    return dbSettings.err;
  }
  sql::Opened opened = sql::Open(driver(dbSettings));
  if (opened.err) {
    log::Errorf("Error opening database [VESKReporting]. %v\n", opened.err);
    return opened.err;
  }
  db = opened.db;
  // The limits are set before Ping, so the first connection falls under them too.
  db->SetConnMaxLifetime(std::chrono::seconds(300));
  db->SetMaxIdleConns(10);
  db->SetMaxOpenConns(150);
  if (Error err = db->Ping()) {
    log::Errorf("Error opening database [VESKReporting]. %v\n", err);
    db->Close();
    return err;
  }
  return createTablesAndStatements();
}

// Creates the tables before preparing, since a server can refuse to prepare an insert into a table
// that does not exist.
Error sqlDb::createTablesAndStatements() {
  // Closes the pool only: statements prepared before the failure stay in their fields.
  auto fail = [this](const Error& err) {
    db->Close();
    return err;
  };
  const bool mssql = dbType == DatastoreMSSQL;
  for (const EventTableSpec& t : EventTables()) {
    if (Error err = db->Exec(t.create(mssql)).err) {
      t.logCreateFailed(err, t.create(mssql));
      return fail(err);
    }
    // Upgrades a table of an older schema; on every other start this fails.
    if (t.upgrade(mssql).empty()) continue;
    // Logged at debug and passed over, while a failed create above ends Init.
    if (Error err = db->Exec(t.upgrade(mssql)).err) {
      log::Debugf("Is the table already altered %v Table. %v\n", t.label, err);
    }
  }
  if (Error err = db->Exec(getConsumerOffsetTableQuery(dbType)).err) {
    log::Errorf("Error creating Consumer Offset Table. %v\n", err);
    return fail(err);
  }
  if (Error err = db->Exec(getRejectedEventTableQuery(dbType)).err) {
    log::Errorf("Error creating Rejected Event Table. %v\n", err);
    return fail(err);
  }

  // The event inserts by their parts (the writer's batches), the rest as texts.
  for (const EventTableSpec& t : EventTables()) {
    sql::Prepared p = db->PrepareInsert(t.insert);
    if (p.err) {
      log::Errorf("Error creating %s insert statement. %v\n", t.label, p.err);
      return fail(p.err);
    }
    // Placed by id, not by loop position, so that insertStmts can be indexed by EventTable.
    insertStmts[static_cast<size_t>(t.id)] = std::move(p.stmt);
  }
  // Each entry pairs a text with the address of the field that receives its statement, so one loop
  // prepares all four; table serves just the log line.
  const struct {
    std::string query;
    const char* table;
    std::unique_ptr<sql::Stmt>* stmt;
  } others[] = {
      {getPositionUpsertQuery(dbType), "Consumer Offset", &positionSaveStmt},
      {getRejectedInsertQuery(dbType), "Rejected Event", &rejectedInsertStmt},
      {getPositionUpdateQuery(dbType), "Fenced Consumer Offset", &positionUpdateStmt},
      {getPositionInsertQuery(dbType), "First Consumer Offset", &positionInsertStmt},
  };
  for (const auto& other : others) {
    sql::Prepared p = db->Prepare(other.query);
    if (p.err) {
      log::Errorf("Error creating %s insert statement. %v\n", other.table, p.err);
      return fail(p.err);
    }
    *other.stmt = std::move(p.stmt);
  }
  return {};
}

// Statements are closed before the pool they were prepared on. The null checks make this do
// nothing on a store whose Init never ran. The pointers are not reset, so the fields stay set
// after closing.
void sqlDb::ShutDown() {
  for (const std::unique_ptr<sql::Stmt>& stmt : insertStmts) {
    if (stmt) stmt->Close();
  }
  if (positionSaveStmt) positionSaveStmt->Close();
  if (rejectedInsertStmt) rejectedInsertStmt->Close();
  if (positionUpdateStmt) positionUpdateStmt->Close();
  if (positionInsertStmt) positionInsertStmt->Close();
  if (db) {
    db->Close();
    log::Debug("Collector DB Connection has gone down");
  }
}

}  // namespace stelvar::store

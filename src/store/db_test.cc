// The store's texts and its start-up failures that need no server.
#include "src/store/db.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "src/log/testing/log_capture.h"
#include "src/metrics/metrics.h"

namespace stelvar::store {
namespace {

// Builds the answer of a GetDBCreds source, with the password copied into a LockedSecret. The
// default err means success; a test passes one to make the source fail.
DBCreds Creds(std::string address, std::string user, std::string_view password, Error err = {}) {
  return {std::move(address), std::move(user), base::LockedSecret::CopyOf(password).secret, err};
}

// Sources that give the same answers on every call, so a test replaces just the one it wants to
// fail. The certificate paths do not exist, which makes any attempt to read them show up as an
// error.
Sources FixedSources(std::string address, std::string secure = "", std::string extra = "") {
  Sources s;
  s.GetDBCreds = [address] { return Creds(address, "u", "p"); };
  s.GetDBSecureInfo = [secure] {
    return DBSecureInfo{
        secure, "/nonexistent/ca.pem", "/nonexistent/c.pem", "/nonexistent/c.key", {}};
  };
  s.GetDBConnParam = [extra] { return DBConnParam{extra, {}}; };
  s.GetMinVersion = [](std::string_view) { return uint16_t{771}; };
  s.GetMaxVersion = [](std::string_view) { return uint16_t{772}; };
  return s;
}

// The lengths catch an accidental edit of a long statement without repeating it here. A deliberate
// change needs its number updated, and a change that keeps the length goes unnoticed by the size
// checks.
TEST(Schema, TextsHaveTheirLengthsInBothDialects) {
  struct Case {
    const char* name;
    std::string (*query)(DatastoreType);
    size_t mysql;
    size_t mssql;
  };
  const Case cases[] = {
      {"chunkEventTable", getChunkEventTableQuery, 326, 378},
      {"fileChunkInfoTable", getFileChunkEventTableQuery, 135, 214},
      {"rename", getAlterFileChunkOffsetQuery, 68, 166},
      {"fileEventTable", getFileEventTableQuery, 431, 502},
      {"metadataEventTable", getMetadataEventTableQuery, 182, 263},
      {"jobEventTable", getJobEventTableQuery, 359, 437},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.query(DatastoreMySQL).size(), c.mysql);
    EXPECT_EQ(c.query(DatastoreMSSQL).size(), c.mssql);
    EXPECT_EQ(c.query(7), c.query(DatastoreMySQL)) << "any other kind is MySQL";
  }
  EXPECT_TRUE(getJobEventTableQuery(DatastoreMSSQL).ends_with("NOT NULL)END"));
  EXPECT_EQ(getAlterFileChunkOffsetQuery(DatastoreMySQL),
            "ALTER TABLE fileChunkInfoTable CHANGE `offset` `chunkoffset` int(11)");
  // SQL Server renames only a column that is there (a failed rename is not harmless there).
  EXPECT_TRUE(getAlterFileChunkOffsetQuery(DatastoreMSSQL)
                  .starts_with("IF COL_LENGTH('dbo.fileChunkInfoTable', 'offset') IS NOT NULL "));
}

// The five inserts are prepared by their parts; their texts are these, character for character.
// Each table's rows are counted under its own name.
TEST(Schema, InsertTexts) {
  // The table's id is also its index in metrics::kTables, so the two orders must agree. Comparing
  // addresses shows that TableOf returns the entry of EventTables() itself and not a copy.
  for (const EventTableSpec& t : EventTables()) {
    EXPECT_EQ(t.insert.table, metrics::kTables[static_cast<size_t>(t.id)]);
    EXPECT_EQ(&TableOf(t.id), &t);
  }
  // The column order is a contract with the callers, who bind their values by position: the first
  // "?" is chunkid and the ninth isupload. Moving a column here without moving its value would
  // store data in the wrong column.
  EXPECT_EQ(TableOf(EventTable::kChunk).insert.Text(),
            "INSERT INTO chunkEventTable (chunkid,objectid,targetname,target,bucket,size,usecount,"
            "timestamp,isupload) VALUES (?,?,?,?,?,?,?,?,?)");
  EXPECT_EQ(TableOf(EventTable::kFileChunk).insert.Text(),
            "INSERT INTO fileChunkInfoTable (fileid,chunkid,chunkoffset) VALUES (?,?,?)");
  EXPECT_EQ(TableOf(EventTable::kFile).insert.Text(),
            "INSERT INTO fileEventTable (fileid,jobid,jobstarttime,jobendtime,tierid,agentname,"
            "volname,targetname,target,bucket,size,timestamp,isupload,isdelete) VALUES "
            "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  EXPECT_EQ(
      TableOf(EventTable::kMetadata).insert.Text(),
      "INSERT INTO metadataEventTable (fileid,parentid,name,jobid,isfile) VALUES (?,?,?,?,?)");
  EXPECT_EQ(TableOf(EventTable::kJob).insert.Text(),
            "INSERT INTO jobEventTable (jobid,instance,cltierid,starttime,endtime,status,"
            "errordetails,triggersrc,filesmigrated,datasize,lastupdatetime) VALUES "
            "(?,?,?,?,?,?,?,?,?,?,?)");
}

TEST(Schema, DriverNamesAndCreateDatabase) {
  EXPECT_EQ(getDriverName(DatastoreMSSQL), "mssql");
  EXPECT_EQ(getDriverName(DatastoreMySQL), "mysql");
  // A kind that is neither dialect falls back to MySQL, as it does for the table queries.
  EXPECT_EQ(getDriverName(-1), "mysql");
  EXPECT_EQ(getCreateDBQuery(DatastoreMySQL, "VESKReporting"),
            "CREATE DATABASE IF NOT EXISTS VESKReporting");
  // Both forms leave an existing database alone, so they can run at every start. SQL Server's
  // CREATE DATABASE has no IF NOT EXISTS clause, so the text looks in sys.databases first; the
  // name therefore appears twice, as a string literal and as a bracketed identifier.
  EXPECT_EQ(getCreateDBQuery(DatastoreMSSQL, "VESKReporting"),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'VESKReporting') BEGIN "
            "CREATE DATABASE [VESKReporting] END");
}

// Wraps the text in the shared pointer that the connection string builders take.
std::shared_ptr<const base::LockedSecret> Secret(std::string_view text) {
  return std::make_shared<const base::LockedSecret>(base::LockedSecret::CopyOf(text).secret);
}

// The settings of both pools: SQL Server's with the extra settings after the store's own, and
// the database-level limits; MySQL's with the TLS configuration's name when secure.
TEST(ConnectionStrings, EightFormsAndTheExtraText) {
  struct Case {
    const char* address;
    const char* secure;
    bool tls;
  };
  // A colon in the address selects MySQL, and only the exact text "yes" turns TLS on: "Yes",
  // "YES", "true" and "yes " with a trailing space all leave it off.
  const Case cases[] = {
      {"sqlhost", "yes", true},  {"sqlhost", "no", false},   {"sqlhost", "Yes", false},
      {"db:3306", "yes", true},  {"db:3306", "no", false},   {"db:3306", "yes ", false},
      {"db:3306", "YES", false}, {"db:3306", "true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " secure=" + c.secure);
    sqlDb store(FixedSources(c.address, c.secure, ";app name=x"));
    sqlDb::DBInfo info = store.getDBInfo();
    ASSERT_FALSE(info.err);
    // The password is moved out of info, so info.password must not be used after this. Both levels
    // below then share the one secret.
    auto password = std::make_shared<const base::LockedSecret>(std::move(info.password));
    // The server level names no database, because the database may not exist until Init has
    // created it; the database level names kDatabaseName.
    for (bool db : {false, true}) {
      SCOPED_TRACE(db ? "database level" : "server level");
      const ConnSettings s =
          db ? store.getDBConnectionString(info.kind, info.address, info.user, password,
                                           kDatabaseName, c.secure)
             : store.getConnectionString(info.kind, info.address, info.user, password, c.secure);
      ASSERT_FALSE(s.err) << s.err.text();
      ASSERT_EQ(s.kind, info.kind);
      // Validate checks the settings without a server, so a wrong combination shows here and not
      // at the first connection.
      ASSERT_FALSE(s.NewDriver()->Validate()) << s.NewDriver()->Validate().text();
      if (info.kind == DatastoreMSSQL) {
        const sql::mssql::Config& m = s.mssql;
        EXPECT_EQ(m.address, "sqlhost");
        EXPECT_EQ(m.user, "u");
        EXPECT_EQ(m.password, password);  // shared, not copied
        EXPECT_EQ(m.database, db ? "VESKReporting" : "");
        EXPECT_EQ(m.encrypt, c.tls);
        EXPECT_EQ(m.connection_timeout, db ? 0 : -1);
        EXPECT_EQ(m.dial_timeout, db ? 30 : -1);
        // The extra text ";app name=x" starts with a separator. The empty piece before it adds
        // nothing, which leaves exactly one parameter.
        ASSERT_EQ(m.params.size(), 1u);
        EXPECT_EQ(m.params[0].key, "app name");
        EXPECT_EQ(m.params[0].value, "x");
      } else {
        const sql::mysql::Config& m = s.mysql;
        EXPECT_EQ(m.addr, "db:3306");
        EXPECT_EQ(m.user, "u");
        EXPECT_EQ(m.password, password);
        EXPECT_EQ(m.db, db ? "VESKReporting" : "");
        EXPECT_EQ(m.tls, c.tls ? "custom" : "");
        // Zero because this test leaves connectTimeout alone; the next test sets it to 7 and finds
        // 7 here.
        EXPECT_EQ(m.timeout, 0);
      }
    }
  }
}

// The user goes to the MySQL driver as it is, ":" included; connectTimeout bounds its connects.
TEST(ConnectionStrings, AMySQLUserMayHoldAColon) {
  sqlDb store(FixedSources("db:3306"));
  // Set before the settings are built, since they take the value at that moment and are returned
  // as a finished object.
  store.connectTimeout = 7;
  const ConnSettings s = store.getDBConnectionString(DatastoreMySQL, "db:3306", "a:b",
                                                     Secret("p:q"), kDatabaseName, "");
  ASSERT_FALSE(s.err) << s.err.text();
  EXPECT_EQ(s.mysql.user, "a:b");
  EXPECT_EQ(s.mysql.password->view(), "p:q");
  EXPECT_EQ(s.mysql.timeout, 7);
  EXPECT_FALSE(s.NewDriver()->Validate());
}

TEST(ConnectionStrings, ServerKindFollowsTheColon) {
  struct Case {
    const char* address;
    DatastoreType kind;
  };
  // A colon anywhere decides for MySQL, even in "tcp:x,1433". An address for SQL Server must
  // therefore give its port after a comma and carry no "tcp:" prefix.
  const Case cases[] = {
      {"db:3306", DatastoreMySQL}, {"[::1]:3306", DatastoreMySQL},   {"tcp:x,1433", DatastoreMySQL},
      {"sqlhost", DatastoreMSSQL}, {"sqlhost,1433", DatastoreMSSQL}, {"h\\inst", DatastoreMSSQL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    sqlDb store(FixedSources(c.address));
    EXPECT_EQ(store.getDBInfo().kind, c.kind);
  }
  Sources failing = FixedSources("x");
  // The source returns a usable address and user together with the error. The checks below show
  // that getDBInfo drops them all and leaves kind at 0, so a caller cannot go on with half an
  // answer.
  failing.GetDBCreds = [] { return Creds("a:1", "u", "p", base::Text("no creds")); };
  sqlDb::DBInfo info = sqlDb(failing).getDBInfo();
  EXPECT_EQ(info.err.text(), "no creds");
  EXPECT_EQ(info.kind, 0);
  EXPECT_EQ(info.address + info.user + std::string(info.password.view()), "");
}

// For SQL Server, "dbconnparam" cannot change the server, the login or the database: a setting
// that names one is refused when the pool opens, and Init fails there. A user or password
// holding ";" or "=" goes through as it is and adds nothing.
TEST(ConnectionStrings, CredentialsAndExtraSettingsCannotChangeSQLServerAttributes) {
  // The user and password look like pieces of a connection string. Because they travel in fields
  // of their own, the database stays VESKReporting and encryption stays on.
  const ConnSettings s =
      sqlDb(FixedSources("sqlhost"))
          .getDBConnectionString(DatastoreMSSQL, "sqlhost", "sa;database=master",
                                 Secret("p=w;encrypt=false"), kDatabaseName, "yes");
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.mssql.user, "sa;database=master");
  EXPECT_EQ(s.mssql.password->view(), "p=w;encrypt=false");
  EXPECT_EQ(s.mssql.database, "VESKReporting");
  EXPECT_TRUE(s.mssql.encrypt);
  EXPECT_TRUE(s.mssql.params.empty());

  log::testing::LogCapture log;
  // The list covers other spellings of the same settings, such as PWD and Data Source. The last
  // entry puts a permitted setting first, so checking only the first one would not be enough.
  for (const char* extra : {";user id=sa", ";password=x", ";server=elsewhere", ";PWD=x",
                            ";database=master", ";app name=x;Data Source=elsewhere,1433"}) {
    SCOPED_TRACE(extra);
    log.Clear();
    sqlDb store(FixedSources("127.0.0.1,1", "no", extra));
    const ConnSettings refused =
        store.getConnectionString(DatastoreMSSQL, "127.0.0.1,1", "u", Secret("p"), "no");
    // Building the settings succeeds; the refusal comes from the driver's Validate. An empty err
    // here does not mean that the extra settings were accepted.
    ASSERT_FALSE(refused.err);
    EXPECT_NE(refused.NewDriver()->Validate().text().find("may not be set"), std::string::npos);
    const Error err = store.Init();
    ASSERT_TRUE(err);
    EXPECT_EQ(log.Count("msg=\"Failed to open a database connection. mssql: "), 1) << log.All();
    EXPECT_EQ(store.db, nullptr);
  }
}

TEST(ConnectionStrings, ConnParamFailureFailsBothBuildersAndInit) {
  log::testing::LogCapture log;
  for (const char* address : {"db:3306", "sqlhost"}) {
    SCOPED_TRACE(address);
    log.Clear();
    Sources s = FixedSources(address);
    s.GetDBConnParam = [] { return DBConnParam{"", base::Text("tree down")}; };
    sqlDb store(s);
    EXPECT_EQ(store.getConnectionString(store.getDBInfo().kind, address, "u", Secret("p"), "no")
                  .err.text(),
              "tree down");
    EXPECT_EQ(store.Init().text(), "tree down");
    // The builder logs this line itself, once for the direct call above and once inside Init,
    // which makes two. The next line is logged by Init alone, so it is counted once.
    EXPECT_EQ(log.Count("msg=\"Error while getting database conn param: tree down\""), 2);
    EXPECT_EQ(log.Count("msg=\"Error while getting database connection string : tree down\""), 1);
    EXPECT_EQ(store.db, nullptr);
  }
}

// Only one source fails in each block, so the message identifies the step. The caller gets the
// source's bare text, while the words saying what was being done go to the log only.
TEST(Init, EarlyFailuresAreLoggedAndReturnedUnchanged) {
  log::testing::LogCapture log;
  {
    Sources s = FixedSources("db:1");
    s.GetDBCreds = [] { return Creds("", "", "", base::Text("creds gone")); };
    sqlDb store(s);
    EXPECT_EQ(store.Init().text(), "creds gone");
    EXPECT_EQ(log.Count("msg=\"Error while getting stelvar database config: creds gone\""), 1);
  }
  {
    Sources s = FixedSources("db:1");
    s.GetDBSecureInfo = [] { return DBSecureInfo{"", "", "", "", base::Text("secure gone")}; };
    sqlDb store(s);
    EXPECT_EQ(store.Init().text(), "secure gone");
    EXPECT_EQ(log.Count("msg=\"Error while getting database secure config: secure gone\""), 1);
  }
}

TEST(Init, AConnectionWithoutTLSIsWarnedOfOnce) {
  log::testing::LogCapture log;
  // "yes" comes last on purpose for the gauge: the three runs before it leave the value at 1, so
  // reading 0 afterwards shows that Init also clears it. That holds although this run fails too,
  // on the missing certificate files.
  for (const char* secure : {"no", "", "Yes", "yes"}) {
    SCOPED_TRACE(secure);
    log.Clear();
    sqlDb store(FixedSources("127.0.0.1:1", secure));
    (void)store.Init();  // nothing listens there
    // The string_view makes this a comparison of the text; comparing the two char pointers would
    // compare addresses.
    EXPECT_EQ(log.Count("The database connection is not encrypted"),
              std::string_view(secure) == "yes" ? 0 : 1)
        << log.All();
    // The same shown on the metrics page, for an alert.
    EXPECT_EQ(metrics::Get().databaseUnencrypted.Value(),
              std::string_view(secure) == "yes" ? 0 : 1);
  }
}

// Secure "yes" with a SQL Server address reads no certificate file (they don't exist here) and
// goes on to the server, which is not there.
TEST(Init, SecureSQLServerReadsNoFiles) {
  log::testing::LogCapture log;
  sqlDb store(FixedSources("127.0.0.1,1", "yes"));
  Error err = store.Init();
  ASSERT_TRUE(err);
  // The kind is already set although Init failed, because it comes from the address and needs no
  // connection.
  EXPECT_EQ(store.dbType, DatastoreMSSQL);
  EXPECT_EQ(log.Count("Unable to read Database CA cert"), 0);
  // This message comes from the step that creates the database, so it shows that Init got past the
  // TLS settings before it failed.
  EXPECT_EQ(log.Count("msg=\"Unable to create Database VESKReporting, "), 1) << log.All();
  EXPECT_EQ(store.db, nullptr);
}

// Without Init there is no pool to close, and ShutDown has to cope with that silently, so a caller
// may use it whether or not the store was started.
TEST(ShutDown, EmptyStoreDoesNothing) {
  log::testing::LogCapture log;
  sqlDb store(FixedSources("db:1"));
  store.ShutDown();
  EXPECT_EQ(log.Lines().size(), 0u);
}

// Eight threads race for the first call, and all must get the same address.
TEST(Instance, IsOneStore) {
  sqlDb* first = nullptr;
  std::vector<sqlDb*> seen(8);
  {
    std::vector<std::jthread> threads;
    // Each thread writes only its own slot, and the vector has its full size beforehand, so the
    // slots need no lock and do not move. The jthreads join at the end of the block, before the
    // slots are read.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &Instance(); });
  }
  first = &Instance();
  for (sqlDb* s : seen) EXPECT_EQ(s, first);
  // Instance() only constructs the store; connecting is left to Init. This also relies on no other
  // test in this program starting the shared store, and the ones above use stores of their own.
  EXPECT_EQ(first->dbType, 0);
  EXPECT_EQ(first->db, nullptr);
}

}  // namespace
}  // namespace stelvar::store

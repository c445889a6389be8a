// The store's texts and its start-up failures that need no server.
#include "src/store/db.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "src/log/log_capture.h"
#include "src/metrics/metrics.h"

namespace stelvar::store {
namespace {

DBCreds Creds(std::string address, std::string user, std::string_view password, Error err = {}) {
  return {std::move(address), std::move(user), base::LockedSecret::CopyOf(password).secret, err};
}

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

TEST(Schema, DriverNamesAndCreateDatabase) {
  EXPECT_EQ(getDriverName(DatastoreMSSQL), "mssql");
  EXPECT_EQ(getDriverName(DatastoreMySQL), "mysql");
  EXPECT_EQ(getDriverName(-1), "mysql");
  EXPECT_EQ(getCreateDBQuery(DatastoreMySQL, "VESKReporting"),
            "CREATE DATABASE IF NOT EXISTS VESKReporting");
  EXPECT_EQ(getCreateDBQuery(DatastoreMSSQL, "VESKReporting"),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'VESKReporting') BEGIN "
            "CREATE DATABASE [VESKReporting] END");
}

TEST(ConnectionStrings, EightFormsAndTheExtraText) {
  struct Case {
    const char* address;
    const char* secure;
    const char* server;
    const char* database;
  };
  const Case cases[] = {
      {"sqlhost", "yes", "sqlhost;user id=u;password=p;encrypt=true;app name=x",
       "sqlhost;user id=u;password=p;database=VESKReporting;connection timeout=0;encrypt=true;"
       "dial timeout=30;app name=x"},
      {"sqlhost", "no", "sqlhost;user id=u;password=p;app name=x",
       "sqlhost;user id=u;password=p;database=VESKReporting;connection timeout=0;"
       "dial timeout=30;app name=x"},
      {"sqlhost", "Yes", "sqlhost;user id=u;password=p;app name=x",
       "sqlhost;user id=u;password=p;database=VESKReporting;connection timeout=0;"
       "dial timeout=30;app name=x"},
      {"db:3306", "yes", "u:p@tcp(db:3306)/?tls=custom",
       "u:p@tcp(db:3306)/VESKReporting?tls=custom"},
      {"db:3306", "no", "u:p@tcp(db:3306)/", "u:p@tcp(db:3306)/VESKReporting"},
      {"db:3306", "yes ", "u:p@tcp(db:3306)/", "u:p@tcp(db:3306)/VESKReporting"},
      {"db:3306", "YES", "u:p@tcp(db:3306)/", "u:p@tcp(db:3306)/VESKReporting"},
      {"db:3306", "true", "u:p@tcp(db:3306)/", "u:p@tcp(db:3306)/VESKReporting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " secure=" + c.secure);
    sqlDb store(FixedSources(c.address, c.secure, ";app name=x"));
    sqlDb::DBInfo info = store.getDBInfo();
    ASSERT_FALSE(info.err);
    sqlDb::ConnString server = store.getConnectionString(info.kind, info.address, info.user,
                                                         info.password.view(), c.secure);
    ASSERT_FALSE(server.err);
    EXPECT_EQ(server.text, c.server);
    sqlDb::ConnString database = store.getDBConnectionString(
        info.kind, info.address, info.user, info.password.view(), kDatabaseName, c.secure);
    ASSERT_FALSE(database.err);
    EXPECT_EQ(database.text, c.database);
  }
}

TEST(ConnectionStrings, AMySQLUserWithAColonIsRefused) {
  sqlDb store(FixedSources("db:3306"));
  for (bool db : {false, true}) {
    sqlDb::ConnString c =
        db ? store.getDBConnectionString(DatastoreMySQL, "db:3306", "a:b", "p", kDatabaseName, "")
           : store.getConnectionString(DatastoreMySQL, "db:3306", "a:b", "p", "");
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.text(), "the MySQL user name may not hold \":\"");
    EXPECT_TRUE(c.text.empty());
  }
  // The password may hold one.
  EXPECT_FALSE(store.getConnectionString(DatastoreMySQL, "db:3306", "a", "b:c", "").err);
}

TEST(ConnectionStrings, ServerKindFollowsTheColon) {
  struct Case {
    const char* address;
    DatastoreType kind;
  };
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
  failing.GetDBCreds = [] { return Creds("a:1", "u", "p", base::Text("no creds")); };
  sqlDb::DBInfo info = sqlDb(failing).getDBInfo();
  EXPECT_EQ(info.err.text(), "no creds");
  EXPECT_EQ(info.kind, 0);
  EXPECT_EQ(info.address + info.user + std::string(info.password.view()), "");
}

// A user or password with ";" or "=" is quoted for SQL Server, so it cannot add an element;
// MySQL takes them as they are.
TEST(ConnectionStrings, CredentialsCannotChangeSQLServerAttributes) {
  Sources s = FixedSources("sqlhost");
  s.GetDBCreds = [] { return Creds("sqlhost", "sa;database=master", "p=w;encrypt=false"); };
  sqlDb store(s);
  sqlDb::ConnString cs = store.getDBConnectionString(
      DatastoreMSSQL, "sqlhost", "sa;database=master", "p=w;encrypt=false", kDatabaseName, "yes");
  ASSERT_FALSE(cs.err);
  EXPECT_EQ(cs.text,
            "sqlhost;user id=\"sa;database=master\";password=\"p=w;encrypt=false\";"
            "database=VESKReporting;connection timeout=0;encrypt=true;dial timeout=30");
  sqlDb::ConnString plain = store.getConnectionString(DatastoreMySQL, "db:1", "u", "p;=@/:", "no");
  EXPECT_EQ(plain.text, "u:p;=@/:@tcp(db:1)/");
}

TEST(ConnectionStrings, ConnParamFailureFailsBothBuildersAndInit) {
  log::testing::LogCapture log;
  for (const char* address : {"db:3306", "sqlhost"}) {
    SCOPED_TRACE(address);
    log.Clear();
    Sources s = FixedSources(address);
    s.GetDBConnParam = [] { return DBConnParam{"", base::Text("tree down")}; };
    sqlDb store(s);
    EXPECT_EQ(store.getConnectionString(store.getDBInfo().kind, address, "u", "p", "no").err.text(),
              "tree down");
    EXPECT_EQ(store.Init().text(), "tree down");
    EXPECT_EQ(log.Count("msg=\"Error while getting database conn param: tree down\""), 2);
    EXPECT_EQ(log.Count("msg=\"Error while getting database connection string : tree down\""), 1);
    EXPECT_EQ(store.db, nullptr);
  }
}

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
  for (const char* secure : {"no", "", "Yes", "yes"}) {
    SCOPED_TRACE(secure);
    log.Clear();
    sqlDb store(FixedSources("127.0.0.1:1", secure));
    (void)store.Init();  // nothing listens there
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
  EXPECT_EQ(store.dbType, DatastoreMSSQL);
  EXPECT_EQ(log.Count("Unable to read Database CA cert"), 0);
  EXPECT_EQ(log.Count("msg=\"Unable to create Database VESKReporting, "), 1) << log.All();
  EXPECT_EQ(store.db, nullptr);
}

TEST(ShutDown, EmptyStoreDoesNothing) {
  log::testing::LogCapture log;
  sqlDb store(FixedSources("db:1"));
  store.ShutDown();
  EXPECT_EQ(log.Lines().size(), 0u);
  EXPECT_EQ(store.SaveChunkEvent({}).err.text(), "sql: statement is not prepared");
}

TEST(Instance, IsOneStore) {
  sqlDb* first = nullptr;
  std::vector<sqlDb*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &Instance(); });
  }
  first = &Instance();
  for (sqlDb* s : seen) EXPECT_EQ(s, first);
  EXPECT_EQ(first->dbType, 0);
  EXPECT_EQ(first->db, nullptr);
}

}  // namespace
}  // namespace stelvar::store

// No SQL Server can run here: these tests cover the mapping of the settings onto FreeTDS,
// the freetds.conf that FreeTDS is pointed at (proven read through its TDSDUMP log), and the
// ODBC parameter types.
#include "src/sql/mssql.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "src/base/fd.h"
#include "src/base/file_read.h"
#include "src/ssl/openssl_util.h"
#include "src/ssl/testing/tls.h"

namespace stelvar::sql::mssql {
namespace {

std::shared_ptr<const base::LockedSecret> Secret(std::string_view text) {
  return std::make_shared<const base::LockedSecret>(base::LockedSecret::CopyOf(text).secret);
}

// A Config for `address` with the extra settings of `extra` (which must parse).
Config WithParams(std::string address, std::string_view extra) {
  Config cfg;
  cfg.address = std::move(address);
  cfg.user = "u";
  cfg.password = Secret("Secr3t");
  ParsedParams p = ParseParams(extra);
  EXPECT_FALSE(p.err) << p.err.text();
  cfg.params = std::move(p.params);
  return cfg;
}

TEST(MSSQLSettings, Mapping) {
  struct Case {
    const char* address;
    const char* extra;
    Settings want;
  };
  const Case cases[] = {
      {"db.example", "", {"db.example", "", 0, "u", "", "", false, -1, -1, 30, ""}},
      {"db.example,1500",
       ";connection timeout=0;encrypt=true;dial timeout=30",
       {"db.example", "", 1500, "u", "", "", true, 0, 30, 30, ""}},
      {"host\\SQLEXPRESS",
       " Encrypt = false ",
       {"host", "SQLEXPRESS", 0, "u", "", "", false, -1, -1, 30, ""}},
      {"tcp:h", ";app name=stelvar", {"h", "", 0, "u", "", "stelvar", false, -1, -1, 30, ""}},
      {"h", ";query timeout=5", {"h", "", 0, "u", "", "", false, -1, -1, 5, ""}},
      {"h", "Query Timeout=0;;", {"h", "", 0, "u", "", "", false, -1, -1, 0, ""}},
      {"h,1", "", {"h", "", 1, "u", "", "", false, -1, -1, 30, ""}},
      {"h",
       ";encrypt=true;CA File=\"/etc/x y;z.pem\"",
       {"h", "", 0, "u", "", "", true, -1, -1, 30, "/etc/x y;z.pem"}},
      {"h",
       ";ca file='/etc/it''s.pem'",
       {"h", "", 0, "u", "", "", false, -1, -1, 30, "/etc/it's.pem"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + c.extra);
    ResolvedSettings r = Resolve(WithParams(c.address, c.extra));
    ASSERT_FALSE(r.err) << r.err.text();
    const Settings& s = r.settings;
    EXPECT_EQ(s.host, c.want.host);
    EXPECT_EQ(s.instance, c.want.instance);
    EXPECT_EQ(s.port, c.want.port);
    EXPECT_EQ(s.user, c.want.user);
    EXPECT_EQ(s.database, c.want.database);
    EXPECT_EQ(s.app_name, c.want.app_name);
    EXPECT_EQ(s.encrypt, c.want.encrypt);
    EXPECT_EQ(s.connection_timeout, c.want.connection_timeout);
    EXPECT_EQ(s.dial_timeout, c.want.dial_timeout);
    EXPECT_EQ(s.query_timeout, c.want.query_timeout);
    EXPECT_EQ(s.ca_file, c.want.ca_file);
  }
  // The typed limits, and the extra settings after them.
  Config limited = WithParams("h", "");
  limited.query_timeout = 7;
  limited.dial_timeout = 3;
  EXPECT_EQ(Resolve(limited).settings.query_timeout, 7);
  EXPECT_EQ(Resolve(limited).settings.dial_timeout, 3);
  limited.params = {{"query timeout", "5"}};
  EXPECT_EQ(Resolve(limited).settings.query_timeout, 5);
}

// The host and the instance are written into freetds.conf: nothing in them may start a new
// line, section or comment there.
TEST(MSSQLSettings, AddressesThatWouldAddFreeTDSDirectivesAreRefused) {
  const char* refused[] = {
      "db\n\tencryption = off", "db\n\tencryption off", "db\r\n[global]", "db]x",
      "db # comment",           "h\\inst\nport = 1",    "h\\in[st",       "",
  };
  for (const char* address : refused) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(Resolve(WithParams(address, "")).err);
  }
  for (const char* address : {"db-1.example.com,1433", "fe80::1%eth0", "h\\SQL_EXPRESS$1"}) {
    SCOPED_TRACE(address);
    ResolvedSettings r = Resolve(WithParams(address, ""));
    EXPECT_FALSE(r.err) << r.err.text();
  }
}

TEST(MSSQLSettings, DialTimeoutIsTheLoginLimit) {
  Settings s;
  EXPECT_EQ(s.LoginTimeout(), 0);
  s.connection_timeout = 0;
  EXPECT_EQ(s.LoginTimeout(), 0);
  s.dial_timeout = 30;
  EXPECT_EQ(s.LoginTimeout(), 30);
}

// The extra settings cannot change the server, the login or the database: a key that names one
// of them is refused, however it is written. The user, password and database themselves go
// through as they are, whatever they hold.
TEST(MSSQLSettings, ExtraSettingsCannotChangeTheServerOrTheLogin) {
  const char* refused[] = {
      ";user id=sa", ";UID=sa",      ";user=sa",          ";password=x",
      ";PWD = x",    ";server=evil", ";data source=evil", ";address=evil",
      ";addr=evil",  ";port=1",      ";database=other",   ";Initial Catalog=other",
  };
  for (const char* extra : refused) {
    SCOPED_TRACE(extra);
    const ResolvedSettings r = Resolve(WithParams("srv", extra));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find("may not be set"), std::string::npos) << r.err.text();
  }
  for (const std::string v :
       {"p;database=master", "a=b", "\"quoted\"", "x};encrypt=false;{y", " edge ", ""}) {
    SCOPED_TRACE(v);
    Config cfg = WithParams("srv", ";encrypt=true");
    cfg.user = v;
    cfg.database = v;
    ResolvedSettings r = Resolve(cfg);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.settings.user, v);
    EXPECT_EQ(r.settings.database, v);
    EXPECT_TRUE(r.settings.encrypt);
    EXPECT_EQ(r.settings.host, "srv");
  }
}

// A text that does not parse is refused by ParseParams, a setting that is not taken when the
// driver's settings are checked; neither error quotes a value.
TEST(MSSQLSettings, ErrorsNameTheKeyNotTheValue) {
  struct Case {
    const char* extra;
    bool parses;
  };
  const Case cases[] = {
      {";app name=\"Secr3t", false},  // unterminated
      {";app name=\"a\"Secr3t", false},
      {";Secr3t", false},
      {";=Secr3t", false},
      {";trustservercertificate=Secr3t", true},
      {";encrypt=Secr3t", true},
      {";dial timeout=Secr3t", true},
      {";query timeout=Secr3t", true},
      {";ca file=relative/Secr3t.pem", true},
      {";ca file=\"/a\n\tca file = /Secr3t\"", true},
      {";password=Secr3t", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const ParsedParams p = ParseParams(c.extra);
    ASSERT_EQ(!p.err, c.parses) << p.err.text();
    Error err = p.err;
    if (!err) {
      Config cfg = WithParams("srv", "");
      cfg.params = p.params;
      err = NewDriver(cfg)->Validate();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().find("Secr3t"), std::string::npos) << err.text();
  }
}

TEST(MSSQLSettings, FreeTDSSectionAndODBCString) {
  Config cfg = WithParams("db.example,1500", "");
  cfg.user = "sa";
  cfg.database = "VESKReporting";
  cfg.encrypt = true;
  cfg.connection_timeout = 0;
  cfg.dial_timeout = 30;
  ResolvedSettings r = Resolve(cfg);
  ASSERT_FALSE(r.err);
  const std::string section = FreeTDSSection(r.settings, "s1");
  EXPECT_EQ(section,
            "[s1]\n\thost = db.example\n\tport = 1500\n\ttds version = auto\n"
            "\tclient charset = UTF-8\n\tencryption = require\n\tca file = system\n"
            "\tcheck certificate hostname = yes\n\tconnect timeout = 30\n");
  EXPECT_EQ(OdbcConnString(r.settings, "p}w", "s1"),
            "DRIVER={FreeTDS};SERVERNAME=s1;UID={sa};PWD={p}}w};DATABASE={VESKReporting};");

  ResolvedSettings named = Resolve(WithParams("h", ";encrypt=true;ca file=/etc/ca.pem"));
  ASSERT_FALSE(named.err);
  EXPECT_EQ(
      FreeTDSSection(named.settings, "s3"),
      "[s3]\n\thost = h\n\tport = 1433\n\ttds version = auto\n\tclient charset = UTF-8\n"
      "\tencryption = require\n\tca file = /etc/ca.pem\n\tcheck certificate hostname = yes\n");

  ResolvedSettings plain = Resolve(WithParams("h", ""));
  ASSERT_FALSE(plain.err);
  EXPECT_EQ(FreeTDSSection(plain.settings, "s2"),
            "[s2]\n\thost = h\n\tport = 1433\n\ttds version = auto\n\tclient charset = UTF-8\n"
            "\tencryption = request\n");
}

TEST(MSSQLSettings, LockTimeoutFollowsTheQueryTimeout) {
  EXPECT_EQ(LockTimeoutMillis(30), 27000);
  EXPECT_EQ(LockTimeoutMillis(1), 900);
  EXPECT_EQ(LockTimeoutMillis(0), -1);
}

TEST(MSSQLParams, Types) {
  const std::string max_bytes(8001, '\0');
  struct Case {
    const char* name;
    Value v;
    ParamType want;
  };
  const Case cases[] = {
      {"text as Unicode", std::string("héllo"), {SQL_C_WCHAR, SQL_WVARCHAR, 5, 0}},
      {"empty text", std::string(), {SQL_C_WCHAR, SQL_WVARCHAR, 1, 0}},
      {"text view", std::string_view("abc"), {SQL_C_WCHAR, SQL_WVARCHAR, 3, 0}},
      {"long text", std::string(5000, 'x'), {SQL_C_WCHAR, SQL_WLONGVARCHAR, 5000, 0}},
      {"surrogate pair counts two units", std::string("🙂"), {SQL_C_WCHAR, SQL_WVARCHAR, 2, 0}},
      {"signed", int64_t{-5}, {SQL_C_SBIGINT, SQL_BIGINT, 19, 0}},
      {"unsigned below 2^63",
       uint64_t{(uint64_t{1} << 63) - 1},
       {SQL_C_SBIGINT, SQL_BIGINT, 19, 0}},
      {"date-time with offset", DateTime{2025, 3, 1, 8, 0, 0, 0, 3600}, {0x4001, -155, 34, 7}},
      {"null", Value{}, {SQL_C_CHAR, SQL_VARCHAR, 1, 0}},
      {"null of a date-time", NullDateTime{}, {0x4001, -155, 34, 7}},
      {"bytes", Bytes{std::string_view("\0\xff\xfe", 3)}, {SQL_C_BINARY, SQL_VARBINARY, 3, 0}},
      {"no bytes", Bytes{}, {SQL_C_BINARY, SQL_VARBINARY, 1, 0}},
      {"bytes for VARBINARY(MAX)", Bytes{max_bytes}, {SQL_C_BINARY, SQL_LONGVARBINARY, 8001, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParamTypeResult r = DescribeParam(c.v, 1);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.type.c_type, c.want.c_type);
    EXPECT_EQ(r.type.sql_type, c.want.sql_type);
    EXPECT_EQ(r.type.column_size, c.want.column_size);
    EXPECT_EQ(r.type.decimal_digits, c.want.decimal_digits);
  }
  ParamTypeResult old =
      DescribeParam(Value{DateTime{2025, 3, 1, 8, 0, 0, 0, 3600}}, 1, /*tds73=*/false);
  EXPECT_EQ(old.type.sql_type, SQL_TYPE_TIMESTAMP);
  // Seven fraction digits: FreeTDS declares DATETIME2(7), not datetime's 1/300 s.
  EXPECT_EQ(old.type.column_size, 27u);
  EXPECT_EQ(old.type.decimal_digits, 7);
  // Before 1600-03-01 in UTC (FreeTDS miscounts those days), the text of a datetime2(7).
  for (const DateTime& early : {DateTime{}, DateTime{1600, 3, 1, 0, 30, 0, 0, 3600}}) {
    ParamTypeResult text = DescribeParam(Value{early}, 1, /*tds73=*/false);
    EXPECT_EQ(text.type.sql_type, SQL_WVARCHAR);
    EXPECT_EQ(text.type.column_size, 27u);
  }
  EXPECT_EQ(DescribeParam(Value{DateTime{1600, 3, 1, 0, 0, 0, 0, 0}}, 1, false).type.sql_type,
            SQL_TYPE_TIMESTAMP);

  ParamTypeResult big = DescribeParam(Value{uint64_t{1} << 63}, 6);
  ASSERT_TRUE(big.err);
  EXPECT_EQ(big.err.text(),
            "sql: converting argument $6 type: uint64 values with high bit set are not supported");
  EXPECT_TRUE(DescribeParam(Value{std::numeric_limits<uint64_t>::max()}, 1).err);
}

// A stand-in for the first steps of a SQL Server login: it answers the pre-login packet with
// "encryption on" and runs the server side of the TLS handshake inside pre-login packets, with
// a self-signed certificate that no trusted root vouches for. It hangs up at the first packet
// that is not a pre-login packet.
class FakeTDSServer {
 public:
  FakeTDSServer() : listener_(ssl::testing::ListenLoopback(1)) {
    EXPECT_TRUE(listener_.err.ok()) << listener_.err.text();
    thread_ = std::jthread([this] { Serve(); });
  }
  ~FakeTDSServer() {
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_ = {};
  }
  int port() const { return listener_.port; }

 private:
  static bool ReadFull(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static bool ReadPacket(int fd, std::string* payload) {
    unsigned char h[8];
    if (!ReadFull(fd, h, 8) || h[0] != 0x12) return false;  // pre-login packets only
    const size_t len = (static_cast<size_t>(h[2]) << 8) | h[3];
    if (len < 8) return false;
    payload->assign(len - 8, '\0');
    return ReadFull(fd, reinterpret_cast<unsigned char*>(payload->data()), len - 8);
  }
  static void SendPacket(int fd, unsigned char type, const std::string& payload) {
    std::string p;
    const size_t len = payload.size() + 8;
    p += static_cast<char>(type);
    p += '\x01';
    p += static_cast<char>(len >> 8);
    p += static_cast<char>(len & 0xff);
    p += std::string("\x00\x00\x01\x00", 4);
    p += payload;
    (void)!::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
  }

  void Serve() {
    const base::Fd c(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.valid()) return;
    std::string in;
    if (ReadPacket(c.get(), &in)) {
      // VERSION at 11 (6 bytes), ENCRYPTION at 17 (1 byte: ENCRYPT_ON), terminator.
      const unsigned char pre[] = {0x00, 0,    11, 0, 6, 0x01, 0, 17, 0,
                                   1,    0xff, 15, 0, 7, 0xd0, 0, 0,  0x01};
      SendPacket(c.get(), 0x04, std::string(reinterpret_cast<const char*>(pre), sizeof pre));
      Handshake(c.get());
    }
  }

  void Handshake(int c) {
    const ssl::PkeyPtr key(EVP_RSA_gen(2048));
    const ssl::X509Ptr cert(X509_new());
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    const ssl::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), key.get());
    const ssl::SslPtr owned(SSL_new(ctx.get()));
    SSL* ssl = owned.get();
    BIO* rbio = BIO_new(BIO_s_mem());  // both owned by `ssl` from here on
    BIO* wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_accept_state(ssl);
    for (int round = 0; round < 20; ++round) {
      const int rc = SSL_do_handshake(ssl);
      char* out = nullptr;
      const long n = BIO_get_mem_data(wbio, &out);
      if (n > 0) {
        SendPacket(c, 0x12, std::string(out, static_cast<size_t>(n)));
        (void)BIO_reset(wbio);
      }
      if (rc == 1) break;
      if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) break;
      std::string in;
      if (!ReadPacket(c, &in)) break;
      BIO_write(rbio, in.data(), static_cast<int>(in.size()));
    }
  }

  ssl::testing::Listener listener_;
  std::jthread thread_;
};

// The file's content; empty when it can't be read.
std::string ReadAll(const std::string& path) { return base::ReadWholeFile(path).data; }

// About 200 parameters a statement, and at least one row.
TEST(MSSQLBatch, RowsPerInsert) {
  EXPECT_EQ(RowsPerInsert(1), 200u);
  EXPECT_EQ(RowsPerInsert(3), 66u);
  EXPECT_EQ(RowsPerInsert(9), 22u);
  EXPECT_EQ(RowsPerInsert(14), 14u);
  EXPECT_EQ(RowsPerInsert(3000), 1u);
}

// FreeTDS is pointed at the freetds.conf the driver wrote: its log (TDSDUMP, on in this test
// only) shows the host and port that only that file names, and with encrypt=true the TLS
// handshake stops at the server's certificate (system roots), while without it FreeTDS accepts
// any certificate. The file is private and holds no credentials. FreeTDS opens its log only
// after it has read the configuration of the first connection and keeps it open for the life
// of the process: the plain connection goes first, and the second one's configuration reading
// shows in the log. (FreeTDS's log also traces the ODBC connection string with the password:
// TDSDUMP must stay off outside this test.)
TEST(MSSQLDriver, FreeTDSReadsTheWrittenConfiguration) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("stelvar-tdsdump-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string dump = (dir / "tds.log").string();
  const std::string secret = "x;y=z}";
  ASSERT_EQ(::setenv("TDSDUMP", dump.c_str(), 1), 0);

  struct Case {
    const char* name;
    bool encrypt;
    const char* handshake;
    std::vector<std::string> config;  // lines of the configuration reading
  };
  const Case cases[] = {
      {"without encrypt any certificate passes", false, "handshake succeeded!!", {}},
      {"encrypt=true verifies the certificate",
       true,
       "handshake failed: Error in the certificate.",
       {"(from $FREETDSCONF)", "\tencryption = 'require'", "\tca file = 'system'",
        "\tcheck certificate hostname = 'yes'", "\tconnect timeout = '5'", "Got a match."}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTDSServer server;
    Config cfg;
    cfg.address = fmt::format("127.0.0.1,{}", server.port());
    cfg.user = "stelvar";
    cfg.password = Secret(secret);
    cfg.database = "VESKReporting";
    cfg.connection_timeout = 0;
    cfg.encrypt = c.encrypt;
    cfg.dial_timeout = 5;
    Opened o = Open(NewDriver(cfg));
    ASSERT_FALSE(o.err) << o.err.text();
    Error err = o.db->Ping();
    ASSERT_TRUE(err);  // the stand-in never completes a login
    EXPECT_EQ(err.text().find(secret), std::string::npos) << err.text();
    const std::string all = ReadAll(dump);
    ASSERT_GE(all.size(), seen);
    const std::string log = all.substr(seen);
    seen = all.size();
    EXPECT_NE(log.find(fmt::format("Connecting to 127.0.0.1 port {}", server.port())),
              std::string::npos);
    EXPECT_NE(log.find("detected crypt flag 1"), std::string::npos);
    EXPECT_NE(log.find(c.handshake), std::string::npos);
    for (const std::string& line : c.config) {
      EXPECT_NE(log.find(line), std::string::npos) << line;
    }
  }
  ::unsetenv("TDSDUMP");

  const std::string conf = FreeTDSConfPath();
  ASSERT_FALSE(conf.empty());
  EXPECT_EQ(std::getenv("FREETDSCONF"), conf);
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadAll(conf);
  EXPECT_NE(text.find("ca file = system"), std::string::npos) << text;
  EXPECT_NE(text.find("check certificate hostname = yes"), std::string::npos);
  EXPECT_EQ(text.find("x;y"), std::string::npos);
  EXPECT_EQ(text.find("stelvar\n"), std::string::npos);
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace stelvar::sql::mssql

#include <gtest/gtest.h>

#include "src/sql/mysql.h"

namespace stelvar::sql::mysql {
namespace {

TEST(MySQLDSN, Parse) {
  struct Case {
    const char* dsn;
    Config want;
  };
  const Case cases[] = {
      {"u:p@tcp(10.0.0.1:3306)/", {"u", "p", "10.0.0.1:3306", "", ""}},
      {"u:p@tcp(db:3307)/VESKReporting?tls=custom",
       {"u", "p", "db:3307", "VESKReporting", "custom"}},
      {"u:p:q@r/s@tcp(h:1)/d", {"u", "p:q@r/s", "h:1", "d", ""}},
      {"u:@tcp(h:1)/d", {"u", "", "h:1", "d", ""}},
      {":@tcp(h:1)/", {"", "", "h:1", "", ""}},
      {"u:p@tcp([::1]:3306)/d?tls=false", {"u", "p", "[::1]:3306", "d", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    ParsedDSN p = ParseDSN(c.dsn);
    ASSERT_FALSE(p.err) << p.err.text();
    EXPECT_EQ(p.cfg.user, c.want.user);
    EXPECT_EQ(p.cfg.password, c.want.password);
    EXPECT_EQ(p.cfg.addr, c.want.addr);
    EXPECT_EQ(p.cfg.db, c.want.db);
    EXPECT_EQ(p.cfg.tls, c.want.tls);
  }
}

TEST(MySQLDSN, RoundTripsEveryPrintableCharacterInThePassword) {
  std::string password;
  for (char c = 0x20; c < 0x7f; ++c) password += c;
  for (const char* tls : {"", "custom"}) {
    SCOPED_TRACE(tls);
    Config cfg{"stelvar", password, "127.0.0.1:3306", "VESKReporting", tls};
    ParsedDSN p = ParseDSN(cfg.FormatDSN());
    ASSERT_FALSE(p.err);
    EXPECT_EQ(p.cfg.user, cfg.user);
    EXPECT_EQ(p.cfg.password, password);
    EXPECT_EQ(p.cfg.addr, cfg.addr);
    EXPECT_EQ(p.cfg.db, cfg.db);
    EXPECT_EQ(p.cfg.tls, cfg.tls);
  }
}

TEST(MySQLDSN, ErrorsNeverQuoteTheString) {
  const char* bad[] = {
      "user:Secr3t@host",                       // no slash
      "user:Secr3t@udp(h:1)/d",                 // protocol
      "user:Secr3t@tcp(h:1/d",                  // unbalanced
      "user:Secr3t@tcp(h:1)/d?tls=x&y=Secr3t",  // unknown parameter
      "user:Secr3t@tcp(h:99999)/d",             // port
  };
  for (const char* dsn : bad) {
    SCOPED_TRACE(dsn);
    Error err = ParseDSN(dsn).err;
    if (!err) err = NewDriver()->Validate(dsn);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().find("Secr3t"), std::string::npos) << err.text();
  }
}

TEST(CertPool, AppendsOnlyCertificates) {
  CertPool pool;
  EXPECT_FALSE(pool.AppendCertsFromPEM(""));
  EXPECT_FALSE(
      pool.AppendCertsFromPEM("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                              "-----END CERTIFICATE-----\n"));
  EXPECT_TRUE(pool.empty());
}

}  // namespace
}  // namespace stelvar::sql::mysql

/*
 * Checks how a MySQL connection string and a Config turn into each other, without opening a
 * connection. ParseDSN reads a string into a Config or an error, FormatDSN writes the string back,
 * and Validate checks a string that ParseDSN let through. Time limits and the TLS name travel as
 * query parameters, and a limit of 0 in a Config means it was not given. Error texts must never
 * carry the password.
 */
#include <gtest/gtest.h>

#include "src/sql/mysql.h"

namespace stelvar::sql::mysql {
namespace {

TEST(MySQLDSN, Parse) {
  struct Case {
    const char* dsn;
    // The initialisers fill user, password, address, database, TLS name and then the connect, read
    // and write limits. Those left out are 0, so a case without limits also checks that the parser
    // sets none.
    Config want;
  };
  // The first colon ends the user, while later colons, "@" and "/" stay in the password:
  // "u:p:q@r/s@tcp(h:1)/d" gives user "u" and password "p:q@r/s". "tls=false" comes back as an
  // empty TLS name.
  const Case cases[] = {
      {"u:p@tcp(10.0.0.1:3306)/", {"u", "p", "10.0.0.1:3306", "", ""}},
      {"u:p@tcp(db:3307)/VESKReporting?tls=custom",
       {"u", "p", "db:3307", "VESKReporting", "custom"}},
      {"u:p:q@r/s@tcp(h:1)/d", {"u", "p:q@r/s", "h:1", "d", ""}},
      {"u:@tcp(h:1)/d", {"u", "", "h:1", "d", ""}},
      {":@tcp(h:1)/", {"", "", "h:1", "", ""}},
      {"u:p@tcp([::1]:3306)/d?tls=false", {"u", "p", "[::1]:3306", "d", ""}},
      {"u:p@tcp(h:1)/d?timeout=5&readTimeout=2&writeTimeout=86400",
       {"u", "p", "h:1", "d", "", 5, 2, 86400}},
      {"u:p@tcp(h:1)/d?readTimeout=7&tls=custom", {"u", "p", "h:1", "d", "custom", 0, 7, 0}},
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
    EXPECT_EQ(p.cfg.timeout, c.want.timeout);
    EXPECT_EQ(p.cfg.read_timeout, c.want.read_timeout);
    EXPECT_EQ(p.cfg.write_timeout, c.want.write_timeout);
  }
}

// The limits in force: the given ones, else 10 s to connect and 30 s for each wait to read or
// write; FormatDSN writes only the given ones, and ParseDSN reads them back.
TEST(MySQLDSN, TimeLimits) {
  Config none{"u", "p", "h:1", "d", ""};
  EXPECT_EQ(none.FormatDSN(), "u:p@tcp(h:1)/d");
  EXPECT_EQ(none.EffectiveTimeout(), 10);
  EXPECT_EQ(none.EffectiveReadTimeout(), 30);
  EXPECT_EQ(none.EffectiveWriteTimeout(), 30);

  Config some{"u", "p", "h:1", "d", "custom", 3, 0, 4};
  EXPECT_EQ(some.FormatDSN(), "u:p@tcp(h:1)/d?tls=custom&timeout=3&writeTimeout=4");
  EXPECT_EQ(some.EffectiveTimeout(), 3);
  EXPECT_EQ(some.EffectiveReadTimeout(), 30);
  EXPECT_EQ(some.EffectiveWriteTimeout(), 4);
  ParsedDSN back = ParseDSN(Config{"u", "p", "h:1", "d", "", 0, 2, 0}.FormatDSN());
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.cfg.read_timeout, 2);

  // An explicit 0 is refused, although 0 in a Config selects the default. 86401 is one above the
  // largest accepted limit, units are not understood, and parameter names are case-sensitive.
  const char* bad[] = {
      "u:p@tcp(h:1)/d?timeout=0",       "u:p@tcp(h:1)/d?readTimeout=-1",
      "u:p@tcp(h:1)/d?writeTimeout=2s", "u:p@tcp(h:1)/d?timeout=86401",
      "u:p@tcp(h:1)/d?readTimeout=",    "u:p@tcp(h:1)/d?ReadTimeout=2",
  };
  for (const char* dsn : bad) {
    SCOPED_TRACE(dsn);
    EXPECT_TRUE(ParseDSN(dsn).err);
  }
}

TEST(MySQLDSN, RoundTripsEveryPrintableCharacterInThePassword) {
  std::string password;
  // Runs from the space to "~", so the password holds every separator of the format itself.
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
    // Either step may refuse the string; Validate sees it only when ParseDSN found no fault.
    if (!err) err = NewDriver()->Validate(dsn);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().find("Secr3t"), std::string::npos) << err.text();
  }
}

TEST(CertPool, AppendsOnlyCertificates) {
  CertPool pool;
  EXPECT_FALSE(pool.AppendCertsFromPEM(""));
  // PEM markers alone are not enough: a block whose body is no certificate is refused and leaves
  // the pool empty.
  EXPECT_FALSE(
      pool.AppendCertsFromPEM("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                              "-----END CERTIFICATE-----\n"));
  EXPECT_TRUE(pool.empty());
}

}  // namespace
}  // namespace stelvar::sql::mysql

#include <gtest/gtest.h>

#include "src/sql/mysql.h"

namespace stelvar::sql::mysql {
namespace {

// The limits in force: the given ones, else 10 s to connect and 30 s for each wait to read or
// write.
TEST(MySQLConfig, TimeLimits) {
  Config none;
  EXPECT_EQ(none.EffectiveTimeout(), 10);
  EXPECT_EQ(none.EffectiveReadTimeout(), 30);
  EXPECT_EQ(none.EffectiveWriteTimeout(), 30);

  Config some;
  some.timeout = 3;
  some.write_timeout = 4;
  EXPECT_EQ(some.EffectiveTimeout(), 3);
  EXPECT_EQ(some.EffectiveReadTimeout(), 30);
  EXPECT_EQ(some.EffectiveWriteTimeout(), 4);
}

// The driver checks its settings without connecting; its errors never quote the password.
TEST(MySQLConfig, ValidateChecksTheAddressAndTheLimits) {
  struct Case {
    const char* addr;
    int timeout;
    int read_timeout;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.1:3306", 0, 0, true}, {"db", 5, 86400, true},     {"[::1]:3306", 0, 0, true},
      {":3306", 0, 0, true},         {"[::1:3306", 0, 0, false}, {"[::1]x:1", 0, 0, false},
      {"h:99999", 0, 0, false},      {"h:1x", 0, 0, false},      {"h:1", -1, 0, false},
      {"h:1", 0, 86401, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Config cfg;
    cfg.addr = c.addr;
    cfg.user = "u:Secr3t";
    cfg.password =
        std::make_shared<const base::LockedSecret>(base::LockedSecret::CopyOf("Secr3t").secret);
    cfg.timeout = c.timeout;
    cfg.read_timeout = c.read_timeout;
    const Error err = NewDriver(cfg)->Validate();
    EXPECT_EQ(!err, c.ok) << err.text();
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

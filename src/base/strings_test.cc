#include "src/base/strings.h"

#include <gtest/gtest.h>

namespace stelvar::base {
namespace {

using Fault = HostPortParts::Fault;

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    bool hasPort;
    bool bracketed;
    Fault fault;
  };
  const Case cases[] = {
      {"db.example:3306", "db.example", "3306", true, false, Fault::kNone},
      {"db.example", "db.example", "", false, false, Fault::kNone},
      {"db.example:", "db.example", "", true, false, Fault::kNone},
      {":6060", "", "6060", true, false, Fault::kNone},
      {"", "", "", false, false, Fault::kNone},
      {"h:http", "h", "http", true, false, Fault::kNone},
      {" h : 1 ", " h ", " 1 ", true, false, Fault::kNone},
      // Without brackets the last ':' splits; the host keeps the others.
      {"::1", ":", "1", true, false, Fault::kNone},
      {"a:b:c", "a:b", "c", true, false, Fault::kNone},
      {"[::1]:2181", "::1", "2181", true, true, Fault::kNone},
      {"[::1]", "::1", "", false, true, Fault::kNone},
      {"[::1]:", "::1", "", true, true, Fault::kNone},
      {"[]:1", "", "1", true, true, Fault::kNone},
      {"[h]:1:2", "h", "1:2", true, true, Fault::kNone},
      {"[::1", "", "", false, true, Fault::kNoClosingBracket},
      {"[::1]2181", "::1", "", false, true, Fault::kTextAfterBracket},
      {"[::1] :1", "::1", "", false, true, Fault::kTextAfterBracket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const HostPortParts got = SplitHostPort(c.in);
    EXPECT_EQ(got.fault, c.fault);
    EXPECT_EQ(got.bracketed, c.bracketed);
    if (c.fault != Fault::kNone) continue;
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.hasPort, c.hasPort);
  }
}

TEST(SplitList, Table) {
  struct Case {
    const char* in;
    char separator;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", ',', {""}},
      {"a", ',', {"a"}},
      {"zk1:2181,zk2:2181", ',', {"zk1:2181", "zk2:2181"}},
      {"a,,b", ',', {"a", "", "b"}},
      {",a,", ',', {"", "a", ""}},
      {" a , b ", ',', {" a ", " b "}},
      {"a,b;c", ';', {"a,b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitList(c.in, c.separator), c.want);
  }
}

}  // namespace
}  // namespace stelvar::base

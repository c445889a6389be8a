/*
 * Tests the version range as a pure merge of directives, in a process with a stricter host
 * configuration, and with an unknown version number. The merge table needs no OpenSSL state. The
 * process test writes a configuration file, checks what HostSystemDefault reads from it, then
 * names it in OPENSSL_CONF for a child that applies the range and inspects a new context.
 */
#include "src/ssl/openssl_policy.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace stelvar::ssl {
namespace {

TEST(TLSRange, TheHostsPolicyIsKeptAndOnlyTightened) {
  using D = TLSDirectives;
  const D debianLike{{"CipherString", "DEFAULT:@SECLEVEL=2"}};
  const D strict{{"MinProtocol", "TLSv1.3"}, {"CipherString", "DEFAULT:@SECLEVEL=3"}};
  struct Case {
    const char* name;
    D host;
    uint16_t min, max;
    D want;  // empty: refused
  } cases[] = {
      {"no host policy", {}, 771, 772, {{"MinProtocol", "TLSv1.2"}, {"MaxProtocol", "TLSv1.3"}}},
      {"the host's other directives stay",
       debianLike,
       771,
       772,
       {{"CipherString", "DEFAULT:@SECLEVEL=2"},
        {"MinProtocol", "TLSv1.2"},
        {"MaxProtocol", "TLSv1.3"}}},
      {"a host minimum above ours wins",
       strict,
       771,
       772,
       {{"CipherString", "DEFAULT:@SECLEVEL=3"},
        {"MinProtocol", "TLSv1.3"},
        {"MaxProtocol", "TLSv1.3"}}},
      {"ours above the host's stays",
       {{"MinProtocol", "TLSv1"}},
       772,
       772,
       {{"MinProtocol", "TLSv1.3"}, {"MaxProtocol", "TLSv1.3"}}},
      {"no version left", {{"MaxProtocol", "TLSv1.2"}}, 772, 772, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergedTLS m = MergeTLSDirectives(c.host, c.min, c.max);
    // An empty list can stand for a refusal because a successful merge always holds at least the
    // two protocol bounds.
    if (c.want.empty()) {
      EXPECT_FALSE(m.err.ok());
      continue;
    }
    ASSERT_TRUE(m.err.ok()) << m.err.text();
    // Order counts too: the bounds come last, so in the strict row MinProtocol moves from before
    // CipherString to after it.
    EXPECT_EQ(m.directives, c.want);
  }
}

// A host whose OpenSSL configuration demands TLS 1.3 and security level 3 keeps both for the
// contexts made after the range was applied (ZooKeeper's, MariaDB's, FreeTDS's).
// OpenSSL reads its configuration once per process, so this runs in a fresh one.
TEST(TLSRange, AStricterHostConfigurationSurvivesTheRange) {
  const std::string dir = ::testing::TempDir() + "stelvar-openssl-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string cnf = dir + "/openssl.cnf";
  {
    // The inner scope closes the stream, so the text is written out before anything reads the
    // file.
    std::ofstream f(cnf);
    f << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
         "[sys]\nMinProtocol = TLSv1.3\nCipherString = DEFAULT:@SECLEVEL=3\n";
  }
  EXPECT_EQ(HostSystemDefault(cnf),
            (TLSDirectives{{"MinProtocol", "TLSv1.3"}, {"CipherString", "DEFAULT:@SECLEVEL=3"}}));
  // This style executes the test binary again for the child instead of only forking, so the child
  // doesn't inherit OpenSSL state built up here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("OPENSSL_CONF", cnf.c_str(), 1);
  // The child exits with 2 if the range was refused, 1 if the context lost a host demand and 0 if
  // it kept both. As 771 is asked for, a TLS 1.3 minimum has to come from the host's file.
  EXPECT_EXIT(
      {
        if (!ApplyTLSVersionRange(771, 772).ok()) std::_Exit(2);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        const bool kept = ctx != nullptr && SSL_CTX_get_min_proto_version(ctx) == TLS1_3_VERSION &&
                          SSL_CTX_get_security_level(ctx) == 3;
        std::_Exit(kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("OPENSSL_CONF");
  std::filesystem::remove_all(dir);
}

// 999 has no protocol name, so the first call returns before any configuration is loaded.
TEST(TLSRange, UnknownVersionsAreRefused) {
  EXPECT_FALSE(ApplyTLSVersionRange(771, 999).ok());
  EXPECT_TRUE(ApplyTLSVersionRange(771, 772).ok());
}

}  // namespace
}  // namespace stelvar::ssl

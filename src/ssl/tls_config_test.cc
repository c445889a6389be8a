/*
 * Checks the settings parser on literal texts, then the file reader, the path choice, the getters
 * and the existence check. The parser table covers the format by itself, so the file tests need
 * only show that a readable file reaches the parser and an unreadable one gives the defaults.
 * Files are made in a temporary directory per test, except for the getters, which read the
 * machine's real paths and are compared with a full read rather than with fixed values.
 */
#include "src/ssl/tls_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/ssl/testing/tls.h"

namespace stelvar::ssl {
namespace {

using testing::TempDir;
using testing::WriteTestFile;

// Written as numbers, so a change to the constants or to the default order fails here.
const std::vector<uint16_t> kDefaultCurves = {29, 23, 24};

TEST(ParseTLSConfig, Cases) {
  struct Case {
    const char* name;
    std::string content;
    uint16_t min;
    uint16_t max;
    std::vector<uint16_t> curves;
  };
  // The NUL row passes its length: 4 + 1 + 1 + 4 = 10 bytes. Without it the string would end at
  // the NUL and give 23; with it the first line is five bytes long, matches no curve, and only
  // P384 (24) is left.
  const Case cases[] = {
      {"empty file", "", 771, 772, kDefaultCurves},
      {"blank and comment lines only", "\n   \n# min_version=TLS13\n\t#X25519\n\n", 771, 772,
       kDefaultCurves},
      {"min TLS13 then two curves", "min_version=TLS13\nX25519\nP384", 772, 772, {29, 24}},
      {"blanks around the version name", "min_version=  TLS11  \n", 770, 772, kDefaultCurves},
      {"version names are case-sensitive", "min_version=tls12\n", 771, 772, kDefaultCurves},
      {"comment after the name is part of it", "min_version=TLS13 # newest\n", 771, 772,
       kDefaultCurves},
      {"blank before the = is no version line", "max_version =TLS12\n", 771, 772, kDefaultCurves},
      {"a curve given twice is listed twice", "P256\nP256\n", 771, 772, {23, 23}},
      {"only unknown curves", "x25519\nP-256\nsecp384r1\n", 771, 772, kDefaultCurves},
      {"min above max returned as given", "min_version=TLS13\nmax_version=TLS12\n", 772, 771,
       kDefaultCurves},
      {"later version line overrides", "max_version=TLS12\nmax_version=TLS11\n", 771, 770,
       kDefaultCurves},
      {"unknown version keeps the earlier one", "min_version=TLS10\nmin_version=SSL3\n", 769, 772,
       kDefaultCurves},
      {"CRLF, indentation and P521",
       "  max_version=TLS12\r\n\tP521\r\n X25519 \r\n",
       771,
       771,
       {25, 29}},
      {"unicode white space trimmed", "\xC2\xA0P384\xE3\x80\x80\n", 771, 772, {24}},
      {"version line is never a curve", "min_version=X25519\nmax_version=\n", 771, 772,
       kDefaultCurves},
      {"prefix must start the line", "#min_version=TLS13\nxmin_version=TLS13\n", 771, 772,
       kDefaultCurves},
      {"NUL byte inside a line", std::string("P256\0\nP384", 10), 771, 772, {24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TLSSettings got = parseTLSConfig(c.content);
    EXPECT_EQ(got.minVersion, c.min);
    EXPECT_EQ(got.maxVersion, c.max);
    EXPECT_EQ(got.curves, c.curves);
  }
}

TEST(ReadTLSConfigFile, UnreadableFilesGiveTheDefaults) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const TLSSettings defaults{771, 772, kDefaultCurves};
  EXPECT_EQ(readTLSConfigFile(dir.path() + "/missing.config"), defaults);
  // The path exists here, so the defaults must also follow from a failure other than a missing
  // file.
  EXPECT_EQ(readTLSConfigFile(dir.path()), defaults);  // a directory

  const std::string path = dir.path() + "/tls.config";
  ASSERT_TRUE(WriteTestFile(path, "min_version=TLS13\nP521\n").ok());
  // Shows that the file is really used: a reader that returned the defaults every time would pass
  // the checks above.
  EXPECT_EQ(readTLSConfigFile(path), (TLSSettings{772, 772, {25}}));
}

TEST(GetTLSConfigPath, ServerNameSelectsTheVeskFile) {
  EXPECT_EQ(getTLSConfigPath("server"), "/etc/opt/ambrel/vesk/tls.config");
  EXPECT_EQ(getTLSConfigPath("Server"), "/etc/opt/ambrel/marlet/tls.config");
  EXPECT_EQ(getTLSConfigPath(""), "/etc/opt/ambrel/marlet/tls.config");
}

TEST(GetTLSConfig, AccessorsAgreeWithReadTLSConfig) {
  // Whatever this machine holds under /etc, each accessor is one field of a read.
  for (const char* name : {"server", "client"}) {
    SCOPED_TRACE(name);
    // Every getter reads the file anew, so these comparisons hold only while nothing rewrites it
    // during the test.
    const TLSSettings s = readTLSConfig(name);
    EXPECT_EQ(GetMinVersion(name), s.minVersion);
    EXPECT_EQ(GetMaxVersion(name), s.maxVersion);
    EXPECT_EQ(GetCurvePreferences(name), s.curves);
  }
}

TEST(DoesFileExists, OnlyNoSuchFileMeansMissing) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/file";
  ASSERT_TRUE(WriteTestFile(file, "x").ok());
  const std::string locked = dir.path() + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  ASSERT_TRUE(WriteTestFile(locked + "/inside", "x").ok());
  // Mode 0 comes last, as the file inside couldn't be created afterwards. Without search
  // permission, stat on that file fails with EACCES, not ENOENT.
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);

  struct Case {
    std::string path;
    bool want;
  };
  // A missing directory in the path gives ENOENT like a missing file, but a regular file in its
  // place gives ENOTDIR and counts as existing.
  std::vector<Case> cases = {
      {file, true},
      {dir.path(), true},
      {dir.path() + "/missing", false},
      {dir.path() + "/missing/dir/file", false},
      {file + "/below", true},  // ENOTDIR
      {"", false},
  };
  // Root passes any permission check; the refusal case only means something for others.
  if (geteuid() != 0) cases.push_back({locked + "/inside", true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(doesFileExists(c.path), c.want);
  }
  // Gives the mode back so that TempDir can empty the directory. The loop uses EXPECT, so this is
  // reached even when a row fails.
  chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace stelvar::ssl

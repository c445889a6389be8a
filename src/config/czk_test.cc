// The configuration tree against the real ZooKeeper server (scripts/services/zookeeper), reached
// over mutual TLS by czk's own dialer.

#include "src/config/czk.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "src/base/testing/scoped_env.h"
#include "src/base/testing/smaps.h"
#include "src/config/config_params.h"
#include "src/config/testing/czk_session.h"
#include "src/config/testing/zk_env.h"
#include "src/ssl/testing/tls.h"

namespace stelvar::config {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;

// An unset variable and an empty one look the same to the caller; tests that need a value assert
// that the result is not empty.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The next text on the channel, or nullopt after `timeout` (the channel is then closed).
std::optional<std::string> receiveWithin(const std::shared_ptr<log::LevelChannel>& ch,
                                         std::chrono::milliseconds timeout) {
  // Receive has no time limit of its own, so it runs on another thread. On a timeout, Close makes
  // it return; without that, got.get() would block for as long as nothing is sent.
  auto got = std::async(std::launch::async, [ch] {
    std::string s;
    return ch->Receive(&s) ? std::optional<std::string>(s) : std::nullopt;
  });
  if (got.wait_for(timeout) != std::future_status::ready) ch->Close();
  return got.get();
}

// Fixture around one test environment shared by the suite. admin_ is a client of its own beside
// czk's session: tests use it to prepare nodes, to look at what the service wrote and to make
// changes the service must notice.
class CzkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Error err;
    // A failed start leaves env_ null and its text in setupError_; SetUp then fails each test with
    // that text instead of using a null pointer.
    env_ = testing::CzkTestEnv::Start(&err).release();
    setupError_ = err.text();
  }

  void SetUp() override {
    ASSERT_NE(env_, nullptr) << setupError_;
    env_->Reset();
    Error err;
    admin_ = env_->AdminClient(&err);
    ASSERT_TRUE(admin_) << err.text();
    // Removes the whole tree, so a test finds only the nodes it makes itself or has the service
    // make.
    ASSERT_FALSE(testing::DeleteTree(*admin_, zkRootPath));
  }

  // Data of a node read behind czk's back.
  std::optional<std::string> read(const std::string& path) {
    // The result keeps null data (nullopt) apart from empty data (""), which the tests below rely
    // on. A failed read, such as that of a missing node, fails the test but does not stop it.
    zk::GetResult r = admin_->Get(path);
    EXPECT_FALSE(r.err) << path << ": " << r.err.text();
    return r.data;
  }

  static inline testing::CzkTestEnv* env_ = nullptr;  // lives for the program
  static inline std::string setupError_;
  std::unique_ptr<zk::Client> admin_;
};

TEST_F(CzkTest, OpeningCreatesBaseNodesWithDigestACLAndKeepsExistingOnes) {
  // A log level set by someone else before the service first runs.
  const auto acl = std::vector<zk::ACL>{{zk::kPermAll, "world", "anyone"}};
  // Created from the root down, since each node needs its parent. The open ACL lets the service's
  // digest identity create its own nodes below them.
  for (const std::string* p : {&zkRootPath, &productPath, &configPath}) {
    ASSERT_FALSE(admin_->Create(*p, std::string(), acl, 0));
  }
  ASSERT_FALSE(admin_->Create(logLevelPath, std::string("debug"), acl, 0));

  ASSERT_FALSE(InitCZK());
  zk::Client* first = zkConn();
  ASSERT_NE(first, nullptr);
  ASSERT_FALSE(InitCZK());
  // The same pointer shows that the second InitCZK kept the open session rather than making
  // another.
  EXPECT_EQ(zkConn(), first);

  // InitCZK would write "error" into a missing log-level node; "debug" shows that the existing one
  // was left alone.
  EXPECT_EQ(read(logLevelPath), std::optional<std::string>("debug"));
  for (const std::string* p :
       {&recoveryPath, &mediaVolumePath, &mediaVolPathPath, &serverNamePath}) {
    SCOPED_TRACE(*p);
    EXPECT_EQ(read(*p), std::optional<std::string>(""));
  }
  EXPECT_FALSE(admin_->Exists(configPath + "/agentconfig").exists);  // another tool's node

  // Nodes this service created carry only the digest ACL.
  Error err;
  auto anonymous = env_->AdminClient(&err, /*anonymous=*/true);
  ASSERT_TRUE(anonymous) << err.text();
  // Reading data needs the read permission, which the digest ACL denies to this client, while
  // ZooKeeper answers an existence check without any permission. So Get is refused and Exists
  // succeeds on the same node.
  EXPECT_EQ(zk::ErrorCode(anonymous->Get(recoveryPath).err), zk::kNoAuth);
  EXPECT_TRUE(anonymous->Exists(recoveryPath).exists);
  EXPECT_FALSE(anonymous->Get(logLevelPath).err);  // created by someone else, open ACL
}

TEST_F(CzkTest, BadSettingsGiveClearErrorsAndNoSessionUntilFixed) {
  // Needed by the wrong-password case: on an empty tree, InitCZK would create the nodes with an
  // ACL made from the wrong password, and its probe of the log-level node would then succeed.
  ASSERT_FALSE(InitCZK());  // the tree exists with the run's credentials
  const std::string ctl = envOr("STELVAR_TEST_ZK_CTL");
  ASSERT_FALSE(ctl.empty()) << "STELVAR_TEST_ZK_CTL must be set";

  // Short-lived servers presenting a certificate of another CA, and one for another host.
  struct Server {
    std::string keystore, state, address;
  };
  Server others[] = {{"other-server-keystore.pem", "", ""}, {"wronghost-keystore.pem", "", ""}};
  ssl::testing::TempDir tmp;
  for (Server& s : others) {
    s.state = tmp.path() + "/" + s.keystore;
    const std::string cmd = fmt::format("STELVAR_ZK_KEYSTORE='{}' '{}' start '{}'",
                                        ssl::testing::CertPath(s.keystore), ctl, s.state);
    FILE* out = ::popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[512];
    // Reads to the end of the output even after the address was found, so the script can finish
    // writing and pclose reports its own exit status.
    while (::fgets(line, sizeof line, out)) {
      std::string l(line);
      const std::string key = "export STELVAR_TEST_ZK_TLS=";
      // With pos 0, rfind can match only at the start of the line, which makes this a prefix test.
      if (l.rfind(key, 0) == 0) {
        // Cuts out the value without its line break. The key has 27 characters, so for a value
        // "localhost:2182" the last character other than '\n' is at 40, and 40 + 1 - 27 gives the
        // length 14.
        s.address = l.substr(key.size(), l.find_last_not_of('\n') + 1 - key.size());
      }
    }
    ASSERT_EQ(::pclose(out), 0) << "could not start a server with " << s.keystore;
    ASSERT_FALSE(s.address.empty());
  }

  // Holds nothing but a line break. readDigestCredentials strips it and must then treat the empty
  // rest as no password.
  std::ofstream(env_->dir() + "/empty-password") << "\n";
  struct Case {
    const char* name;
    const char* uri;       // nullptr: leave as is
    const char* password;  // nullptr: leave as is; "": unset
    const char* passwordFile;
    std::string wantInError;
  };
  // The address pointers point into `others`, which outlives this table and is not changed after
  // it is built. An empty ZK_URI stands for an unset one, since InitCZK treats both alike.
  const Case cases[] = {
      {"no ZK_URI", "", nullptr, nullptr, "ErrConfigReadFailed: Invalid ZK details"},
      {"no password", nullptr, "", nullptr, "ErrConfigReadFailed: ZK digest password is not set"},
      {"empty password file", nullptr, "", "empty-password", "ZK digest password is not set"},
      {"missing password file", nullptr, "", "no-such-file",
       "Cannot read the ZK digest password file"},
      {"address without port", "localhost", nullptr, nullptr, "missing port"},
      {"unknown host", "no-such-host.invalid:2181", nullptr, nullptr,
       "lookup no-such-host.invalid"},
      {"refused", "127.0.0.1:1", nullptr, nullptr, "Connection refused"},
      {"certificate of another CA", others[0].address.c_str(), nullptr, nullptr,
       "unable to get local issuer certificate"},
      {"certificate for another host", others[1].address.c_str(), nullptr, nullptr,
       "hostname mismatch"},
      {"wrong digest password", nullptr, "wrong", nullptr, "do not give access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start without a session and without a remembered password: an open session
    // would make InitCZK return at once, and a kept password would hide the cases that have none.
    env_->Reset();
    // Optionals, so that a case touches only the variables it names; they are destroyed at the end
    // of the turn, before the next case sets its own.
    std::optional<ScopedEnv> uri, password, passwordFile;
    if (c.uri) uri.emplace("ZK_URI", c.uri);
    if (c.password) {
      password.emplace("ZK_DIGEST_PASSWORD",
                       *c.password ? std::optional<std::string>(c.password) : std::nullopt);
    }
    if (c.passwordFile) passwordFile.emplace("ZK_DIGEST_PASSWORD_FILE", c.passwordFile);
    // In the wrong-password case the first round already takes the variable out of the
    // environment, so the second one fails with the copy kept in memory.
    for (int round = 0; round < 2; ++round) {  // the next operation tries again
      ConfigValue v = GetConfigParam("loglevel");
      ASSERT_TRUE(v.err);
      EXPECT_NE(v.err.text().find(c.wantInError), std::string::npos) << v.err.text();
      // The tree's real password must not show up in an error text, whichever step failed.
      EXPECT_EQ(v.err.text().find(env_->digestPassword()), std::string::npos);
      // Also holds for the wrong password, where the connection succeeded: InitCZK publishes the
      // session only after its probe read, and closes the client when that fails.
      EXPECT_EQ(zkConn(), nullptr);
    }
  }

  for (Server& s : others) {
    EXPECT_EQ(std::system(fmt::format("'{}' stop '{}'", ctl, s.state).c_str()), 0);
  }

  // Fixed settings: the password from a file, with the line break an editor leaves.
  env_->Reset();
  ScopedEnv noPassword("ZK_DIGEST_PASSWORD", std::nullopt);
  std::ofstream(env_->dir() + "/password") << env_->digestPassword() << "\n";
  ScopedEnv passwordFile("ZK_DIGEST_PASSWORD_FILE", "password");
  // The upper-case name also goes through the table lookup. The value "error" is the one written
  // when the first InitCZK of this test built the tree.
  ConfigValue v = GetConfigParam("LOGLEVEL");
  EXPECT_FALSE(v.err) << v.err.text();
  EXPECT_EQ(v.value, "error");
  EXPECT_NE(zkConn(), nullptr);
}

TEST_F(CzkTest, DigestPasswordLeavesTheEnvironmentAndStaysUsable) {
  std::ofstream(env_->dir() + "/password") << env_->digestPassword() << "\n";
  struct Case {
    const char* name;
    std::optional<std::string> password;  // ZK_DIGEST_PASSWORD
    const char* passwordFile;             // ZK_DIGEST_PASSWORD_FILE, nullptr: unset
    const char* passwordLeft;             // ZK_DIGEST_PASSWORD afterwards, nullptr: unset
  };
  // "variable before file" names a file that does not exist: reading it would be an error, so
  // success shows that the variable wins without the file being opened. An empty variable counts
  // as no password, is left in place and lets the file be used.
  const Case cases[] = {
      {"variable", env_->digestPassword(), nullptr, nullptr},
      {"variable before file", env_->digestPassword(), "no-such-file", nullptr},
      {"file", std::nullopt, "password", nullptr},
      {"file, variable empty", "", "password", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Reset();
    ScopedEnv password("ZK_DIGEST_PASSWORD", c.password);
    std::optional<ScopedEnv> passwordFile;
    if (c.passwordFile) passwordFile.emplace("ZK_DIGEST_PASSWORD_FILE", c.passwordFile);
    // Taken before the call, because the variable is gone afterwards; the old address is then the
    // only way to look at the bytes where the password lay.
    char* value = std::getenv("ZK_DIGEST_PASSWORD");
    const size_t length = value ? std::strlen(value) : 0;

    DigestCredentials creds = readDigestCredentials();
    ASSERT_FALSE(creds.err) << creds.err.text();
    // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both passwords on
    // a failure.
    EXPECT_TRUE(creds.password.view() == env_->digestPassword()) << "not the tree's password";
    // Flags of the mapping that holds the password, as the kernel lists them in smaps: "dd" keeps
    // it out of core dumps, "lo" means its pages are locked in memory.
    const std::string flags = base::testing::VmFlagsAt(creds.password.data());
    EXPECT_TRUE(base::testing::HasVmFlag(flags, "dd")) << flags;
    // Locking may be refused, for example by a resource limit, so "lo" is expected only when the
    // secret reports itself locked and locking takes effect in this build.
    EXPECT_EQ(base::testing::HasVmFlag(flags, "lo"),
              creds.password.locked() && base::testing::kMlockTakesEffect)
        << flags;

    const char* left = std::getenv("ZK_DIGEST_PASSWORD");
    EXPECT_EQ(left != nullptr, c.passwordLeft != nullptr);
    if (left && c.passwordLeft) {
      EXPECT_STREQ(left, c.passwordLeft);
    }
    // Overwritten where it lay, not only unlinked from the environment.
    if (length > 0 && !left) {
      // Checks the full former length: each byte must be zero, not just the first, which alone
      // would already make it an empty C string.
      EXPECT_TRUE(std::string(value, length) == std::string(length, '\0')) << "not overwritten";
    }
    EXPECT_EQ(envOr("ZK_DIGEST_PASSWORD_FILE"), c.passwordFile ? c.passwordFile : "");

    // Opening the session, and opening it again, works with the variable gone.
    for (int round = 0; round < 2; ++round) {
      // Drops the session but not the remembered password. With the variable gone, InitCZK has to
      // use that copy, or read the file again in the cases that have one.
      testing::ResetSession();
      Error err = InitCZK();
      EXPECT_FALSE(err) << err.text();
      EXPECT_NE(zkConn(), nullptr);
    }
  }

  // A new value in the variable replaces the one taken before.
  env_->Reset();
  // Makes the process remember the right password first; ResetSession keeps it, so the failure
  // below can only come from the new value having replaced it.
  ASSERT_FALSE(InitCZK());
  testing::ResetSession();
  ScopedEnv wrong("ZK_DIGEST_PASSWORD", "wrong");
  Error err = InitCZK();
  EXPECT_NE(err.text().find("do not give access"), std::string::npos) << err.text();
  // The wrong value is taken out of the environment as well, although opening the session failed.
  EXPECT_EQ(std::getenv("ZK_DIGEST_PASSWORD"), nullptr);
}

TEST_F(CzkTest, ServerListIsTriedInOrder) {
  // Nothing is expected to listen on port 1, so the connect has to move on to the second address.
  ScopedEnv uri("ZK_URI", fmt::format("127.0.0.1:1,{}", env_->tlsAddress()));
  EXPECT_FALSE(InitCZK());
  uri.Set(fmt::format("{},127.0.0.1:1", env_->tlsAddress()));
  // Needed for the new list to be read at all: with a session open, InitCZK returns before it
  // looks at ZK_URI.
  testing::ResetSession();
  EXPECT_FALSE(InitCZK());
}

TEST_F(CzkTest, ParametersAreCreatedWithDefaultsAndFoundWhateverTheCase) {
  ConfigValue v = GetConfigParam("kafkasecuremode");
  ASSERT_FALSE(v.err) << v.err.text();
  EXPECT_EQ(v.value, "yes");
  EXPECT_EQ(read(configPath + "/kafkasecuremode"), std::optional<std::string>("yes"));

  v = GetConfigParam("KafkaURI");
  ASSERT_FALSE(v.err) << v.err.text();
  EXPECT_EQ(v.value, "");
  EXPECT_EQ(read(configPath + "/kafkauri"), std::optional<std::string>(""));

  v = GetConfigParam("nosuchparam");
  EXPECT_EQ(v.err.text(), "Invalid config parameter");
  // An empty code marks a plain error, unlike the coded ones from opening the session.
  EXPECT_EQ(base::CodeOf(v.err).String(), "");
  EXPECT_FALSE(admin_->Exists(configPath + "/nosuchparam").exists);
  EXPECT_EQ(SetConfigParam("nosuchparam", "x").text(), "Invalid config parameter");

  // A stored value rules over the default, bytes unchanged.
  ASSERT_FALSE(admin_->Create(configPath + "/dbsecure", std::string(" yes \n"), digestACL(), 0));
  // The spaces and the line break come back too: GetConfigParam does not trim, so a caller
  // comparing with "yes" would not match this value.
  v = GetConfigParam("dbsecure");
  EXPECT_EQ(v.value, " yes \n");

  // Set on a parameter never seen: created with its default, then set; "DB_CRED" is db_cred.
  ASSERT_FALSE(SetConfigParam("dbclientca", "-----BEGIN CERTIFICATE-----"));
  zk::GetResult ca = admin_->Get(configPath + "/dbclientca");
  EXPECT_EQ(ca.data, std::optional<std::string>("-----BEGIN CERTIFICATE-----"));
  // Version 0 is the creation with the default and version 1 the write of the value, so this shows
  // that both steps took place.
  EXPECT_EQ(ca.stat.version, 1);
  ASSERT_FALSE(SetConfigParam("DB_CRED", "secret-blob"));
  EXPECT_EQ(GetConfigParam("db_cred").value, "secret-blob");

  EXPECT_EQ(configParams.size(), 29u);
  for (const ConfigParam& p : configParams) {
    SCOPED_TRACE(std::string(p.name));
    // Comparing addresses checks the table as well: a name listed twice would return the earlier
    // row, and a name with an upper-case letter would never be found.
    EXPECT_EQ(IsValidParamName(p.name), &p);
  }
}

// What `call` gives when two threads make it at the same moment.
template <typename Call>
auto TwiceAtOnce(Call call) {
  // Each thread counts the latch down and waits, so neither makes its call before both are
  // running.
  std::latch start(2);
  std::array<decltype(call()), 2> got;
  std::vector<std::thread> callers;
  // Each thread writes its own element of `got`, so no lock is needed; the joins below make the
  // results visible before they are returned.
  for (auto& g : got) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      g = call();
    });
  }
  for (std::thread& t : callers) t.join();
  return got;
}

// Two callers reading a parameter not yet in the tree both find it missing and both create it;
// the one that comes second finds it made, which is no error (instances starting together).
TEST_F(CzkTest, ParametersCreatedByTwoCallersAtOnceAreNoError) {
  // SetUp emptied the tree, so nearly every name gives a new race on a missing node. The log level
  // is the exception, since InitCZK creates it as a base node.
  for (const ConfigParam& p : configParams) {
    SCOPED_TRACE(std::string(p.name));
    for (const ConfigValue& v : TwiceAtOnce([&] { return GetConfigParam(p.name); })) {
      EXPECT_FALSE(v.err) << v.err.text();
    }
  }
  // The base nodes likewise, checked by two callers at once on an empty tree.
  ASSERT_FALSE(testing::DeleteTree(*admin_, zavezederPath));
  // The late caller takes another path here than with parameters: czkCreateNode reports the failed
  // creation, and czkZavezederInitCheck then looks again whether the node exists.
  for (const Error& e : TwiceAtOnce([] { return czkZavezederInitCheck(); })) {
    EXPECT_FALSE(e) << e.text();
  }
}

TEST_F(CzkTest, SetConfigParamLosesAVersionRaceWithTheVersionError) {
  // Creates the node first, so that the other writer has something to set.
  ASSERT_FALSE(GetConfigParam("throttleduration").err);
  std::atomic<bool> stop{false};
  // Writes with version -1, which matches any version, so this writer itself cannot lose the race.
  std::thread other([&] {
    while (!stop) (void)admin_->Set(configPath + "/throttleduration", "other", -1);
  });
  Error lost;
  // A write is lost only when the other thread gets in between the Exists and the Set inside
  // SetConfigParam, which no single try guarantees; the loop ends at the first loss.
  for (int i = 0; i < 5000 && !lost; ++i) {
    Error e = SetConfigParam("throttleduration", "mine");
    if (e) lost = e;
  }
  // Stopped and joined before the assertion below: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program.
  stop = true;
  other.join();
  ASSERT_TRUE(lost) << "no write lost the race in 5000 tries";
  EXPECT_EQ(zk::ErrorCode(lost), zk::kBadVersion) << lost.text();
}

TEST_F(CzkTest, LogLevelWatchDeliversEveryChangeAndSurvivesARestart) {
  ASSERT_FALSE(InitCZK());
  // Set before the watch is armed, so "debug" must come back as the current level and not through
  // the channel.
  ASSERT_FALSE(admin_->Set(logLevelPath, "debug", -1).err);
  LogLevelW w = GetLogLevelW();
  ASSERT_FALSE(w.err) << w.err.text();
  ASSERT_TRUE(w.changes);
  EXPECT_EQ(w.level, "debug");

  ASSERT_FALSE(admin_->Set(logLevelPath, "info", -1).err);
  EXPECT_EQ(receiveWithin(w.changes, 10s), std::optional<std::string>("info"));
  // Writes the same text again. ZooKeeper fires a data watch for every write, changed or not, and
  // the watch thread passes the text on without comparing it. It also shows that the watch was
  // armed again after the first change.
  ASSERT_FALSE(admin_->Set(logLevelPath, "info", -1).err);
  EXPECT_EQ(receiveWithin(w.changes, 10s), std::optional<std::string>("info"));

  const std::string ctl = envOr("STELVAR_TEST_ZK_CTL"), state = envOr("STELVAR_TEST_ZK_STATE");
  ASSERT_FALSE(ctl.empty() || state.empty()) << "STELVAR_TEST_ZK_CTL/STATE must be set";
  ASSERT_EQ(std::system(fmt::format("'{}' restart '{}'", ctl, state).c_str()), 0);

  // The admin session comes back on its own; then a change must still arrive (after, when the
  // session had to be replaced, a re-read of the current value).
  zk::SetResult set;
  // Pauses for up to 50 times 200 ms, 10 s in all beside the time of the calls, while the server
  // comes up and the client reconnects.
  for (int i = 0; i < 50; ++i) {
    set = admin_->Set(logLevelPath, "debug", -1);
    if (!set.err) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(set.err) << set.err.text();
  std::optional<std::string> got;
  // An "info" read again after the restart may arrive before the new value, so a few texts are
  // allowed to pass until "debug" is seen.
  for (int i = 0; i < 3 && got != "debug"; ++i) got = receiveWithin(w.changes, 10s);
  EXPECT_EQ(got, std::optional<std::string>("debug"));
  EXPECT_FALSE(GetConfigParam("loglevel").err);
}

TEST_F(CzkTest, ZavezederNodesAndServerKeys) {
  // Asking for an absent key also creates the parent nodes, as the loop below checks; the key node
  // itself is not created.
  ServerKeyConfig k = GetServerKeyConfig("no-such-server");
  EXPECT_FALSE(k.err) << k.err.text();
  EXPECT_FALSE(k.found);
  for (const std::string* p :
       {&zavezederPath, &dataServersPath, &dataGatewaysPath, &serverKeyPath}) {
    SCOPED_TRACE(*p);
    EXPECT_EQ(read(*p), std::nullopt);  // no data, not empty data
  }
  ASSERT_FALSE(czkZavezederInitCheck());  // a second check leaves them be

  ASSERT_FALSE(admin_->Create(serverKeyPath + "/empty-key", std::nullopt, digestACL(), 0));
  k = GetServerKeyConfig("empty-key");
  EXPECT_FALSE(k.err) << k.err.text();
  EXPECT_TRUE(k.found);
  EXPECT_EQ(k.data, "");

  // The length is given because the text starts with a zero byte, which would end a C string at
  // once: 2 bytes, the 7 letters of "wrapped" and 1 byte make 10. The bytes must come back
  // unchanged.
  const std::string wrapped("\x00\x01wrapped\xff", 10);
  ASSERT_FALSE(admin_->Create(serverKeyPath + "/abc", wrapped, digestACL(), 0));
  k = GetServerKeyConfig("abc");
  EXPECT_FALSE(k.err);
  EXPECT_TRUE(k.found);
  EXPECT_EQ(k.data, wrapped);
  EXPECT_EQ(k.stat.dataLength, 10);
}

TEST_F(CzkTest, ZavezederCreationFailureCarriesBothCodedErrors) {
  // Comes first for two reasons: digestACL() is empty before it, and with the session open the
  // config node replaced below is not prepared again by a later InitCZK.
  ASSERT_FALSE(InitCZK());
  // Only the tree's credentials may create under config: take create rights away.
  ASSERT_FALSE(testing::DeleteTree(*admin_, configPath));
  ASSERT_FALSE(
      admin_->Create(configPath, std::string(), {{zk::kPermRead, "digest", digestACL()[0].id}}, 0));
  // The read permission that is left lets the client see that the zavezeder node is missing, but
  // creating it under config is refused.
  ServerKeyConfig k = GetServerKeyConfig("x");
  EXPECT_FALSE(k.found);
  ASSERT_TRUE(k.err);
  // Three layers, outermost first: the check's own code, czkCreateNode's code with the path, and
  // the client's error. The path is zavezederPath because the check creates that node before its
  // children.
  EXPECT_EQ(k.err.text(),
            fmt::format("ErrCreateFailed: Error while creating root agent config object, "
                        "ErrConfigWriteFailed: Error while creating object {}, "
                        "zk: not authenticated",
                        zavezederPath));
}

TEST_F(CzkTest, UnsetURIFailsEveryOperation) {
  ScopedEnv uri("ZK_URI", std::nullopt);
  const std::string want = "ErrConfigReadFailed: Invalid ZK details";
  EXPECT_EQ(GetConfigParam("loglevel").err.text(), want);
  EXPECT_EQ(GetConfigParam("nosuchparam").err.text(), want);  // the session comes first
  EXPECT_EQ(SetConfigParam("loglevel", "x").text(), want);
  LogLevelW w = GetLogLevelW();
  EXPECT_EQ(w.err.text(), want);
  // No channel is handed out, because GetLogLevelW returns before it makes one or starts a watch
  // thread.
  EXPECT_EQ(w.changes, nullptr);
  EXPECT_EQ(czkZavezederInitCheck().text(), want);
  EXPECT_EQ(GetServerKeyConfig("x").err.text(), want);
  EXPECT_EQ(zkConn(), nullptr);
}

}  // namespace
}  // namespace stelvar::config

// The service key and database credentials against the test ZooKeeper server.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "src/config/config_params.h"
#include "src/config/czk.h"
#include "src/config/testing/zk_env.h"
#include "src/crypt/db_creds.h"
#include "src/crypt/gcm.h"
#include "src/crypt/rsa_key.h"
#include "src/crypt/service_key.h"
#include "src/crypt/testing/hex.h"
#include "src/crypt/testing/service_key.h"
#include "src/log/testing/log_capture.h"

namespace stelvar::crypt {
namespace {

namespace fs = std::filesystem;
using testing::Hex;

// Creates missing parent directories first, which the key file needs because SetUp removes its
// directory. The stream is a temporary, so the data is flushed and the file closed when the
// statement ends, and the code under test can read it at once.
void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// The bytes may include zeros, so the result has to be handled by its size and not as a C string.
std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

void SetParam(std::string_view name, std::string_view value) {
  ASSERT_TRUE(config::SetConfigParam(name, value).ok()) << name;
}

// Runs the tests against one ZooKeeper server and one set of keys shared by the whole suite, so
// the server start and the RSA key generation are paid for once. SetUp gives each test the same
// start: no service key held, a good private key on disk, no key file, no UUID and an empty
// "veskkey". A test then supplies the service key through the source it is about.
class CryptZkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Error err;
    env_ = config::testing::CzkTestEnv::Start(&err).release();
    ASSERT_TRUE(err.ok()) << "the test ZooKeeper server is needed: " << err.text();
    pair_ = new KeyPairPem(GenerateRsaKeyPair(2048));
    other_ = new KeyPairPem(GenerateRsaKeyPair(2048));
    serviceKey_ = new std::string(RandomBytes(32));
    // The same service key is wrapped twice. `wrapped_` opens with the private key that SetUp
    // writes; `wrappedForOther_` needs the other pair's private key, so unwrapping it in a test
    // fails.
    wrapped_ = new std::string(OAEPEncrypt(pair_->publicPem, *serviceKey_).wrapped);
    wrappedForOther_ = new std::string(OAEPEncrypt(other_->publicPem, *serviceKey_).wrapped);
    runId_ = new std::string(Hex(RandomBytes(6)));
  }
  static void TearDownTestSuite() {
    // The parameters are cleared through the running server, so this has to come before `env_` is
    // deleted.
    for (const char* p : {"veskkey", "dburi", "dbuser", "db_cred", "dbclientca", "dbclientcert",
                          "dbclientkey", "dbconnparam"}) {
      (void)config::SetConfigParam(p, "");
    }
    delete env_;
  }

  // KeySearchOrder also calls this directly between its cases, so each step must work when
  // repeated within one test.
  void SetUp() override {
    ASSERT_NE(env_, nullptr);
    keys_ = fs::path(env_->dir()) / "keys";
    // The first directory does not exist, so the private key is looked up in the second, `keys_`,
    // where it is written below.
    crypt::testing::SetCertDirs((fs::path(env_->dir()) / "absent").string(), keys_.string());
    crypt::testing::Reset();
    WriteFile(keys_ / "eprivatekey.pem", pair_->privatePem.str());
    fs::remove_all(fs::path(env_->dir()) / ".creds");
    ::unsetenv("UUID");
    SetParam("veskkey", "");
    // The capture starts last, so it holds what the test body causes and not what the preparation
    // logged. On a repeated SetUp, emplace also drops the earlier capture.
    log_.emplace("debug");
  }
  void TearDown() override {
    log_.reset();
    ::unsetenv("UUID");
    // The environment belongs to the whole process, so a value left here would reach the next
    // test.
    for (const char* v : {"DB_URI", "DB_USER", "DB_PASS"}) ::unsetenv(v);
  }

  // The random prefix, 12 hex digits from six bytes, keeps this run's node names apart from those
  // of other runs.
  std::string Uuid(std::string_view name) { return *runId_ + "-" + std::string(name); }

  void WriteKeyFile(std::string_view data) {
    WriteFile(fs::path(env_->dir()) / ".creds" / ".encVESKKey", data);
  }

  // Holds the service key through the "veskkey" parameter.
  void HoldServiceKey() {
    SetParam("veskkey", *wrapped_);
    ASSERT_TRUE(InitVESKKeys().ok());
    ASSERT_EQ(internal::HeldServiceKey().view(), *serviceKey_);
    ASSERT_TRUE(internal::HeldServiceKey().locked());
  }

  // SetUpTestSuite fills these in once and the tests share them, so a test must not change what
  // they point to. SetUp checks `env_` for null before using it.
  static config::testing::CzkTestEnv* env_;
  static KeyPairPem* pair_;
  static KeyPairPem* other_;
  static std::string* serviceKey_;
  static std::string* wrapped_;
  static std::string* wrappedForOther_;
  static std::string* runId_;
  fs::path keys_;
  // Optional, so that a test can start a fresh capture halfway, at another level if needed, and
  // TearDown can end it.
  std::optional<log::testing::LogCapture> log_;
};
config::testing::CzkTestEnv* CryptZkTest::env_ = nullptr;
KeyPairPem* CryptZkTest::pair_ = nullptr;
KeyPairPem* CryptZkTest::other_ = nullptr;
std::string* CryptZkTest::serviceKey_ = nullptr;
std::string* CryptZkTest::wrapped_ = nullptr;
std::string* CryptZkTest::wrappedForOther_ = nullptr;
std::string* CryptZkTest::runId_ = nullptr;

// Each case puts the good key in the source that should win and garbage in those that should be
// ignored. With a UUID set, the server node decides: a missing node ends the search although the
// parameter and the file both hold good keys, while an empty node leads to the file and skips the
// parameter. Without a UUID the parameter comes first, then the file.
TEST_F(CryptZkTest, KeySearchOrder) {
  // 256 bytes is the RSA block size of a 2048-bit key (2048 / 8). Unwrapping this can't give the
  // service key, so a case that read the wrong source would fail.
  const std::string garbage(256, 'g');
  struct Case {
    const char* name;
    const char* uuid;                 // nullptr: UUID unset
    std::optional<std::string> node;  // the server key node, when it exists
    std::string veskkey;
    std::optional<std::string> file;
    std::string err;  // empty: the key is unwrapped
    // True where the search found no key at all, so stored credentials are then taken as plain
    // text.
    bool passThrough;
    const char* logged;
  };
  const Case cases[] = {
      {"server node first", "node", *wrapped_, garbage, garbage, "", false,
       "Initialized VESK keys successfully"},
      {"no server node", "none", std::nullopt, *wrapped_, *wrapped_,
       "ErrInternalError: Failed to get the veskKey, Failed to get veskKey from zookeeper.", true,
       R"(msg="Failed to get veskKey from zookeeper:<nil>")"},
      {"empty server node, key file", "empty", std::string(), garbage, *wrapped_, "", false,
       R"(level="error" msg="Failed to get veskKey from zookeeper, reading from file")"},
      {"veskkey parameter", nullptr, std::nullopt, *wrapped_, garbage, "", false,
       "Initialized VESK keys successfully"},
      {"veskkey empty, key file", nullptr, std::nullopt, "", *wrapped_, "", false,
       "reading from file"},
      {"nothing anywhere", nullptr, std::nullopt, "", std::nullopt,
       "ErrInternalError: Failed to get the veskKey, ErrConfigNotFound: Failed to get veskKey "
       "from Zookeeper/file",
       true, R"(msg="ErrConfigNotFound: Failed to get veskKey from Zookeeper/file")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed from the second case on: a key still held from the case before would make
    // InitVESKKeys succeed without searching, and old log lines could satisfy the checks.
    SetUp();
    if (c.uuid) {
      const std::string uuid = Uuid(c.uuid);
      ::setenv("UUID", uuid.c_str(), 1);
      // An absent optional leaves the node uncreated, which is a different case from a node that
      // exists with empty content.
      if (c.node) {
        ASSERT_TRUE(config::GetServerKeyConfig(uuid).err.ok());
        ASSERT_TRUE(config::czkCreateNode(config::serverKeyPath + "/" + uuid, *c.node).ok());
      }
    }
    SetParam("veskkey", c.veskkey);
    if (c.file) WriteKeyFile(*c.file);

    const Error err = InitVESKKeys();
    EXPECT_TRUE(internal::Called());
    if (c.err.empty()) {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(internal::HeldServiceKey().view(), *serviceKey_);
    } else {
      EXPECT_EQ(err.text(), c.err);
      EXPECT_TRUE(internal::HeldServiceKey().empty());
    }
    EXPECT_EQ(internal::PassThrough(), c.passThrough);
    EXPECT_TRUE(log_->Contains(c.logged)) << log_->All();
    if (!c.err.empty()) {
      EXPECT_TRUE(log_->Contains("level=\"error\" msg=\"" + c.err + "\"")) << log_->All();
    }
  }
}

// A key that was found but can't be unwrapped proves that credentials are encrypted, so
// pass-through ends. Decrypting "stored" must then fail with "nocred" instead of handing the text
// back as if it were the password.
TEST_F(CryptZkTest, KeyWrappedForAnotherPairFailsAndEndsPassThrough) {
  SetParam("veskkey", *wrappedForOther_);
  const Error err = InitVESKKeys();
  EXPECT_TRUE(err.text().starts_with(
      "ErrInternalError: Failed to get the veskKey, ErrInternalError: Failed to decrypt veskKey, "))
      << err.text();
  EXPECT_TRUE(internal::HeldServiceKey().empty());
  EXPECT_FALSE(internal::PassThrough());
  EXPECT_EQ(GenericCrypt{}.DecryptWithVESKEncKeyStr("stored").err.text(),
            "ErrInternalError: Failed to decrypt the cred, nocred");

  // A later attempt with the right key still succeeds.
  SetParam("veskkey", *wrapped_);
  EXPECT_TRUE(InitVESKKeys().ok());
  EXPECT_EQ(internal::HeldServiceKey().view(), *serviceKey_);
}

// The private key goes as soon as the service key is unwrapped, and the service key once the
// password is decrypted; a later unwrap loads the private key again.
TEST_F(CryptZkTest, KeysAreHeldNoLongerThanNeeded) {
  SetParam("veskkey", *wrapped_);
  ASSERT_TRUE(InitVESKKeys().ok());
  EXPECT_FALSE(internal::PrivateKeyHeld());
  EXPECT_EQ(internal::HeldServiceKey().view(), *serviceKey_);

  // Forgetting the key does not bring pass-through back. The decrypt below is refused, where
  // pass-through would have returned the ciphertext as the credential.
  ForgetServiceKey();
  EXPECT_TRUE(internal::HeldServiceKey().empty());
  EXPECT_EQ(GenericCrypt{}.DecryptWithVESKEncKeyStr(SealGCM("pw", *serviceKey_).sealed).err.text(),
            "ErrInternalError: Failed to decrypt the cred, nocred");

  ASSERT_TRUE(InitVESKKeys().ok());
  EXPECT_EQ(internal::HeldServiceKey().view(), *serviceKey_);
  EXPECT_FALSE(internal::PrivateKeyHeld());
}

// The parameter is overwritten with text that can't be unwrapped, so the second call can succeed
// only by using the key already held.
TEST_F(CryptZkTest, SecondCallReadsNothing) {
  HoldServiceKey();
  SetParam("veskkey", "not a wrapped key");
  EXPECT_TRUE(InitVESKKeys().ok());
  EXPECT_EQ(internal::HeldServiceKey().view(), *serviceKey_);
  const std::string text = log_->All();
  const std::string line = R"(msg="Initialized VESK keys successfully")";
  // The first and last positions differ only when the line occurs at least twice.
  EXPECT_NE(text.find(line), text.rfind(line)) << "logged on both calls";
}

// Takes the private key file through its failures in turn: missing, no PEM block, and a block that
// is not a private key. None of them is remembered, so the last attempt succeeds within the same
// process once the file is good.
TEST_F(CryptZkTest, PrivateKeyFileProblems) {
  SetParam("veskkey", *wrapped_);
  fs::remove(keys_ / "eprivatekey.pem");
  Error err = InitVESKKeys();
  EXPECT_TRUE(
      err.text().starts_with("ErrInternalError: Failed to get the veskKey, "
                             "ErrConfigWriteFailed: Failed to read private key, open "))
      << err.text();
  EXPECT_FALSE(internal::PassThrough());

  WriteFile(keys_ / "eprivatekey.pem", "no block here\n");
  EXPECT_EQ(InitVESKKeys().text(),
            "ErrInternalError: Failed to get the veskKey, ErrConfigWriteFailed: Failed to decode "
            "private key");

  // A public key has a well-formed PEM block, so this gets past decoding and fails at parsing.
  WriteFile(keys_ / "eprivatekey.pem", pair_->publicPem);
  EXPECT_TRUE(InitVESKKeys().text().find("Failed to parse private key") != std::string::npos);

  // The key file appears: the next attempt loads it; a PKCS #1 block followed by others is fine.
  WriteFile(keys_ / "eprivatekey.pem", "header text\n" + pair_->privatePem.str() +
                                           other_->privatePem.str() + pair_->publicPem);
  err = InitVESKKeys();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(internal::HeldServiceKey().view(), *serviceKey_);
}

// The same key that works in PKCS #1 form is converted to PKCS #8, so the refusal is due to the
// encoding alone. The conversion needs the openssl command on the PATH.
TEST_F(CryptZkTest, Pkcs8PrivateKeyIsRefused) {
  const fs::path pkcs1 = keys_ / "pkcs1.pem";
  WriteFile(pkcs1, pair_->privatePem.str());
  const std::string cmd = "openssl pkcs8 -topk8 -nocrypt -in " + pkcs1.string() + " -out " +
                          (keys_ / "eprivatekey.pem").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  SetParam("veskkey", *wrapped_);
  const Error err = InitVESKKeys();
  EXPECT_TRUE(
      err.text().starts_with("ErrInternalError: Failed to get the veskKey, "
                             "ErrConfigWriteFailed: Failed to parse private key, "))
      << err.text();
}

// A given path is returned as it is. An empty one selects the first directory if it exists and the
// second otherwise.
TEST_F(CryptZkTest, FinalPath) {
  EXPECT_EQ(finalPath("/given"), "/given");
  EXPECT_EQ(finalPath(""), keys_.string()) << "the first directory is absent";
  crypt::testing::SetCertDirs(keys_.string(), "/nowhere");
  EXPECT_EQ(finalPath(""), keys_.string());
  crypt::testing::SetCertDirs("/etc/opt/ambrel/vesk/certs", "/certs");
  // A machine that has the real directory would get that one back, so the fallback is checked only
  // where it is absent.
  if (!fs::exists("/etc/opt/ambrel/vesk/certs")) {
    EXPECT_EQ(finalPath(""), "/certs");
  }
}

TEST_F(CryptZkTest, CredentialsAtDebugLevelNeverShowSecrets) {
  HoldServiceKey();
  // Random for each run, so finding it in the log can't be a chance match with fixed text.
  const std::string password = "Pa55-" + Hex(RandomBytes(8));
  SetParam("dburi", "db.example:3306");
  SetParam("dbuser", "report");
  SetParam("db_cred", SealGCM(password, *serviceKey_).sealed);

  const DBCreds creds = GetDBCreds();
  ASSERT_TRUE(creds.err.ok()) << creds.err.text();
  EXPECT_EQ(creds.uri, "db.example:3306");
  EXPECT_EQ(creds.user, "report");
  EXPECT_EQ(creds.password.view(), password);
  EXPECT_TRUE(creds.password.locked());

  const std::string text = log_->All();
  EXPECT_TRUE(log_->Contains(R"(level="debug" msg="Read DB info from ZK" source="db_creds.cc:)"
                             R"(stelvar::crypt::GetDBCreds:)"))
      << text;
  // Only sizes are logged. The password has 5 + 16 = 21 characters, and sealing adds a 16-byte tag
  // and a 12-byte nonce, so the line reads 49. The log writes the newline as a backslash and an n,
  // hence the raw string.
  EXPECT_TRUE(log_->Contains(fmt::format(R"(msg="Before Decrypt: {}\n")", password.size() + 28)));
  EXPECT_TRUE(log_->Contains(R"(msg="Key: 32\n")"));
  for (const std::string& secret :
       {password, *serviceKey_, Hex(*serviceKey_), Hex(password), pair_->privatePem.str()}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret reached the log";
  }
  // The log escapes bytes; look for the key's escaped form too.
  std::string escaped;
  for (const unsigned char c : serviceKey_->substr(0, 8)) escaped += fmt::format("\\x{:02x}", c);
  EXPECT_EQ(text.find(escaped), std::string::npos);
}

// Whatever the cause, the caller sees one general error, with the address and user still filled in
// and the password empty. The cause appears only in the debug log.
TEST_F(CryptZkTest, CredentialFailuresBecomeInitDBFailed) {
  HoldServiceKey();
  SetParam("dburi", "db.example:3306");
  SetParam("dbuser", "report");
  const std::string sealed = SealGCM("pw", *serviceKey_).sealed;
  // Moves the nonce from the end to the front. For "pw" the sealed text is 2 + 16 + 12 = 30 bytes;
  // decryption then takes the last 12 bytes of the tag as the nonce, and authentication fails.
  const std::string nonceFirst = sealed.substr(sealed.size() - kGcmNonceSize) +
                                 sealed.substr(0, sealed.size() - kGcmNonceSize);
  struct Case {
    const char* name;
    std::string stored;
    const char* debugReason;
  };
  // The last two cases are below the 16-byte minimum. As a service key is held, even the empty
  // text counts as ciphertext and not as an empty password.
  const Case cases[] = {
      {"nonce first", nonceFirst, "Failed to decrypt the cred, cipher: message authentication"},
      {"empty", "",
       "Failed to decrypt the cred, ErrInternalError: Failed to decrypt, ciphertext "
       "too short"},
      {"15 bytes", std::string(15, 'x'), "ciphertext too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so that a reason logged by an earlier one can't satisfy this
    // check.
    log_.emplace("debug");
    SetParam("db_cred", c.stored);
    const DBCreds creds = GetDBCreds();
    EXPECT_EQ(creds.err.text(), "ErrInitDBFailed: Failed to get DB details");
    EXPECT_EQ(creds.uri, "db.example:3306");
    EXPECT_EQ(creds.user, "report");
    EXPECT_EQ(creds.password.view(), "");
    EXPECT_TRUE(log_->Contains(c.debugReason)) << log_->All();
    EXPECT_TRUE(log_->Contains(R"(level="error" msg="ErrInitDBFailed: Failed to get DB details")"));
  }
  log_.emplace("error");
  SetParam("db_cred", nonceFirst);
  (void)GetDBCreds();
  // DecryptGCM still logs its own line at error level, but with the wording "Failed to decrypt :",
  // which this search does not match.
  EXPECT_FALSE(log_->Contains("Failed to decrypt the cred")) << "the reason is debug only";
}

// An empty "dburi" switches all three values to the environment, so "tree-user" must not appear in
// the result.
TEST_F(CryptZkTest, EnvironmentStandsInWithoutADatabaseAddress) {
  SetParam("dburi", "");
  SetParam("dbuser", "tree-user");
  ::setenv("DB_URI", "env-host:3306", 1);
  ::setenv("DB_USER", "env-user", 1);
  ::setenv("DB_PASS", "env-pass", 1);
  DBCreds creds = GetDBCreds();
  EXPECT_TRUE(creds.err.ok());
  EXPECT_EQ(creds.uri, "env-host:3306");
  EXPECT_EQ(creds.user, "env-user");
  EXPECT_EQ(creds.password.view(), "env-pass");
  EXPECT_TRUE(log_->Contains(R"(msg="Read DB info from env")"));
  // The password is taken out of the environment; the other two stay.
  EXPECT_EQ(std::getenv("DB_PASS"), nullptr);
  EXPECT_STREQ(std::getenv("DB_USER"), "env-user");

  for (const char* v : {"DB_URI", "DB_USER", "DB_PASS"}) ::unsetenv(v);
  // With the variables unset as well, the result is empty but not an error, so callers can't rely
  // on `err` to notice a missing address.
  const DBCreds none = GetDBCreds();
  EXPECT_TRUE(none.err.ok());
  EXPECT_EQ(none.uri + none.user + std::string(none.password.view()), "");
}

TEST_F(CryptZkTest, PassThroughBeforeAnyUnwrap) {
  // Never called: the call runs InitVESKKeys, which finds nothing, so the text is plain.
  EXPECT_EQ(GenericCrypt{}.DecryptWithVESKEncKeyStr("plain-pw").text.view(), "plain-pw");
  EXPECT_TRUE(log_->Contains(R"(msg="Init VESK Key not called for the module")"));
  EXPECT_TRUE(internal::Called());
  // Called, still nothing held: unchanged without another search.
  EXPECT_EQ(GenericCrypt{}.DecryptWithVESKEncKeyStr("plain-2").text.view(), "plain-2");

  // Never called and the search now finds the key: the stored text is decrypted, not passed on.
  crypt::testing::Reset();
  SetParam("veskkey", *wrapped_);
  // Pass-through would return the 37 sealed bytes (9 + 16 + 12) here instead of the password.
  const CredResult r =
      GenericCrypt{}.DecryptWithVESKEncKeyStr(SealGCM("secret-pw", *serviceKey_).sealed);
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.text.view(), "secret-pw");
}

TEST_F(CryptZkTest, SecureInfoRewritesOldPathsAndStoresThemBack) {
  auto admin = [] {
    Error err;
    auto c = env_->AdminClient(&err);
    EXPECT_TRUE(err.ok()) << err.text();
    return c;
  }();
  SetParam("dbsecure", "yes");
  SetParam("dbclientca", "/etc/opt/vesk_prefixes/letc_vesk/certs/ca.pem");
  SetParam("dbclientcert", "/x/vesk_prefixes/other/cert.pem");
  SetParam("dbclientkey", "/plain/key.pem");
  // ZooKeeper raises a node's version on each write, even when the data is the same, so the
  // version shows a write that the value can't.
  const auto version = [&](const char* p) {
    return admin->Exists(config::configPath + "/" + p).stat.version;
  };
  // Read after the parameters are set, so only writes made by GetDBSecureInfo count.
  const int32_t certVersion = version("dbclientcert");
  const int32_t keyVersion = version("dbclientkey");

  const DBSecureInfo info = GetDBSecureInfo();
  ASSERT_TRUE(info.err.ok()) << info.err.text();
  EXPECT_EQ(info.secure, "yes");
  EXPECT_EQ(info.clientCA, "/etc/opt/vesk/certs/ca.pem");
  EXPECT_EQ(info.clientCert, "/x/vesk_prefixes/other/cert.pem");
  EXPECT_EQ(info.clientKey, "/plain/key.pem");

  EXPECT_EQ(config::GetConfigParam("dbclientca").value, "/etc/opt/vesk/certs/ca.pem");
  EXPECT_EQ(version("dbclientcert"), certVersion + 1) << "written back although unchanged";
  EXPECT_EQ(version("dbclientkey"), keyVersion) << "no old prefix, not written";

  // Each occurrence is replaced, not just the first. This call also stores its result in
  // "dbclientca", so it has to follow the check of that parameter above.
  EXPECT_EQ(fixPath("/a/vesk_prefixes/letc_vesk/b/vesk_prefixes/letc_vesk/c", "dbclientca"),
            "/a/vesk/b/vesk/c");

  SetParam("dbconnparam", "charset=utf8mb4");
  const ConnParam conn = GetDBConnParam();
  EXPECT_TRUE(conn.err.ok());
  EXPECT_EQ(conn.value, "charset=utf8mb4");
}

}  // namespace
}  // namespace stelvar::crypt

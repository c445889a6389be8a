// Runs the stelvarctl program and reads what it wrote the way the service does.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "src/base/file_read.h"
#include "src/config/config_params.h"
#include "src/config/test_util.h"
#include "src/crypt/gcm.h"
#include "src/crypt/rsa_key.h"
#include "src/crypt/service_key.h"

namespace stelvar {
namespace {

namespace fs = std::filesystem;

// The file's content; empty when it can't be read.
std::string ReadFile(const fs::path& p) { return base::ReadWholeFile(p.string()).data; }

unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The names in the folder `dir`, hidden ones included.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Exit status of the key tool run with `args` (and `input` on standard input, when given); its
// standard error goes to `errFile`.
int Ctl(const std::string& args, const std::string& input = "",
            const std::string& errFile = "/dev/null") {
  std::string cmd = std::string(STELVARCTL) + " " + args + " 2>" + errFile;
  if (!input.empty()) cmd = "printf '%b' '" + input + "' | " + cmd;
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StelvarctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stelvarctl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const char* name) const { return (dir_ / name).string(); }

  crypt::RsaPrivateKey LoadPrivate() const {
    crypt::PrivateKeyResult key = crypt::ReadPrivateFromKeyFiles(dir_.string());
    EXPECT_TRUE(key.err.ok()) << key.err.text();
    return key.key;
  }

  fs::path dir_;
};

TEST_F(StelvarctlTest, MakesWhatTheServiceReads) {
  ASSERT_EQ(Ctl("genrsa --private " + P("eprivatekey.pem") + " --public " + P("public.pem") +
                    " --bits 2048"),
            0);
  EXPECT_TRUE(ReadFile(P("eprivatekey.pem")).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  ASSERT_EQ(Ctl("genkey --out " + P("service.key")), 0);
  const std::string serviceKey = ReadFile(P("service.key"));
  EXPECT_EQ(serviceKey.size(), 32u);

  std::ofstream(P("wrapped.bin")) << "old";
  ::chmod(P("wrapped.bin").c_str(), 0644);
  ASSERT_EQ(Ctl("wrap --public " + P("public.pem") + " --service-key - --force --out " +
                    P("wrapped.bin") + " < " + P("service.key")),
            0);
  const std::string wrapped = ReadFile(P("wrapped.bin"));
  EXPECT_EQ(wrapped.size(), 256u);
  EXPECT_EQ(crypt::OAEPDecrypt(LoadPrivate(), wrapped).plain.view(), serviceKey);

  ASSERT_EQ(
      Ctl("encrypt --service-key " + P("service.key") + " --password - --out " + P("cred.bin"),
              "pw with spaces\\n"),
      0);
  EXPECT_EQ(crypt::DecryptGCM(ReadFile(P("cred.bin")), serviceKey).plain.view(), "pw with spaces");

  for (const char* f :
       {"eprivatekey.pem", "public.pem", "service.key", "wrapped.bin", "cred.bin"}) {
    EXPECT_EQ(Mode(P(f)), 0600u) << f;
  }
}

TEST_F(StelvarctlTest, RefusesBadInvocations) {
  EXPECT_EQ(Ctl(""), 2);
  EXPECT_EQ(Ctl("encrypt --service-key k --password-value hunter2 --out x"), 2);
  EXPECT_EQ(Ctl("encrypt --service-key k --password p"), 2) << "no output";
  EXPECT_EQ(Ctl("encrypt --service-key - --password - --out x"), 1);
  std::ofstream(P("short.key")) << "0123456789";
  EXPECT_EQ(
      Ctl("encrypt --service-key " + P("short.key") + " --password - --out " + P("c"), "pw"),
      1);
  EXPECT_FALSE(fs::exists(P("c")));
  EXPECT_EQ(Ctl("genrsa --private " + P("k") + " --public " + dir_.string() + "/./k"), 2);
  EXPECT_FALSE(fs::exists(P("k")));
}

// Every file a command writes: one that exists is kept without --force and replaced with it, and
// no temporary file stays behind when the command refuses, fails or succeeds.
TEST_F(StelvarctlTest, ReplacesAFileOnlyWithForce) {
  ASSERT_EQ(Ctl("genrsa --private " + P("private.pem") + " --public " + P("public.pem") +
                    " --bits 2048"),
            0);
  ASSERT_EQ(Ctl("genkey --out " + P("service.key")), 0);
  std::ofstream(P("password")) << "pw";
  const fs::path out = dir_ / "out";
  const std::string target = (out / "target").string();
  const std::string other = (out / "other").string();  // genrsa's second file
  const struct {
    const char* name;
    std::string args;
  } cases[] = {
      {"genrsa, private key", "genrsa --bits 2048 --private " + target + " --public " + other},
      {"genrsa, public key", "genrsa --bits 2048 --private " + other + " --public " + target},
      {"genkey", "genkey --out " + target},
      {"wrap", "wrap --public " + P("public.pem") + " --service-key " + P("service.key") +
                   " --out " + target},
      {"encrypt", "encrypt --service-key " + P("service.key") + " --password " + P("password") +
                      " --out " + target},
  };
  const std::set<std::string> onlyTarget = {"target"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directory(out);
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0644);

    EXPECT_EQ(Ctl(c.args, "", P("stderr")), 1);
    EXPECT_EQ(ReadFile(P("stderr")),
              "stelvarctl: " + target + " exists; pass --force to replace it\n");
    // Compared without printing: a wrong content may be a key.
    EXPECT_TRUE(ReadFile(target) == "old");
    EXPECT_EQ(Names(out), onlyTarget);  // genrsa wrote neither file

    // A folder in the file's place: the rename fails after the temporary file was written.
    fs::remove(target);
    fs::create_directory(target);
    EXPECT_EQ(Ctl(c.args + " --force"), 1);
    EXPECT_EQ(Names(out), onlyTarget);
    fs::remove(target);
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0644);

    ASSERT_EQ(Ctl(c.args + " --force"), 0);
    EXPECT_TRUE(ReadFile(target) != "old");
    EXPECT_EQ(Mode(target), 0600u);
    const std::set<std::string> written =
        c.args.starts_with("genrsa") ? std::set<std::string>{"other", "target"} : onlyTarget;
    EXPECT_EQ(Names(out), written);
  }
}

TEST_F(StelvarctlTest, WritesToTheTree) {
  base::Error err;
  auto env = config::testutil::CzkTestEnv::Start(&err);
  ASSERT_TRUE(err.ok()) << "the test ZooKeeper server is needed: " << err.text();
  ASSERT_EQ(Ctl("genrsa --private " + P("eprivatekey.pem") + " --public " + P("public.pem") +
                    " --bits 2048"),
            0);
  ASSERT_EQ(Ctl("genkey --out " + P("service.key") + " --bytes 16"), 0);
  const std::string serviceKey = ReadFile(P("service.key"));
  const std::string uuid = "stelvarctl-" + std::to_string(::getpid());

  for (int round = 0; round < 2; ++round) {  // creates the node, then replaces its data
    SCOPED_TRACE(round);
    ASSERT_EQ(Ctl("wrap --public " + P("public.pem") + " --service-key " + P("service.key") +
                      " --zk-server-key " + uuid),
              0);
    config::ServerKeyConfig node = config::GetServerKeyConfig(uuid);
    ASSERT_TRUE(node.err.ok() && node.found);
    EXPECT_EQ(crypt::OAEPDecrypt(LoadPrivate(), node.data).plain.view(), serviceKey);
  }

  ASSERT_EQ(Ctl("encrypt --service-key " + P("service.key") +
                        " --password - --zk-param "
                        "DB_CRED",
                    "tree-pw"),
            0);
  config::ConfigValue stored = config::GetConfigParam("db_cred");
  ASSERT_TRUE(stored.err.ok());
  EXPECT_EQ(crypt::DecryptGCM(stored.value, serviceKey).plain.view(), "tree-pw");
  EXPECT_TRUE(config::SetConfigParam("db_cred", "").ok());
}

}  // namespace
}  // namespace stelvar

// Runs the stelvarctl program and reads what it wrote the way the service does.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "src/base/file_read.h"
#include "src/config/config_params.h"
#include "src/config/testing/zk_env.h"
#include "src/crypt/gcm.h"
#include "src/crypt/rsa_key.h"
#include "src/crypt/service_key.h"
#include "src/zk/client.h"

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

// Exit status of stelvarctl run with `args` (and `input` on standard input, when given); its
// standard error goes to `errFile`.
int Ctl(const std::string& args, const std::string& input = "",
        const std::string& errFile = "/dev/null") {
  std::string cmd = std::string(STELVARCTL) + " " + args + " >/dev/null 2>" + errFile;
  if (!input.empty()) cmd = "printf '%b' '" + input + "' | " + cmd;
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Outcome {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// The program run with `args` (a shell word list), its two output streams kept apart. Its
// standard input is `in` (a shell redirection, or "" after a `before` that ends in a pipe).
Outcome RunCtl(const std::string& args, const std::string& before = "",
               const std::string& in = "</dev/null") {
  char tmpl[] = "/tmp/stelvarctl-run-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string cmd = before + std::string(STELVARCTL) + " " + args + " " + in + " >" +
                          (dir / "out").string() + " 2>" + (dir / "err").string();
  const int status = std::system(cmd.c_str());
  Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir / "out"),
            ReadFile(dir / "err")};
  fs::remove_all(dir);
  return o;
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

// A tree test: the test ZooKeeper server with the service's settings in the environment. The
// digest password is taken out of the environment by the first tree call of this process, so
// it is put back before every run of the program.
class StelvarctlTreeTest : public StelvarctlTest {
 protected:
  void SetUp() override {
    StelvarctlTest::SetUp();
    base::Error err;
    env_ = config::testing::CzkTestEnv::Start(&err);
    ASSERT_TRUE(err.ok()) << "the test ZooKeeper server is needed: " << err.text();
  }
  void TearDown() override {
    env_.reset();
    StelvarctlTest::TearDown();
  }
  Outcome Tree(const std::string& args) {
    env_->Reset();
    return RunCtl(args);
  }
  // The node's data as the tree holds it; nullopt when the node is absent.
  std::optional<std::string> Node(const std::string& path) {
    base::Error err;
    std::unique_ptr<zk::Client> admin = env_->AdminClient(&err);
    if (err) return std::nullopt;
    zk::GetResult r = admin->Get(path);
    if (r.err) return std::nullopt;
    return r.data.value_or("");
  }
  // A tree with none of the parameter nodes, as before a first installation.
  void EmptyTree() {
    base::Error err;
    std::unique_ptr<zk::Client> admin = env_->AdminClient(&err);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_TRUE(config::testing::DeleteTree(*admin, config::configPath).ok());
    env_->Reset();  // a session opened before would keep nothing it knew
  }

  std::unique_ptr<config::testing::CzkTestEnv> env_;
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
  EXPECT_EQ(Ctl("encrypt --service-key " + P("short.key") + " --password - --out " + P("c"), "pw"),
            1);
  EXPECT_FALSE(fs::exists(P("c")));
  EXPECT_EQ(Ctl("genrsa --private " + P("k") + " --public " + dir_.string() + "/./k"), 2);
  EXPECT_FALSE(fs::exists(P("k")));
}

// Every file a command writes: one that exists is kept without --force and replaced with it, and
// no temporary file stays behind when the command refuses, fails or succeeds.
TEST_F(StelvarctlTest, ReplacesAFileOnlyWithForce) {
  ASSERT_EQ(
      Ctl("genrsa --private " + P("private.pem") + " --public " + P("public.pem") + " --bits 2048"),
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
  auto env = config::testing::CzkTestEnv::Start(&err);
  ASSERT_TRUE(err.ok()) << "the test ZooKeeper server is needed: " << err.text();
  ASSERT_EQ(Ctl("genrsa --private " + P("eprivatekey.pem") + " --public " + P("public.pem") +
                " --bits 2048"),
            0);
  ASSERT_EQ(Ctl("genkey --out " + P("service.key") + " --bytes 16"), 0);
  const std::string serviceKey = ReadFile(P("service.key"));
  const std::string uuid = "stelvarctl-" + std::to_string(::getpid());

  for (int round = 0; round < 2; ++round) {  // creates the node, then replaces its data
    SCOPED_TRACE(round);
    env->Reset();  // the password the reads below took from the environment
    ASSERT_EQ(Ctl("wrap --public " + P("public.pem") + " --service-key " + P("service.key") +
                  " --zk-server-key " + uuid),
              0);
    config::ServerKeyConfig node = config::GetServerKeyConfig(uuid);
    ASSERT_TRUE(node.err.ok() && node.found);
    EXPECT_EQ(crypt::OAEPDecrypt(LoadPrivate(), node.data).plain.view(), serviceKey);
  }

  env->Reset();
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

TEST_F(StelvarctlTest, AnswersHelpVersionAndUsageErrors) {
  const struct {
    const char* args;
    int status;
    const char* out;  // a part of standard output ("" when it must be empty)
    const char* err;  // a part of standard error ("" when it must be empty)
  } cases[] = {
      {"--version", 0, "stelvarctl " STELVAR_VERSION "\n", ""},
      {"--help", 0, "stelvarctl init FILE", ""},
      {"genrsa --help", 0, "usage: stelvarctl genrsa", ""},
      {"encrypt --password x --help", 0, "usage: stelvarctl encrypt", ""},
      {"check --help", 0, "runuser -u stelvar -- stelvarctl check", ""},
      {"position --help", 0, "usage: stelvarctl position", ""},
      {"", 2, "", "no command given\nusage:\n"},
      {"frobnicate", 2, "", "unknown command frobnicate"},
      {"get", 2, "", "usage: stelvarctl get NAME"},
      {"get nosuch", 2, "", "unknown parameter \"nosuch\""},
      {"set dburi", 2, "", "wrong number of arguments"},
      {"set db_cred x", 2, "", "db_cred holds a secret: write it with stelvarctl encrypt"},
      {"set VESKKEY x", 2, "", "veskkey holds a secret: write it with stelvarctl wrap"},
      {"set rsa x", 2, "", "rsa holds a secret"},
      {"list extra", 2, "", "usage: stelvarctl list"},
      {"init", 2, "", "usage: stelvarctl init FILE"},
      {"check --force", 2, "", "unknown, repeated or incomplete option --force"},
      {"position skip", 2, "", "expected \"set OFFSET\" or \"reset\""},
      {"position set", 2, "", "expected \"set OFFSET\" or \"reset\""},
      {"position set -1", 2, "", "OFFSET must be a record offset"},
      {"position set 12x", 2, "", "OFFSET must be a record offset"},
      {"position reset 3", 2, "", "expected \"set OFFSET\" or \"reset\""},
      {"position --force --force", 2, "", "unknown, repeated or incomplete option --force"},
      {"position --partition -1", 2, "", "--partition must be a partition number"},
      {"position --partition x set 3", 2, "", "--partition must be a partition number"},
      {"position --partition 2x reset", 2, "", "--partition must be a partition number"},
      {"position --partition 4294967296", 2, "", "--partition must be a partition number"},
      {"position --partition 2 set -1", 2, "", "OFFSET must be a record offset"},
      {"position --partition", 2, "", "unknown, repeated or incomplete option --partition"},
      {"position --partition 1 --partition 2", 2, "",
       "unknown, repeated or incomplete option --partition"},
      {"genkey", 2, "", "--out is required\nusage: stelvarctl genkey"},
      // wrap and encrypt write binary ciphertext: never into a plain parameter.
      {"encrypt --service-key k --password p --zk-param loglevel", 2, "",
       "stelvarctl: --zk-param: loglevel is a plain parameter; encrypt writes only a secret one "
       "(veskkey, db_cred, rsa), plain ones are written by stelvarctl set\nusage: "},
      {"wrap --public p --service-key k --zk-param DBURI", 2, "",
       "--zk-param: dburi is a plain parameter; wrap writes only a secret one"},
      {"wrap --public p --service-key k --zk-param nosuch", 2, "",
       "--zk-param: unknown parameter \"nosuch\" (stelvarctl list shows them all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = RunCtl(c.args);
    EXPECT_EQ(o.status, c.status);
    if (*c.out) {
      EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    } else {
      EXPECT_EQ(o.out, "");
    }
    if (*c.err) {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    } else {
      EXPECT_EQ(o.err, "");
    }
  }
}

// An answer that cannot reach standard output is a failure with a message, not a silent 0.
TEST_F(StelvarctlTest, FailsWhenItsAnswerCannotBeWritten) {
  for (const char* args : {"--version", "--help", "genkey --help"}) {
    SCOPED_TRACE(args);
    const int status = std::system(
        (std::string(STELVARCTL) + " " + args + " </dev/null >/dev/full 2>" + P("err")).c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(ReadFile(P("err")),
              "stelvarctl: write to standard output: No space left on device\n");
  }
}

// set and reset refuse while something listens where STELVAR_LIVENESS_ADDR says the service
// on this host answers, in each form of the address; the tree and the database are not reached
// first.
TEST_F(StelvarctlTest, PositionRefusesWhileTheLivenessAddressAnswers) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const struct {
    std::string address;
    const char* args;
    std::string err;
  } cases[] = {
      {"127.0.0.1:" + port, "position --partition 2 set 5",
       "the service answers on 127.0.0.1 port " + port + " of this host"},
      {":" + port, "position reset", "the service answers on port " + port + " of this host"},
      {"localhost:" + port, "position --partition 1 reset",
       "the service answers on localhost port " + port + " of this host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ::setenv("STELVAR_LIVENESS_ADDR", c.address.c_str(), 1);
    const Outcome o = RunCtl(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.err + ": stop it first, or pass --force"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
  ::unsetenv("STELVAR_LIVENESS_ADDR");
  ::close(listener);
}

// Each key command says on standard output what it wrote, and nothing else.
TEST_F(StelvarctlTest, ConfirmsWhatItWrote) {
  std::ofstream(P("password")) << "pw";
  const struct {
    std::string args;
    std::string out;
  } cases[] = {
      {"genrsa --bits 2048 --private " + P("private.pem") + " --public " + P("public.pem"),
       "wrote the public key to " + P("public.pem") + " and the private key to " +
           P("private.pem") + "\n"},
      {"genkey --bytes 24 --out " + P("service.key"),
       "wrote a 24-byte service key to " + P("service.key") + "\n"},
      {"wrap --public " + P("public.pem") + " --service-key " + P("service.key") + " --out " +
           P("wrapped"),
       "wrote the wrapped service key to " + P("wrapped") + "\n"},
      {"encrypt --service-key " + P("service.key") + " --password " + P("password") + " --out " +
           P("cred"),
       "wrote the encrypted password to " + P("cred") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = RunCtl(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

// Input files are read up to their bound and no further: a larger one is refused with its bound,
// a file by its size before any read, a device or a pipe after one byte over it, and nothing is
// written.
TEST_F(StelvarctlTest, RefusesInputsOverTheirBound) {
  ASSERT_EQ(Ctl("genkey --out " + P("service.key")), 0);
  ASSERT_EQ(
      Ctl("genrsa --bits 2048 --private " + P("private.pem") + " --public " + P("public.pem")), 0);
  std::ofstream(P("password")) << "pw";
  std::ofstream(P("largest")) << std::string(65536, 'p');
  for (const auto& [name, size] : {std::pair{"huge", 100'000'000}, {"one-over", 65537}}) {
    std::ofstream(P(name)).close();
    fs::resize_file(P(name), size);  // sparse: nothing is written to the disk
  }
  const std::string key = " --service-key " + P("service.key");
  const std::string out = " --out " + P("out");
  const std::string keyFile =
      " is larger than 65536 bytes, more than a key or password file holds\n";
  const struct {
    const char* name;
    std::string args;
    std::string before, in;  // how standard input is given (RunCtl)
    int status;
    std::string err;
  } cases[] = {
      {"service key, 100 MB",
       "encrypt --service-key " + P("huge") + " --password " + P("password") + out, "",
       "</dev/null", 1, "stelvarctl: " + P("huge") + keyFile},
      {"password, one byte over", "encrypt" + key + " --password " + P("one-over") + out, "",
       "</dev/null", 1, "stelvarctl: " + P("one-over") + keyFile},
      {"password, the largest", "encrypt" + key + " --password " + P("largest") + out, "",
       "</dev/null", 0, ""},
      {"a device without end", "encrypt --service-key /dev/zero --password " + P("password") + out,
       "", "</dev/null", 1, "stelvarctl: /dev/zero" + keyFile},
      {"public key, 100 MB", "wrap --public " + P("huge") + key + out, "", "</dev/null", 1,
       "stelvarctl: " + P("huge") + keyFile},
      {"standard input, a 100 MB file", "encrypt" + key + " --password -" + out, "",
       "<" + P("huge"), 1, "stelvarctl: standard input" + keyFile},
      {"standard input, a 100 MB pipe", "encrypt" + key + " --password -" + out,
       "head -c 100000000 /dev/zero | ", "", 1, "stelvarctl: standard input" + keyFile},
      {"parameter file, 100 MB", "init " + P("huge"), "", "</dev/null", 1,
       "stelvarctl: " + P("huge") +
           " is larger than 2097152 bytes, more than a parameter file holds\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(P("out"));
    const Outcome o = RunCtl(c.args, c.before, c.in);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(fs::exists(P("out")), c.status == 0);
  }
}

// A folder link on the way to an output file is followed only when root or the user running the
// command owns it; anyone else's is refused before anything is generated or read, and no file
// appears. A link in the output file's own place is replaced, never written through.
TEST_F(StelvarctlTest, FollowsOnlyFolderLinksOfRootOrTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  ASSERT_EQ(Ctl("genkey --out " + P("service.key")), 0);
  ASSERT_EQ(
      Ctl("genrsa --bits 2048 --private " + P("private.pem") + " --public " + P("public.pem")), 0);
  std::ofstream(P("password")) << "pw";
  const fs::path real = dir_ / "real";
  fs::create_directory(real);
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink("real", dir_ / "own");  // the user's (root's) own link
  fs::create_directory_symlink(real, dir_ / "planted");
  ASSERT_EQ(::lchown(P("planted").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink("../planted", dir_ / "sub" / "via");  // root's link to it

  const std::vector<std::string> commands = {
      "genkey --out ",
      "genrsa --bits 2048 --public " + P("new-public.pem") + " --private ",
      "wrap --public " + P("public.pem") + " --service-key " + P("service.key") + " --out ",
      "encrypt --service-key " + P("service.key") + " --password " + P("password") + " --out ",
  };
  const std::string refusal =
      " is a symbolic link owned by user 65534; only links owned by root or by the user running "
      "stelvarctl are followed to a file it writes\n";
  const struct {
    std::string target;
    std::string err;  // "" when the file is written (into real/)
  } cases[] = {
      {P("planted") + "/key",
       "stelvarctl: cannot write " + P("planted") + "/key: " + P("planted") + refusal},
      {P("sub") + "/via/key",
       "stelvarctl: cannot write " + P("sub") + "/via/key: " + P("sub") + "/../planted" + refusal},
      {P("planted") + "/../real/key",
       "stelvarctl: cannot write " + P("planted") + "/../real/key: " + P("planted") + refusal},
      {P("own") + "/key", ""},
      {P("own") + "/../own/./key", ""},
  };
  for (const std::string& command : commands) {
    for (const auto& c : cases) {
      SCOPED_TRACE(command + c.target);
      fs::remove_all(real);
      fs::create_directory(real);
      fs::remove(P("new-public.pem"));
      const Outcome o = RunCtl(command + c.target);
      if (c.err.empty()) {
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(Names(real), std::set<std::string>{"key"});
        EXPECT_EQ(Mode(real / "key"), 0600u);
      } else {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_TRUE(Names(real).empty());
        EXPECT_FALSE(fs::exists(P("new-public.pem")));
      }
    }
  }

  // The output file a link to another file: kept without --force, replaced (the link itself,
  // not the file it names) with it.
  std::ofstream(P("victim")) << "keep";
  fs::create_symlink(P("victim"), real / "link");
  EXPECT_EQ(Ctl("genkey --out " + (real / "link").string()), 1);
  ASSERT_EQ(Ctl("genkey --force --out " + (real / "link").string()), 0);
  EXPECT_EQ(ReadFile(P("victim")), "keep");
  EXPECT_FALSE(fs::is_symlink(real / "link"));
  EXPECT_EQ(ReadFile(real / "link").size(), 32u);
}

// Names and values from the command line come back in messages with their control bytes
// escaped and, when long, shortened: a terminal shows no surprise and a 100 KB word gives a
// short message.
TEST_F(StelvarctlTest, EchoesHostileWordsEscapedAndShort) {
  const std::string esc = "\"$(printf '\\033]0;owned\\007\\033[2J')\"";  // a shell word
  const std::string longWord(100'000, 'w');
  const std::string shortened = std::string(64, 'w') + "…(100000 bytes)";
  const struct {
    std::string args;
    std::string err;  // a part of standard error
  } cases[] = {
      {esc, "unknown command \\x1b]0;owned\\x07\\x1b[2J\n"},
      {longWord, "unknown command " + shortened + "\n"},
      {"get " + esc, "unknown parameter \"\\x1b]0;owned\\x07\\x1b[2J\""},
      {"set " + longWord + " x", "unknown parameter \"" + shortened + "\""},
      {"genkey --" + longWord + " x",
       "unknown, repeated or incomplete option --" + std::string(62, 'w') + "…(100002 bytes)\n"},
      {"position set " + esc, "not \"\\x1b]0;owned\\x07\\x1b[2J\""},
      {"position --partition " + longWord, "not \"" + shortened + "\""},
      {"wrap --public p --service-key k --zk-param " + esc,
       "--zk-param: unknown parameter \"\\x1b]0;owned\\x07\\x1b[2J\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 80));
    const Outcome o = RunCtl(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
    EXPECT_LT(o.err.size(), 2000u);
  }
}

TEST_F(StelvarctlTreeTest, GetsSetsAndListsParametersWithSecretsMasked) {
  Outcome o = Tree("set dburi db.example:3306");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "set dburi to \"db.example:3306\"\n");
  EXPECT_EQ(Node(config::configPath + "/dburi"), "db.example:3306");
  o = Tree("get DBURI");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "db.example:3306\n");

  ASSERT_EQ(Ctl("genkey --out " + P("service.key")), 0);
  std::ofstream(P("password")) << "list-pw";
  env_->Reset();
  ASSERT_EQ(Ctl("encrypt --service-key " + P("service.key") + " --password " + P("password") +
                " --zk-param db_cred"),
            0);
  const std::optional<std::string> sealed = Node(config::configPath + "/db_cred");
  ASSERT_TRUE(sealed && !sealed->empty());
  // Neither the bytes nor the length of a secret: the length tells a password's.
  const std::string masked = "(set, hidden)";

  o = Tree("get db_cred");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, masked + "\n");

  o = Tree("list");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\ndburi = db.example:3306\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\ndb_cred = " + masked + "\n"), std::string::npos) << o.out;
  // Compared without printing: the value is a credential.
  EXPECT_TRUE(o.out.find(*sealed) == std::string::npos);
  std::size_t lines = 0;
  for (const config::ConfigParam& p : config::configParams) {
    lines += o.out.find(std::string(p.name) + " = ") != std::string::npos;
  }
  EXPECT_EQ(lines, config::configParams.size()) << o.out;
  EXPECT_TRUE(config::SetConfigParam("db_cred", "").ok());
}

// The largest value stelvarctl writes to a node is stored whole (one byte more is refused before
// it is sent: InitRefusesABadFileBeforeWriting). Values read back from the tree are shown with
// their control bytes escaped; list also shortens a long one, get prints it whole.
TEST_F(StelvarctlTreeTest, StoresTheLargestValueAndShowsValuesEscaped) {
  EmptyTree();
  const std::string largest(1'000'000, 'c');
  std::ofstream(P("params")) << "dbconnparam = " << largest << "\ndburi = db:3306\n";
  Outcome o = Tree("init " + P("params"));
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 1000);
  EXPECT_TRUE(Node(config::configPath + "/dbconnparam") == largest);

  base::Error err;
  std::unique_ptr<zk::Client> admin = env_->AdminClient(&err);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(
      admin->Set(config::configPath + "/dburi", "\x1b]0;owned\x07\x1b[2Jdb\n:1", -1).err.ok());

  o = Tree("list");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\ndburi = \\x1b]0;owned\\x07\\x1b[2Jdb\\n:1\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\ndbconnparam = " + largest.substr(0, 64) + "…(1000000 bytes)\n"),
            std::string::npos)
      << o.out;
  EXPECT_LT(o.out.size(), 4000u);
  o = Tree("get dburi");
  EXPECT_EQ(o.out, "\\x1b]0;owned\\x07\\x1b[2Jdb\\n:1\n");
  o = Tree("get dbconnparam");
  EXPECT_TRUE(o.out == largest + "\n");
}

TEST_F(StelvarctlTreeTest, InitSetsUpANewTreeOnceUnlessForced) {
  EmptyTree();
  std::ofstream(P("params")) << "# the database\n"
                                "dburi = db.example:3306\n"
                                "DBUser=reporter\n"
                                "\n"
                                "kafkauri = k1:9093, k2:9093\n";
  Outcome o = Tree("init " + P("params"));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(
      o.out.starts_with("set up the configuration tree under /corvalent/vesk/config with "
                        "3 values from " +
                        P("params")))
      << o.out;
  EXPECT_EQ(Node(config::configPath + "/dburi"), "db.example:3306");
  EXPECT_EQ(Node(config::configPath + "/dbuser"), "reporter");
  EXPECT_EQ(Node(config::configPath + "/kafkauri"), "k1:9093, k2:9093");
  // Every other parameter the service reads is there with its default, and the key nodes'
  // parent is ready for wrap --zk-server-key.
  EXPECT_EQ(Node(config::configPath + "/kafkasecuremode"), "yes");
  EXPECT_EQ(Node(config::configPath + "/db_cred"), "");
  EXPECT_TRUE(Node(config::serverKeyPath).has_value());

  std::ofstream(P("params")) << "dburi = other:3306\n";
  o = Tree("init " + P("params"));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("the configuration tree is already set up"), std::string::npos) << o.err;
  EXPECT_EQ(Node(config::configPath + "/dburi"), "db.example:3306");

  o = Tree("init --force " + P("params"));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Node(config::configPath + "/dburi"), "other:3306");
  EXPECT_EQ(Node(config::configPath + "/dbuser"), "reporter");
}

// A file with a fault is refused whole: nothing of it reaches the tree.
TEST_F(StelvarctlTreeTest, InitRefusesABadFileBeforeWriting) {
  const std::string longName(1'000'000, 'n');
  const struct {
    const char* name;
    std::string text;
    std::string err;  // the whole message after the file's name
  } cases[] = {
      {"unknown", "dburi = a\ndbhost = b\n",
       ":2: unknown parameter \"dbhost\" (stelvarctl list shows them all)\n"},
      {"secret db_cred", "dburi = a\ndb_cred = c2VjcmV0\n",
       ":2: db_cred holds a secret and is written by stelvarctl wrap or encrypt, not from a "
       "file\n"},
      {"secret veskkey", "veskkey = x\n",
       ":1: veskkey holds a secret and is written by stelvarctl wrap or encrypt, not from a "
       "file\n"},
      {"twice", "dburi = a\nDBURI = b\n", ":2: dburi is given twice\n"},
      {"no =", "dburi a\n", ":1: expected \"name = value\"\n"},
      // Over a node's size the server would drop the connection mid-write: refused first.
      {"value over a node's size", "dburi = a\ndbuser = " + std::string(1'500'000, 'v') + "\n",
       ":2: the value of dbuser is 1500000 bytes; a configuration node holds at most 1000000\n"},
      {"control bytes in a name", "\x1b]0;owned\x07\x1b[2J = a\n",
       ":1: unknown parameter \"\\x1b]0;owned\\x07\\x1b[2J\" (stelvarctl list shows them all)\n"},
      {"a long name", longName + " = a\n",
       ":1: unknown parameter \"" + longName.substr(0, 64) +
           "…(1000000 bytes)\" (stelvarctl list shows them all)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyTree();
    std::ofstream(P("params")) << c.text;
    const Outcome o = Tree("init " + P("params"));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "stelvarctl: " + P("params") + c.err);
    EXPECT_FALSE(Node(config::configPath + "/dburi").has_value());
  }
  const Outcome o = Tree("init " + P("missing"));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cannot read " + P("missing")), std::string::npos) << o.err;
}

}  // namespace
}  // namespace stelvar

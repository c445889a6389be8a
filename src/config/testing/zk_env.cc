/*
 * Prepares a process to use the test ZooKeeper server and cleans up afterwards. Start checks the
 * settings, copies the certificates into a temporary directory, makes that the working directory,
 * and installs guards for the retry pause and the ZK variables. Reset then puts the variables back
 * to their starting values and drops the session, so a test can call it after changing them.
 * AdminClient and DeleteTree work on the server directly, beside the process's own session.
 */
#include "src/config/testing/zk_env.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "src/config/czk.h"
#include "src/ssl/testing/tls.h"

namespace stelvar::config::testing {

namespace {
// Unset and empty read alike, so Start counts both as missing.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

// Returns null with *err set on failure. The partly built object is then destroyed, and its
// destructor removes whatever directory was already made.
std::unique_ptr<CzkTestEnv> CzkTestEnv::Start(Error* err) {
  std::unique_ptr<CzkTestEnv> e(new CzkTestEnv());
  e->tls_ = env("STELVAR_TEST_ZK_TLS");
  e->plain_ = env("STELVAR_TEST_ZK_PLAIN");
  e->password_ = env("STELVAR_TEST_ZK_DIGEST_PASSWORD");
  std::string missing;
  for (const char* name : {"STELVAR_TEST_ZK_TLS", "STELVAR_TEST_ZK_PLAIN",
                           "STELVAR_TEST_ZK_DIGEST_PASSWORD", "STELVAR_TEST_CERTS"}) {
    // Gathers the names instead of stopping at the first, so one message lists everything to set.
    if (env(name).empty()) missing += fmt::format(" {}", name);
  }
  if (!missing.empty()) {
    *err = base::Text(
        fmt::format("test ZooKeeper server not configured, missing:{} (run scripts/test, or "
                    "scripts/services/zookeeper start DIR and source its output)",
                    missing));
    return nullptr;
  }

  char tmpl[] = "/tmp/czk-test.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *err = base::FromErrno(errno, "mkdtemp");
    return nullptr;
  }
  e->dir_ = tmpl;
  const std::pair<const char*, const char*> files[] = {
      {"ca.pem", "certs/rootCAs/SSCert.pem"},
      {"client.pem", "certs/servercert.pem"},
      {"client.key", "certs/serverkey.pem"},
  };
  for (const auto& [from, to] : files) {
    auto content = ssl::testing::ReadTestFile(ssl::testing::CertPath(from));
    if (content.err) {
      *err = content.err;
      return nullptr;
    }
    if (Error w = ssl::testing::WriteTestFile(e->dir_ + "/" + to, content.data)) {
      *err = w;
      return nullptr;
    }
  }
  e->workdir_.emplace(e->dir_);
  if (!e->workdir_->ok()) {
    *err = base::FromErrno(e->workdir_->error(), "chdir");
    return nullptr;
  }
  // Shortens the 3 s pause between connect attempts, so tests that lose the server don't wait
  // long.
  e->pause_.emplace(std::chrono::milliseconds(10));
  e->uri_.emplace("ZK_URI", e->tls_);
  e->password_env_.emplace("ZK_DIGEST_PASSWORD", e->password_);
  e->user_env_.emplace("ZK_DIGEST_USER", std::nullopt);
  e->password_file_env_.emplace("ZK_DIGEST_PASSWORD_FILE", std::nullopt);
  e->Reset();
  return e;
}

// Leaves the directory before deleting it. Deletion errors go into ec and are dropped, as a
// destructor must not throw.
CzkTestEnv::~CzkTestEnv() {
  workdir_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void CzkTestEnv::Reset() {
  uri_->Set(tls_);
  password_env_->Set(password_);
  user_env_->Set(std::nullopt);
  password_file_env_->Set(std::nullopt);
  // The variables are set first, then the remembered password and session are dropped, so the next
  // operation starts from the restored values.
  testing::ForgetDigestPassword();
  testing::ResetSession();
}

std::unique_ptr<zk::Client> CzkTestEnv::AdminClient(Error* err, bool anonymous) const {
  zk::Options o;
  o.servers = {plain_};
  o.dialer = std::make_shared<zk::TcpDialer>();
  zk::ConnectResult r = zk::Client::Connect(std::move(o));
  if (r.err) {
    *err = r.err;
    return nullptr;
  }
  if (!anonymous) {
    // The assignment is the condition: *err takes the result of AddAuth, and an error ends the
    // call.
    if ((*err = r.client->AddAuth("digest", std::string(kDefaultDigestUser) + ":" + password_))) {
      return nullptr;
    }
  }
  return std::move(r.client);
}

// Deletes children before their parent, because ZooKeeper refuses to delete a node that has any. A
// node that is already gone counts as deleted, so repeating the call is harmless.
Error DeleteTree(zk::Client& conn, const std::string& path) {
  zk::ChildrenResult ch = conn.Children(path);
  if (zk::ErrorCode(ch.err) == zk::kNoNode) return {};
  if (ch.err) return ch.err;
  for (const std::string& child : ch.children) {
    if (Error e = DeleteTree(conn, path + "/" + child)) return e;
  }
  // Version -1 matches any version of the node.
  Error e = conn.Delete(path, -1);
  return zk::ErrorCode(e) == zk::kNoNode ? Error() : e;
}

}  // namespace stelvar::config::testing

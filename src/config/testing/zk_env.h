#pragma once

// Helpers for tests that run the configuration tree against the test ZooKeeper server
// (scripts/services/zookeeper). Test code only (library config_testing).

#include <memory>
#include <optional>
#include <string>

#include "src/base/error.h"
#include "src/base/testing/scoped_env.h"
#include "src/config/czk.h"
#include "src/config/testing/czk_session.h"
#include "src/zk/client.h"

namespace stelvar::config::testing {

// A czk environment for a test program. Start():
//   - reads STELVAR_TEST_ZK_TLS, STELVAR_TEST_ZK_PLAIN, STELVAR_TEST_ZK_DIGEST_PASSWORD and the
//     test certificates ($STELVAR_TEST_CERTS); a missing variable is an error naming it;
//   - makes a temporary working directory holding the client's files under their relative
//     names: certs/rootCAs/SSCert.pem (the run's CA), certs/servercert.pem and
//     certs/serverkey.pem (the run's client certificate and key);
//   - sets ZK_URI to the TLS address and ZK_DIGEST_PASSWORD to the server's digest password,
//     and unsets ZK_DIGEST_USER and ZK_DIGEST_PASSWORD_FILE;
//   - closes and forgets any open czk session, and shortens czk's pause between connect
//     attempts to 10 ms.
// The destructor puts back the working directory, the four variables and the pause.
// Not thread-safe (environment, working directory).
class CzkTestEnv {
 public:
  static std::unique_ptr<CzkTestEnv> Start(Error* err);
  ~CzkTestEnv();
  CzkTestEnv(const CzkTestEnv&) = delete;
  CzkTestEnv& operator=(const CzkTestEnv&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& tlsAddress() const { return tls_; }
  const std::string& plainAddress() const { return plain_; }
  const std::string& digestPassword() const { return password_; }

  // A client on the plain port, authenticated with the digest credentials unless `anonymous`,
  // for preparing and checking nodes behind czk's back.
  std::unique_ptr<zk::Client> AdminClient(Error* err, bool anonymous = false) const;

  // Sets ZK_URI, ZK_DIGEST_PASSWORD and the other variables back to the values of Start, makes
  // czk forget the password it took from the environment and closes any open czk session.
  void Reset();

 private:
  CzkTestEnv() = default;

  std::string dir_, tls_, plain_, password_;
  // Restored in reverse order: the directory is left before it is removed.
  std::optional<base::testing::ScopedEnv> uri_, password_env_, user_env_, password_file_env_;
  std::optional<testing::ScopedRetryPause> pause_;
  std::optional<base::testing::ScopedWorkingDir> workdir_;
};

// Deletes `path` and everything below it; an absent node is no error.
Error DeleteTree(zk::Client& conn, const std::string& path);

}  // namespace stelvar::config::testing

/*
 * Copies a client's session password or credential list under its lock, so tests read them while
 * it runs.
 */
#include "src/zk/testing/client_access.h"

namespace stelvar::zk::testing {

std::string ClientAccess::SessionPasswd(Client& client) {
  base::MutexLock lock(client.mu_);
  return client.passwdCopy_;
}

std::vector<std::shared_ptr<const Credential>> ClientAccess::Credentials(Client& client) {
  base::MutexLock lock(client.mu_);
  return client.auths_;
}

}  // namespace stelvar::zk::testing

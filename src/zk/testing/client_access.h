#pragma once

// Test helper: what a client holds, read from outside. Not for the service.

#include <memory>
#include <string>
#include <vector>

#include "src/zk/client.h"

namespace stelvar::zk::testing {

struct ClientAccess {
  // The current session's password, so that a test can take the session over from another
  // connection and end it (which is how a session is made to expire on demand). A secret: never
  // print it.
  static std::string SessionPasswd(Client& client);
  // The credentials kept for presenting again, so that a test can see where they live.
  static std::vector<std::shared_ptr<const Credential>> Credentials(Client& client);
};

}  // namespace stelvar::zk::testing

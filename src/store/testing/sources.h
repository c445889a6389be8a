#pragma once

// Test helper: store sources bound to fixed values instead of the tree and the crypt module.

#include <string>

#include "src/store/db.h"

namespace stelvar::store::testing {

// Sources of a plain (no TLS) MySQL server at `address` with the given login; TLS 1.2 to 1.3.
Sources PlainSources(std::string address, std::string user, std::string password);

}  // namespace stelvar::store::testing

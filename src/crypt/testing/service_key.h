#pragma once

// Test seams of the service key (service_key.h). The key and the state around it are the
// process's by design, so these reach that one state. Defined beside it, in service_key.cc. Not
// for the service.

#include <string>

namespace stelvar::crypt::testing {

// Back to the state of a fresh process (no key, not called, pass-through on, no cached private
// key).
void Reset();
// Replaces the two certificate directories that finalPath tries.
void SetCertDirs(std::string primary, std::string fallback);

}  // namespace stelvar::crypt::testing

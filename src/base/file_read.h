#pragma once

#include <string>

#include "src/base/error.h"

// Whole-file reads for the service's certificate, key and settings files, and for the other
// modules that read key material from disk.
namespace stelvar::ssl {

struct FileContent {
  std::string data;
  Error err;
};

// Reads the whole file. Errors name the step and the path, e.g.
// "open certs/serverkey.pem: no such file or directory" (a platform error of library "errno"
// carrying the errno value). With `secret`, every buffer the content passed through is wiped
// before it is released, and on failure nothing of the content is returned.
FileContent readWholeFile(const std::string& path, bool secret = false);

namespace internal {

// Overwrites the string's bytes (its whole capacity) and empties it.
void wipe(std::string& s);

}  // namespace internal
}  // namespace stelvar::ssl

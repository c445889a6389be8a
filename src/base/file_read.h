#pragma once

#include <string>

#include "src/base/error.h"

// Whole-file reads for the service's certificate, key and settings files, and for the other
// modules that read key material from disk.
namespace stelvar::base {

// The step of a read that failed.
enum class FileStep { kNone, kOpen, kRead };

struct [[nodiscard]] FileContent {
  std::string data;  // empty on failure
  Error err;
  FileStep failedAt = FileStep::kNone;
};

// Reads the whole file. Errors name the step and the path, e.g.
// "open certs/serverkey.pem: no such file or directory" (a platform error of library "errno"
// carrying the errno value; a directory opens, and its read fails). With `secret`, every buffer
// the content passed through is wiped (base::Wipe) before it is released; the caller wipes the
// returned content.
FileContent ReadWholeFile(const std::string& path, bool secret = false);

}  // namespace stelvar::base

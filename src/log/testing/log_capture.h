#pragma once

// Test helper: captures the log at a chosen level (debug unless told), without the configuration
// tree, for the lifetime of the object. One at a time: it replaces the process-wide output and
// level source, and puts back the previous source and a fresh logger when it goes.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/log/log.h"
#include "src/log/testing/level_source.h"

namespace stelvar::log::testing {

class LogCapture {
 public:
  // Logging starts now (ClogInit) at `level`.
  explicit LogCapture(std::string level = "debug");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The number of lines holding `part`.
  int Count(std::string_view part);
  // Whether the lines, joined in order, hold `part`.
  bool Contains(std::string_view part);
  std::vector<std::string> Lines();
  // Every line, in order, as one text.
  std::string All();
  void Clear();

 private:
  ScopedLevelSource source_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace stelvar::log::testing

#pragma once

// Test helper: captures the log at debug level, without the configuration tree, for the
// lifetime of the object. One at a time: it replaces the process-wide output and level source,
// and puts back the defaults when it goes.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace stelvar::log::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The number of lines holding `part`.
  int Count(std::string_view part);
  std::vector<std::string> Lines();
  // Every line, in order, as one text.
  std::string All();
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace stelvar::log::testing

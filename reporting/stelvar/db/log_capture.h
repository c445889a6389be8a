#pragma once

// Test helper: captures the log at debug level, without the configuration tree, for the
// lifetime of the object.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/clog/clog.h"
#include "shared/czk/level_channel.h"

namespace stelvar::db::testing {

class LogCapture {
 public:
  LogCapture() {
    clog::testing::Reset();
    clog::testing::SetLevelSource([] {
      return clog::LevelReading{"debug", std::make_shared<czk::LevelChannel>(), {}};
    });
    clog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return Error();
    });
  }
  ~LogCapture() {
    clog::SetOutput({});
    clog::testing::SetLevelSource({});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The number of lines holding `part`.
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace stelvar::db::testing

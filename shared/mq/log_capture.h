/*
 * Replaces the process-wide clog output with a callback that stores each line, so that a test can
 * count or join what was logged. A mutex shared by the callback and both readers lets other
 * threads log while the test looks.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/clog/clog.h"
#include "shared/czk/level_channel.h"

namespace stelvar::mq::testing {

// Captures the log at debug level, without the configuration tree, for the test's lifetime.
class LogCapture {
 public:
  LogCapture() {
    clog::testing::Reset();
    clog::testing::SetLevelSource([] {
      return clog::LevelReading{"debug", std::make_shared<czk::LevelChannel>(), {}};
    });
    // The callback keeps `this`, so the object must outlive it; the destructor therefore installs
    // an empty output first.
    clog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return ctserr::Error();
    });
  }
  ~LogCapture() {
    clog::SetOutput({});
    clog::testing::SetLevelSource({});
  }
  // Lines holding `part`.
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    // Each comparison adds 0 or 1, so a line holding `part` twice counts once.
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace stelvar::mq::testing

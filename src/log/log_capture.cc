/*
 * Routes the process-wide logger into a vector guarded by mu_, at level "debug", with a channel
 * that no test can reach to change it.
 */
#include "src/log/log_capture.h"

#include <memory>

#include "src/log/log.h"
#include "src/log/level_channel.h"

namespace stelvar::log::testing {

LogCapture::LogCapture() {
  Reset();
  SetLevelSource([] { return LevelReading{"debug", std::make_shared<LevelChannel>(), {}}; });
  SetOutput([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return base::Error();
  });
}

LogCapture::~LogCapture() {
  // The output lambda holds `this`, so it is taken out before mu_ and lines_ are destroyed; a line
  // logged later then goes elsewhere.
  SetOutput({});
  SetLevelSource({});
}

int LogCapture::Count(std::string_view part) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) n += l.find(part) != std::string::npos;
  return n;
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::All() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace stelvar::log::testing

/*
 * Keeps log output in memory for tests. Construction resets the logger, fixes the level at debug
 * and installs a lambda that appends to lines_; mu_ guards that list for writing and reading
 * alike.
 */
#include "shared/clog/log_capture.h"

#include <memory>

#include "shared/clog/clog.h"
#include "shared/czk/level_channel.h"

namespace stelvar::clog::testing {

LogCapture::LogCapture() {
  Reset();
  SetLevelSource([] { return LevelReading{"debug", std::make_shared<czk::LevelChannel>(), {}}; });
  SetOutput([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return ctserr::Error();
  });
}

LogCapture::~LogCapture() {
  // Replaces the installed lambda, which points at this object's members.
  SetOutput({});
  SetLevelSource({});
}

int LogCapture::Count(std::string_view part) {
  std::lock_guard lock(mu_);
  int n = 0;
  // A line counts once even if part occurs in it twice.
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

}  // namespace stelvar::clog::testing

/*
 * Feeds the process-wide logger one fixed level and keeps its lines in memory: source_ is
 * installed first, then the output, and ClogInit comes last, so that lines logged during start-up
 * are captured too.
 */
#include "src/log/testing/log_capture.h"

#include <utility>

namespace stelvar::log::testing {

LogCapture::LogCapture(std::string level)
    : source_([level = std::move(level)] {
        return LevelReading{level, nullptr, {}};
      }) {
  SetOutput([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return base::Error();
  });
  ClogInit();
}

// The output goes first because its lambda uses mu_ and lines_; source_, declared first, is
// destroyed last.
LogCapture::~LogCapture() { SetOutput({}); }

int LogCapture::Count(std::string_view part) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) n += l.find(part) != std::string::npos;
  return n;
}

bool LogCapture::Contains(std::string_view part) { return All().find(part) != std::string::npos; }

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

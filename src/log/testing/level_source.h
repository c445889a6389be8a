#pragma once

// Test seams of the logger's start-up (log.h). The logger and its level source are one per
// process by design, so these reach that one logger. Defined beside it, in log.cc. Not for the
// service.

#include "src/log/log.h"

namespace stelvar::log::testing {

// Puts back the previous level source and a fresh logger when it goes, so that a failed
// assertion cannot leave a test's source behind for the next test.
class ScopedLevelSource {
 public:
  explicit ScopedLevelSource(LevelSource source);
  ~ScopedLevelSource();
  ScopedLevelSource(const ScopedLevelSource&) = delete;
  ScopedLevelSource& operator=(const ScopedLevelSource&) = delete;

 private:
  LevelSource previous_;
};

// Back to the state of a fresh process: not started, level debug.
void Reset();
// Whether start-up has obtained a level.
bool Started();

}  // namespace stelvar::log::testing

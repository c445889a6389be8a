/*
 * Hands the logger its level, change source and error, moved out of GetLogLevelW's result.
 */
#include "src/config/log_level.h"

#include "src/config/config_params.h"

namespace stelvar::config {

log::LevelReading ReadLogLevel() {
  LogLevelW w = GetLogLevelW();
  return log::LevelReading{std::move(w.level), std::move(w.changes), std::move(w.err)};
}

}  // namespace stelvar::config

/*
 * Converts the configuration tree's log level result into a LevelReading by moving its three
 * fields.
 */
#include "shared/clog/level_source.h"

#include "shared/czk/config_params.h"

namespace stelvar::clog::internal {

LevelReading ReadLevelFromTree() {
  czk::LogLevelW w = czk::GetLogLevelW();
  return LevelReading{std::move(w.level), std::move(w.changes), std::move(w.err)};
}

}  // namespace stelvar::clog::internal

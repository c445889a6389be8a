#pragma once

#include "shared/clog/clog.h"

namespace stelvar::clog::internal {

// Reads the level from the configuration tree and starts watching it (GetLogLevelW).
LevelReading ReadLevelFromTree();

}  // namespace stelvar::clog::internal

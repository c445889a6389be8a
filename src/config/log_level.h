#pragma once

#include "src/log/log.h"

namespace stelvar::config {

// The level source of the service's logger: reads the level node of the configuration tree and
// starts watching it (GetLogLevelW). Given to log::SetLevelSource before anything logs.
log::LevelReading ReadLogLevel();

}  // namespace stelvar::config

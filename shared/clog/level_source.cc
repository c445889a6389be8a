#include "shared/clog/level_source.h"

namespace stelvar::clog::internal {

LevelReading ReadLevelFromTree() {
  return LevelReading{{}, nullptr, ctserr::Text("configuration tree not available")};
}

}  // namespace stelvar::clog::internal

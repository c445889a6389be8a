#pragma once

// Test code: the flags the kernel shows for the mapping that holds an address, for checking
// that a secret's memory is locked ("lo") and left out of core dumps ("dd").

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "src/base/sanitizers.h"

namespace stelvar::base::testing {

// The sanitizers' run times (ASan's and TSan's) turn mlock() into a no-op that reports success,
// so under them a lock can be neither made nor checked.
#if defined(STELVAR_ASAN) || defined(STELVAR_TSAN)
inline constexpr bool kMlockTakesEffect = false;
#else
inline constexpr bool kMlockTakesEffect = true;
#endif

// The "VmFlags:" of the mapping in /proc/self/smaps that contains `p`, each flag followed by a
// blank; "" when no mapping contains it.
inline std::string VmFlagsAt(const void* p) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  while (std::getline(in, line)) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= at && at < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
  }
  return "";
}

inline bool HasVmFlag(const std::string& flags, const std::string& flag) {
  return flags.find(" " + flag + " ") != std::string::npos;
}

}  // namespace stelvar::base::testing

/*
 * Zeroes memory with explicit_bzero; a string is first grown to its capacity, without
 * reallocating.
 */
#include "src/base/wipe.h"

#include <string.h>

namespace stelvar::base {

void WipeBytes(void* p, std::size_t n) {
  if (n > 0) ::explicit_bzero(p, n);
}

void Wipe(std::string& s) {
  s.resize(s.capacity());
  WipeBytes(s.data(), s.size());
  s.clear();
}

}  // namespace stelvar::base

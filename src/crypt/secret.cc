#include "src/crypt/secret.h"

#include <openssl/crypto.h>

namespace stelvar::crypt {

void Wipe(std::string& s) {
  // The whole capacity: earlier, longer contents may still sit behind size().
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

void WipeBytes(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace stelvar::crypt

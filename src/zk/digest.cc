/*
 * Joins user and password, hashes them and returns the user name with the encoded hash.
 */
#include "src/zk/digest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "src/base/wipe.h"

namespace stelvar::zk {

std::string DigestIdentity(std::string_view user, std::string_view password) {
  std::string both;
  // Room for the whole text up front keeps the appends from reallocating and leaving a freed copy
  // of the password that Wipe cannot reach.
  both.reserve(user.size() + 1 + password.size());
  both.append(user).append(":").append(password);
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(both.data()), both.size(), sha);
  base::Wipe(both);
  // 20 hash bytes make 7 groups of 3, so 28 characters plus the NUL EVP_EncodeBlock writes; n is
  // 28, without the NUL.
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, sha, SHA_DIGEST_LENGTH);
  return std::string(user) + ":" +
         std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

}  // namespace stelvar::zk

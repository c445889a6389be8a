#pragma once

// AES-GCM in the stored credential layout: ciphertext || 16-byte tag || 12-byte nonce, no
// additional data; AES-128/192/256 chosen by the key's length (16, 24 or 32 bytes).

#include <string_view>

#include "src/base/error.h"
#include "src/base/locked_secret.h"
#include "src/crypt/secret.h"

namespace stelvar::crypt {

inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kGcmNonceSize = 12;

struct [[nodiscard]] DecryptResult {
  base::LockedSecret plain;  // the only copy of the plaintext
  base::Error err;
};

// Logs only the lengths of its inputs (debug). Failures: a key of another length gives the key
// size error (not logged); fewer than 16 bytes gives the coded "ErrInternalError" /
// "Failed to decrypt, ciphertext too short" (not logged); a tag that does not match, or a
// sealed part shorter than the tag, is logged as "Failed to decrypt : <error>\n" and returned.
DecryptResult DecryptGCM(std::string_view encrypted, std::string_view key);

struct [[nodiscard]] SealResult {
  std::string sealed;
  base::Error err;
};

struct [[nodiscard]] NewKeyResult {
  SecretString key;
  base::Error err;
};
// A fresh random service key of `size` bytes (16, 24 or 32) from OpenSSL's private generator.
NewKeyResult NewServiceKey(std::size_t size);

// Encrypts into the stored layout with a fresh random nonce (stelvarctl's half).
SealResult SealGCM(std::string_view plaintext, std::string_view key);

}  // namespace stelvar::crypt

/*
 * Encrypts and decrypts short texts with AES-GCM and makes random keys for it. Both directions
 * share one layout, ciphertext, then a 16-byte tag, then a 12-byte nonce, so a sealed text carries
 * all that is needed to open it except the key. The key's length alone selects AES-128, AES-192 or
 * AES-256, and other lengths are refused before any cipher work. Decrypted text is held in a
 * locked buffer and is released only after the tag has been verified.
 */
#include "src/crypt/gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "src/log/log.h"
#include "src/ssl/openssl_util.h"

namespace stelvar::crypt {

namespace {

// The null result doubles as the check for a valid key size, which callers must make before using
// the cipher.
const EVP_CIPHER* CipherFor(std::size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

base::Error KeySizeError(std::size_t size) {
  return base::Text(fmt::format("crypto/aes: invalid key size {}", size));
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
unsigned char* Bytes(base::LockedSecret& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

DecryptResult DecryptGCM(std::string_view encrypted, std::string_view key) {
  log::Debugf("Before Decrypt: %d\n", encrypted.size());
  log::Debugf("Key: %d\n", key.size());
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return {{}, KeySizeError(key.size())};
  // This also keeps the nonce split below in range, as 16 is more than 12. Inputs of 16 to 27
  // bytes pass here but fail as unauthenticated: 20 bytes leave 8 after the nonce, too few for a
  // tag. At 28 bytes the ciphertext is empty.
  if (encrypted.size() < kGcmTagSize) {
    return {{}, base::New("ErrInternalError", "Failed to decrypt, ciphertext too short")};
  }
  const std::string_view nonce = encrypted.substr(encrypted.size() - kGcmNonceSize);
  const std::string_view sealed = encrypted.substr(0, encrypted.size() - kGcmNonceSize);
  base::Error err;
  // The plaintext goes straight into its locked buffer: no other copy of it is ever made.
  base::LockedSecret plain;
  if (sealed.size() < kGcmTagSize) {
    err = base::Text("cipher: message authentication failed");
  } else {
    const std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
    // A copy, because the control call that sets the tag takes a non-const pointer.
    std::string tag(sealed.substr(body.size()));
    // GCM adds no padding, so the plaintext is exactly as long as the ciphertext.
    base::LockedSecret::Made made = base::LockedSecret::Allocate(body.size());
    plain = std::move(made.secret);
    ssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (made.err) {
      err = made.err;
    } else if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) !=
                   1 ||
               EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
               EVP_DecryptUpdate(ctx.get(), Bytes(plain), &len, Bytes(body),
                                 static_cast<int>(body.size())) != 1 ||
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
      err = ssl::OpenSSLError("cipher: AES-GCM setup failed", ssl::ErrorForm::kNewestLine);
    } else if (int tail = 0; EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + len, &tail) != 1) {
      // The final step is what compares the tag. Until it succeeds, `plain` holds unverified bytes
      // that must not reach the caller.
      err = base::Text("cipher: message authentication failed");
    }
  }
  if (err) {
    plain = base::LockedSecret();  // wiped
    log::Errorf("Failed to decrypt : %v\n", err);
    return {{}, err};
  }
  return {std::move(plain), {}};
}

NewKeyResult NewServiceKey(std::size_t size) {
  if (CipherFor(size) == nullptr) return {{}, KeySizeError(size)};
  std::string key(size, '\0');
  // Uses OpenSSL's separate generator for private values, unlike the nonce in SealGCM, which is
  // sent in the clear.
  if (RAND_priv_bytes(Bytes(key), static_cast<int>(size)) != 1) {
    base::Wipe(key);
    return {{}, ssl::OpenSSLError("RAND_priv_bytes", ssl::ErrorForm::kNewestLine)};
  }
  return {SecretString(std::move(key)), {}};
}

// Draws a new random nonce on each call, so sealing the same text twice gives different results.
// Reusing a nonce with the same key would break GCM's protection.
SealResult SealGCM(std::string_view plaintext, std::string_view key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return {{}, KeySizeError(key.size())};
  // For "pw" this is 2 + 16 + 12 = 30 bytes: ciphertext at 0, tag at 2 and nonce at 18.
  std::string out(plaintext.size() + kGcmTagSize + kGcmNonceSize, '\0');
  unsigned char* nonce = Bytes(out) + plaintext.size() + kGcmTagSize;
  if (RAND_bytes(nonce, kGcmNonceSize) != 1) {
    return {{}, ssl::OpenSSLError("RAND_bytes", ssl::ErrorForm::kNewestLine)};
  }
  ssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  // The order matters: the nonce length is set before the nonce is given, and the tag can be read
  // only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), Bytes(out), &len, Bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          Bytes(out) + plaintext.size()) != 1) {
    return {{},
            ssl::OpenSSLError("cipher: AES-GCM encryption failed", ssl::ErrorForm::kNewestLine)};
  }
  return {std::move(out), {}};
}

}  // namespace stelvar::crypt

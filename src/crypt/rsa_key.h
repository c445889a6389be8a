#pragma once

// RSA keys for the service key: PKCS #1 PEM private keys, RSA-OAEP with SHA-256 (label hash
// and MGF1) and an empty label.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/locked_secret.h"
#include "src/crypt/secret.h"

namespace stelvar::crypt {

// A loaded RSA private key; cheap to copy, immutable. Empty when default-constructed.
class RsaPrivateKey {
 public:
  struct Impl;
  RsaPrivateKey() = default;
  explicit RsaPrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  bool empty() const { return impl_ == nullptr; }
  const Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<const Impl> impl_;
};

// The bytes inside the first PEM block of `content` (text before it skipped, its type label
// ignored), or nothing when there is no well-formed block.
std::optional<SecretString> FirstPemBlock(std::string_view content);

struct [[nodiscard]] PrivateKeyResult {
  RsaPrivateKey key;
  base::Error err;
};
// Parses DER as a PKCS #1 RSAPrivateKey. Other structures (a PKCS #8 key too) fail.
PrivateKeyResult ParsePKCS1PrivateKey(std::string_view der);

// RSA-OAEP decryption with the key (OpenSSL blinds with its random source).
struct [[nodiscard]] OaepResult {
  base::LockedSecret plain;
  base::Error err;
};
OaepResult OAEPDecrypt(const RsaPrivateKey& key, std::string_view ciphertext);

// stelvarctl's half.
struct KeyPairPem {
  SecretString privatePem;  // "-----BEGIN RSA PRIVATE KEY-----" (PKCS #1)
  std::string publicPem;    // "-----BEGIN PUBLIC KEY-----" (SubjectPublicKeyInfo)
  base::Error err;
};
KeyPairPem GenerateRsaKeyPair(int bits);

struct [[nodiscard]] WrapResult {
  std::string wrapped;  // raw OAEP ciphertext, the modulus size long
  base::Error err;
};
// Encrypts with the public key of a PEM file's first key (a public key, or a private key whose
// public half is used).
WrapResult OAEPEncrypt(std::string_view publicPem, std::string_view plaintext);

}  // namespace stelvar::crypt

#include "src/crypt/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>

#include "src/ssl/openssl_util.h"

namespace stelvar::crypt {

struct RsaPrivateKey::Impl {
  ssl::PkeyPtr pkey;
};

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; blanks and line breaks are skipped.
std::optional<SecretString> DecodeBase64(std::string_view text) {
  std::string out;
  unsigned int acc = 0;
  int bits = 0, pad = 0;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0 || pad > 0) {
      base::Wipe(out);
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  acc = 0;
  if (pad > 2 || (bits == 0 && pad != 0) || (bits == 4 && pad != 2) || (bits == 2 && pad != 1) ||
      bits == 6) {
    base::Wipe(out);
    return std::nullopt;
  }
  return SecretString(std::move(out));
}

// One PEM block starting at `begin` ("-----BEGIN "), or nothing when malformed.
std::optional<SecretString> DecodeBlockAt(std::string_view content, std::size_t begin) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::string_view rest = content.substr(begin + kBegin.size());
  const std::size_t typeEnd = rest.find("-----");
  const std::size_t lineEnd = rest.find('\n');
  if (typeEnd == std::string_view::npos || lineEnd == std::string_view::npos || typeEnd > lineEnd) {
    return std::nullopt;
  }
  const std::string_view type = rest.substr(0, typeEnd);
  rest.remove_prefix(lineEnd + 1);
  const std::string end = "-----END " + std::string(type) + "-----";
  const std::size_t endAt = rest.find(end);
  if (endAt == std::string_view::npos) return std::nullopt;
  std::string_view body = rest.substr(0, endAt);
  // Header lines ("Proc-Type: ...") come first, ended by a blank line.
  if (const std::size_t firstLineEnd = body.find('\n');
      body.substr(0, firstLineEnd).find(':') != std::string_view::npos) {
    const std::size_t blank = body.find("\n\n");
    const std::size_t blankCr = body.find("\n\r\n");
    const std::size_t at = std::min(blank, blankCr);
    if (at == std::string_view::npos) return std::nullopt;
    body.remove_prefix(at + (at == blank ? 2 : 3));
  }
  return DecodeBase64(body);
}

// Reads one DER tag and length at `*at`; false when malformed or past the end.
bool DerHeader(std::string_view der, std::size_t* at, unsigned char* tag, std::size_t* len) {
  if (*at + 2 > der.size()) return false;
  *tag = static_cast<unsigned char>(der[(*at)++]);
  std::size_t n = static_cast<unsigned char>(der[(*at)++]);
  if (n & 0x80) {
    const std::size_t bytes = n & 0x7F;
    if (bytes == 0 || bytes > sizeof(std::size_t) || *at + bytes > der.size()) return false;
    n = 0;
    for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | static_cast<unsigned char>(der[(*at)++]);
  }
  *len = n;
  return *at + n <= der.size();
}

// PKCS #1 RSAPrivateKey is SEQUENCE { INTEGER version, INTEGER modulus, ... }; a PKCS #8
// PrivateKeyInfo has a SEQUENCE (the algorithm) second. OpenSSL's decoders accept both, so the
// structure is checked here first.
bool IsPkcs1Structure(std::string_view der) {
  std::size_t at = 0, len = 0;
  unsigned char tag = 0;
  if (!DerHeader(der, &at, &tag, &len) || tag != 0x30) return false;
  if (!DerHeader(der, &at, &tag, &len) || tag != 0x02) return false;
  at += len;
  return DerHeader(der, &at, &tag, &len) && tag == 0x02;
}

}  // namespace

std::optional<SecretString> FirstPemBlock(std::string_view content) {
  for (std::size_t at = content.find("-----BEGIN "); at != std::string_view::npos;
       at = content.find("-----BEGIN ", at + 1)) {
    if (auto block = DecodeBlockAt(content, at)) return block;
  }
  return std::nullopt;
}

PrivateKeyResult ParsePKCS1PrivateKey(std::string_view der) {
  if (!IsPkcs1Structure(der)) {
    return {{}, base::Text("x509: failed to parse private key (not the PKCS #1 form)")};
  }
  EVP_PKEY* raw = nullptr;
  ssl::DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA",
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) {
    return {{}, ssl::OpenSSLError("x509: RSA decoder unavailable", ssl::ErrorForm::kNewestLine)};
  }
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  if (OSSL_DECODER_from_data(dctx.get(), &data, &left) != 1 || raw == nullptr) {
    EVP_PKEY_free(raw);
    return {{},
            ssl::OpenSSLError("x509: not a PKCS #1 RSA private key", ssl::ErrorForm::kNewestLine)};
  }
  ssl::PkeyPtr pkey(raw);
  if (left != 0) return {{}, base::Text("x509: trailing data after the PKCS #1 key")};
  auto impl = std::make_shared<RsaPrivateKey::Impl>();
  impl->pkey = std::move(pkey);
  return {RsaPrivateKey(std::move(impl)), {}};
}

namespace {

bool SetOaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

}  // namespace

OaepResult OAEPDecrypt(const RsaPrivateKey& key, std::string_view ciphertext) {
  if (key.empty()) return {{}, base::Text("crypto/rsa: no private key")};
  ssl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.impl()->pkey.get(), nullptr));
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  std::size_t outLen = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !SetOaep(ctx.get()) ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, ciphertext.size()) <= 0) {
    return {{}, ssl::OpenSSLError("crypto/rsa: decryption error", ssl::ErrorForm::kNewestLine)};
  }
  // Straight into the locked buffer that keeps the plaintext (the service key).
  base::LockedSecret::Made out = base::LockedSecret::Allocate(outLen);
  if (out.err) return {{}, out.err};
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.secret.data()), &outLen, in,
                       ciphertext.size()) <= 0) {
    return {{}, ssl::OpenSSLError("crypto/rsa: decryption error", ssl::ErrorForm::kNewestLine)};
  }
  out.secret.Truncate(outLen);
  return {std::move(out.secret), {}};
}

KeyPairPem GenerateRsaKeyPair(int bits) {
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (raw == nullptr) {
    return {{}, {}, ssl::OpenSSLError("RSA key generation failed", ssl::ErrorForm::kNewestLine)};
  }
  ssl::PkeyPtr pkey(raw);
  ssl::BioPtr priv(BIO_new(BIO_s_secmem()));
  ssl::BioPtr pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub ||
      PEM_write_bio_PrivateKey_traditional(priv.get(), pkey.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), pkey.get()) != 1) {
    return {
        {}, {}, ssl::OpenSSLError("writing the RSA key pair failed", ssl::ErrorForm::kNewestLine)};
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(priv.get(), &data);
  SecretString privatePem(std::string(data, static_cast<std::size_t>(n)));
  n = BIO_get_mem_data(pub.get(), &data);
  return {std::move(privatePem), std::string(data, static_cast<std::size_t>(n)), {}};
}

WrapResult OAEPEncrypt(std::string_view publicPem, std::string_view plaintext) {
  EVP_PKEY* raw = nullptr;
  ssl::DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA",
                                                        EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  const auto* data = reinterpret_cast<const unsigned char*>(publicPem.data());
  std::size_t left = publicPem.size();
  if (!dctx || OSSL_DECODER_from_data(dctx.get(), &data, &left) != 1 || raw == nullptr) {
    EVP_PKEY_free(raw);
    return {{},
            ssl::OpenSSLError("no RSA public key in the PEM text", ssl::ErrorForm::kNewestLine)};
  }
  ssl::PkeyPtr pkey(raw);
  ssl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  std::size_t outLen = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !SetOaep(ctx.get()) ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, in, plaintext.size()) <= 0) {
    return {{}, ssl::OpenSSLError("RSA-OAEP encryption failed", ssl::ErrorForm::kNewestLine)};
  }
  std::string out(outLen, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in,
                       plaintext.size()) <= 0) {
    return {{}, ssl::OpenSSLError("RSA-OAEP encryption failed", ssl::ErrorForm::kNewestLine)};
  }
  out.resize(outLen);
  return {std::move(out), {}};
}

}  // namespace stelvar::crypt

/*
 * Walks PEM text block by block and builds certificates and private keys from it. ForEachPemBlock
 * does the reading and hands each block to a visitor, whose false return ends the walk; the
 * parsers are such visitors, with different tolerance for bad blocks. LoadKeyPair joins the chain
 * and key parsers and accepts the pair only if the key fits the first certificate. The thread's
 * OpenSSL error queue is cleared along the way, so old entries don't end up in later messages.
 */
#include "src/ssl/pem.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <utility>

#include "src/base/wipe.h"

namespace stelvar::ssl {
namespace {

X509Ptr parseCertificate(const std::vector<unsigned char>& der) {
  // d2i_X509 advances the pointer it is given, so it gets a local one; a failed parse gives a null
  // result.
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The leading space matters: "RSA PRIVATE KEY" passes, "XPRIVATE KEY" doesn't.
bool isKeyType(const std::string& type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

}  // namespace

// The bytes may be a private key, so they are wiped whatever the type.
PemBlock::~PemBlock() { base::WipeBytes(der.data(), der.size()); }

void ForEachPemBlock(std::string_view pem, MalformedPem malformed,
                     const std::function<bool(const PemBlock&)>& visit) {
  // The BIO takes its length as an int. Text that is empty or too long gets no visits, which the
  // chain and key parsers report as no PEM data.
  if (pem.empty() || pem.size() > INT_MAX) return;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return;
  while (BIO_pending(bio.get()) > 0) {
    const size_t before = BIO_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    if (ok == 1) {
      PemBlock block;
      block.type = name;
      block.hasHeaders = header != nullptr && header[0] != '\0';
      block.der.assign(data, data + len);
      OPENSSL_free(name);
      OPENSSL_free(header);
      // Zeroes OpenSSL's copy before freeing it, as it may hold a key; the block wipes its own.
      OPENSSL_clear_free(data, static_cast<size_t>(len));
      if (!visit(block)) break;
      continue;
    }
    // Pointers that a failed read left null are fine for these calls.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));
    // Must be read before the queue is cleared. This reason means that no further BEGIN line was
    // found, the normal end of the input.
    const bool noMoreBlocks = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    // The size comparison stops the loop when a failed read consumed nothing, as it would
    // otherwise repeat forever.
    if (malformed == MalformedPem::kStop || noMoreBlocks ||
        static_cast<size_t>(BIO_pending(bio.get())) >= before) {
      break;
    }
  }
  ERR_clear_error();
}

std::vector<X509Ptr> ParseCACertificates(std::string_view pem, MalformedPem malformed) {
  std::vector<X509Ptr> certs;
  ForEachPemBlock(pem, malformed, [&](const PemBlock& b) {
    // Blocks that can't be used are skipped, so an empty result is the only sign that no
    // certificate was found.
    if (b.type != "CERTIFICATE" || b.hasHeaders) return true;
    if (X509Ptr cert = parseCertificate(b.der)) certs.push_back(std::move(cert));
    ERR_clear_error();
    return true;
  });
  return certs;
}

ChainResult ParseCertificateChain(std::string_view pem, std::string_view name,
                                  MalformedPem malformed) {
  ChainResult out;
  // OpenSSLError reports the oldest entry, so one left from earlier work would be given as the
  // reason for a failure here.
  ERR_clear_error();
  bool foundKey = false;
  ForEachPemBlock(pem, malformed, [&](const PemBlock& b) {
    if (b.type == "CERTIFICATE") {
      X509Ptr cert = parseCertificate(b.der);
      if (!cert) {
        out.err = OpenSSLError(fmt::format("tls: failed to parse certificate in {}", name));
        return false;
      }
      out.chain.push_back(std::move(cert));
    } else if (isKeyType(b.type)) {
      foundKey = true;
    }
    return true;
  });
  if (out.err) {
    // Certificates parsed before the bad one are dropped, so an error never comes with a partial
    // chain.
    out.chain.clear();
    return out;
  }
  if (out.chain.empty()) {
    out.err = base::Text(
        foundKey ? fmt::format("tls: failed to find certificate PEM data in {}, but did find a "
                               "private key; PEM inputs may have been switched",
                               name)
                 : fmt::format("tls: failed to find any PEM data in {}", name));
  }
  return out;
}

KeyResult ParsePrivateKey(std::string_view pem, std::string_view name, MalformedPem malformed) {
  KeyResult out;
  ERR_clear_error();
  bool foundKeyBlock = false;
  bool foundCert = false;
  ForEachPemBlock(pem, malformed, [&](const PemBlock& b) {
    if (isKeyType(b.type)) {
      foundKeyBlock = true;
      const unsigned char* p = b.der.data();
      // Detects the key's kind from the DER itself, so PKCS#1 and PKCS#8 share this call. The walk
      // ends at the first key block even if it fails to parse; a later one isn't tried.
      out.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size())));
      return false;
    }
    if (b.type == "CERTIFICATE") foundCert = true;
    return true;
  });
  if (!foundKeyBlock) {
    out.err =
        base::Text(foundCert ? fmt::format("tls: found a certificate rather than a key in {}", name)
                             : fmt::format("tls: failed to find any PEM data in {}", name));
    return out;
  }
  if (!out.key) {
    // The reason only: OpenSSL's texts about a key never carry its bytes.
    out.err = OpenSSLError(fmt::format("tls: failed to parse private key {}", name));
  }
  return out;
}

bool KeyMatchesCertificate(const X509* cert, const EVP_PKEY* key) {
  const bool matches = X509_check_private_key(cert, key) == 1;
  // A mismatch also queues an OpenSSL error, but here it is an answer and not a failure.
  ERR_clear_error();
  return matches;
}

KeyPair LoadKeyPair(std::string_view certPem, std::string_view keyPem, std::string_view certName,
                    std::string_view keyName) {
  KeyPair pair;
  ChainResult chain = ParseCertificateChain(certPem, certName);
  if (chain.err) {
    pair.err = chain.err;
    return pair;
  }
  KeyResult key = ParsePrivateKey(keyPem, keyName);
  if (key.err) {
    pair.err = key.err;
    return pair;
  }
  // front() exists because an empty chain was already returned as an error. Only the first
  // certificate is compared, so the one belonging to the key must lead the file.
  if (!KeyMatchesCertificate(chain.chain.front().get(), key.key.get())) {
    pair.err = base::Text(
        fmt::format("tls: private key {} does not match the public key of {}", keyName, certName));
    return pair;
  }
  // Moved only after every check, so a pair with an error holds neither chain nor key.
  pair.chain = std::move(chain.chain);
  pair.key = std::move(key.key);
  return pair;
}

}  // namespace stelvar::ssl

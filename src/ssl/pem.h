#pragma once

// PEM texts: their blocks, CA certificates, a certificate chain with its private key. Nothing
// here logs or quotes the texts it reads: errors name the input instead. Each function leaves
// this thread's OpenSSL error queue empty. Safe from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/ssl/openssl_util.h"

namespace stelvar::ssl {

// One PEM block: its type ("CERTIFICATE", "PRIVATE KEY", ...), whether it carries headers, and
// its DER bytes, wiped when the block goes (key blocks pass through here).
struct PemBlock {
  std::string type;
  bool hasHeaders = false;
  std::vector<unsigned char> der;
  ~PemBlock();
};

// What a reader does at a block it can't read (a bad body, no end line).
enum class MalformedPem {
  kSkip,  // go on with the next block
  kStop,  // take it for the end of the text
};

// Calls `visit` for each readable PEM block of `pem`, in order, until it returns false.
void ForEachPemBlock(std::string_view pem, MalformedPem malformed,
                     const std::function<bool(const PemBlock&)>& visit);

// Every certificate of a CA text; blocks that aren't header-less "CERTIFICATE" blocks, or whose
// certificate doesn't parse, are skipped.
std::vector<X509Ptr> ParseCACertificates(std::string_view pem,
                                         MalformedPem malformed = MalformedPem::kSkip);

struct [[nodiscard]] ChainResult {
  std::vector<X509Ptr> chain;  // leaf first; empty on failure
  Error err;
};
// The certificates of every "CERTIFICATE" block, each of which must parse. Errors, with `name`
// naming the input: "tls: failed to parse certificate in <name>: <reason>", "tls: failed to find
// certificate PEM data in <name>, but did find a private key; PEM inputs may have been
// switched", "tls: failed to find any PEM data in <name>".
ChainResult ParseCertificateChain(std::string_view pem, std::string_view name,
                                  MalformedPem malformed = MalformedPem::kSkip);

struct [[nodiscard]] KeyResult {
  PkeyPtr key;  // null on failure
  Error err;
};
// The key of the first "PRIVATE KEY" or "<kind> PRIVATE KEY" block. Errors: "tls: found a
// certificate rather than a key in <name>", "tls: failed to find any PEM data in <name>", "tls:
// failed to parse private key <name>: <reason>" (OpenSSL's reason; it never holds key bytes).
KeyResult ParsePrivateKey(std::string_view pem, std::string_view name,
                          MalformedPem malformed = MalformedPem::kSkip);

// Whether `key` is the private key of `cert`'s public key.
bool KeyMatchesCertificate(const X509* cert, const EVP_PKEY* key);

struct [[nodiscard]] KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  PkeyPtr key;
  Error err;
};
// ParseCertificateChain, then ParsePrivateKey, then a key that must match the leaf: "tls: private
// key <keyName> does not match the public key of <certName>". On failure nothing is returned.
KeyPair LoadKeyPair(std::string_view certPem, std::string_view keyPem, std::string_view certName,
                    std::string_view keyName);

}  // namespace stelvar::ssl

#pragma once

// OpenSSL helpers shared by the crypt sources. Internal to crypt.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace stelvar::crypt::internal {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The last error on OpenSSL's queue as a platform error ("openssl", its code), prefixed with
// `what`; the queue is cleared.
base::Error OpenSSLError(std::string_view what);

}  // namespace stelvar::crypt::internal

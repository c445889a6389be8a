/*
 * Frees OpenSSL handles and turns the calling thread's error queue into error values or text.
 * OpenSSLError reports one entry and TakeOpenSSLErrors the whole queue, and both leave it empty,
 * so a failure should be reported once, before further OpenSSL calls change the queue.
 */
#include "src/ssl/openssl_util.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace stelvar::ssl {
namespace {

// OpenSSL's whole line for an error code: "error:<code>:<library>::<reason>".
std::string errorLine(unsigned long code) {
  char buf[256];
  // Text longer than the buffer is cut and still ends in a zero byte.
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

void OpenSSLFree::operator()(BIO* p) const { BIO_free(p); }
void OpenSSLFree::operator()(X509* p) const { X509_free(p); }
void OpenSSLFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void OpenSSLFree::operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
void OpenSSLFree::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
void OpenSSLFree::operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
void OpenSSLFree::operator()(SSL* p) const { SSL_free(p); }
void OpenSSLFree::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }

Error OpenSSLError(std::string_view context, ErrorForm form) {
  // The first call removes the oldest entry, the second leaves the newest queued; the clear below
  // evens this out.
  const unsigned long code =
      form == ErrorForm::kOldestReason ? ERR_get_error() : ERR_peek_last_error();
  std::string text(context);
  if (code != 0) {
    text += ": ";
    const char* reason = form == ErrorForm::kOldestReason ? ERR_reason_error_string(code) : nullptr;
    // A code without a known reason text falls back to the whole line.
    text += reason != nullptr ? std::string(reason) : errorLine(code);
  }
  ERR_clear_error();
  return base::Platform("openssl", static_cast<long long>(code), std::move(text));
}

std::string TakeOpenSSLErrors() {
  std::string out;
  while (const unsigned long code = ERR_get_error()) {
    if (!out.empty()) out += "; ";
    out += errorLine(code);
  }
  return out;
}

}  // namespace stelvar::ssl

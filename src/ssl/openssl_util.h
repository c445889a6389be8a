#pragma once

// OpenSSL handles as unique_ptrs, and OpenSSL's error queue as error values. The one place below
// crypt that frees OpenSSL objects and reads the queue; safe from any thread (the queue is the
// calling thread's own).

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace stelvar::ssl {

// Frees an OpenSSL object of any of the types below.
struct OpenSSLFree {
  void operator()(BIO* p) const;
  void operator()(X509* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(EVP_PKEY_CTX* p) const;
  void operator()(EVP_CIPHER_CTX* p) const;
  void operator()(OSSL_DECODER_CTX* p) const;
  void operator()(SSL* p) const;
  void operator()(SSL_CTX* p) const;
};

using BioPtr = std::unique_ptr<BIO, OpenSSLFree>;
using X509Ptr = std::unique_ptr<X509, OpenSSLFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSSLFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSSLFree>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, OpenSSLFree>;
using SslPtr = std::unique_ptr<SSL, OpenSSLFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSSLFree>;

// Which error of the queue OpenSSLError reports, and in what words.
enum class ErrorForm {
  kOldestReason,  // the oldest error's reason: "<context>: certificate verify failed"
  kNewestLine,    // the newest error's whole line: "<context>: error:0A000086:SSL routines::..."
};

// The chosen error of this thread's OpenSSL error queue as a platform error of library "openssl"
// carrying its code ("<context>" alone and code 0 when the queue is empty); clears the queue.
Error OpenSSLError(std::string_view context, ErrorForm form = ErrorForm::kOldestReason);

// Every error of this thread's OpenSSL error queue, oldest first, as whole lines joined with
// "; " (empty when there is none); clears the queue.
std::string TakeOpenSSLErrors();

}  // namespace stelvar::ssl

/*
 * Finds and reads the service's certificate files, builds an OpenSSL client context from them, and
 * prepares and diagnoses single connections. initTLS runs the first two steps: LoadClientTLSFiles
 * gives the PEM texts and version range, and NewClientContext turns them into a context. For each
 * connection the caller then calls SetServerName before the handshake, and HandshakeError right
 * after one that failed, on the same thread, because it reads that thread's OpenSSL error queue
 * and errno.
 */
#include "src/ssl/client_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "src/base/file_read.h"
#include "src/base/wipe.h"
#include "src/ssl/pem.h"
#include "src/ssl/tls_config.h"

namespace stelvar::ssl {
namespace {

std::string joinPath(std::string_view root, std::string_view name) {
  std::string path(root);
  // Adds a slash only where one is needed: "/x" and "/x/" both give "/x/certs/servercert.pem". An
  // empty root leaves the name relative.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

ClientTLSFiles::ClientTLSFiles(ClientTLSFiles&& other) noexcept
    : caPem(std::move(other.caPem)),
      certPem(std::move(other.certPem)),
      minVersion(other.minVersion),
      maxVersion(other.maxVersion) {
  // A plain move may leave the bytes of a short key in the source's own buffer, so the key is
  // swapped over and the source wiped.
  keyPem.swap(other.keyPem);
  base::Wipe(other.keyPem);
}

ClientTLSFiles& ClientTLSFiles::operator=(ClientTLSFiles&& other) noexcept {
  // Without this check a self-move would wipe the key it is meant to keep.
  if (this != &other) {
    caPem = std::move(other.caPem);
    certPem = std::move(other.certPem);
    base::Wipe(keyPem);
    keyPem.swap(other.keyPem);
    base::Wipe(other.keyPem);
    minVersion = other.minVersion;
    maxVersion = other.maxVersion;
  }
  return *this;
}

ClientTLSFiles::~ClientTLSFiles() { base::Wipe(keyPem); }

Error HandshakeError(const SSL* ssl, int rc, std::string_view context) {
  // The verification result comes first because it gives the precise reason. It is also X509_V_OK
  // when the peer sent no certificate, so connection failures fall through to the checks below.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    // Drops the queued errors of this handshake, which would otherwise show up in a later call on
    // this thread.
    ERR_clear_error();
    return base::Platform("x509", verify,
                          fmt::format("{}: certificate verify failed: {}", context,
                                      X509_verify_cert_error_string(verify)));
  }
  // Asked before the error queue is taken, as SSL_get_error looks at that queue to classify the
  // failure.
  const int err = SSL_get_error(ssl, rc);
  if (ERR_peek_error() != 0) return OpenSSLError(context);
  if (err == SSL_ERROR_SYSCALL && errno != 0) {
    return base::FromErrno(errno, context);
  }
  // A system-call failure with errno 0 means that the stream ended without a TLS close, so it is
  // reported like a proper close.
  if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
    return base::Platform("openssl", 0, fmt::format("{}: connection closed by peer", context));
  }
  return base::Platform("openssl", 0, fmt::format("{}: SSL error {}", context, err));
}

Error SetServerName(SSL* ssl, std::string_view hostView) {
  if (hostView.empty()) {
    return base::Text("tls: no server name to check the server's certificate against");
  }
  // The C functions below need a terminated string, which a view doesn't promise.
  const std::string host(hostView);
  unsigned char addr[16];
  const bool isIP =
      inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
  ERR_clear_error();
  // SNI carries DNS names only, so an IP literal is just set as the address the certificate must
  // contain.
  if (isIP) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return OpenSSLError("tls: set expected IP address");
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return OpenSSLError("tls: set server name");
  }
  // Refuses wildcards inside a label, such as w*.example.com; *.example.com still matches.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) {
    return OpenSSLError("tls: set expected host name");
  }
  return {};
}

ClientContextResult NewClientContext(const ClientTLSFiles& files) {
  ClientContextResult out;
  ERR_clear_error();
  // Parses and checks the pair before a context is made. The last two arguments are the names used
  // for the two inputs, since only their contents are known here.
  KeyPair pair = LoadKeyPair(files.certPem, files.keyPem, "certificate", "key");
  if (pair.err) {
    out.err = pair.err;
    return out;
  }

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    out.err = OpenSSLError("tls: new client context");
    return out;
  }
  // The context's store starts empty; the system's roots are never loaded into it.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const X509Ptr& cert : ParseCACertificates(files.caPem)) {
    // The store takes its own reference, so the list may be freed after the loop.
    X509_STORE_add_cert(store, cert.get());  // a repeated certificate is harmless
  }
  // Clears what parsing and adding may have queued, so that a later error doesn't report a stale
  // reason.
  ERR_clear_error();
  // Every certificate of the CA file is a trust anchor, self-signed or not.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);

  // The first certificate is the leaf, the one the private key belongs to; the loop below adds the
  // rest as the chain sent with it.
  if (SSL_CTX_use_certificate(ctx.get(), pair.chain.front().get()) != 1) {
    out.err = OpenSSLError("tls: use client certificate");
    return out;
  }
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    // The add1 form takes its own reference; `pair` still frees its certificates on return.
    if (SSL_CTX_add1_chain_cert(ctx.get(), pair.chain[i].get()) != 1) {
      out.err = OpenSSLError("tls: add client chain certificate");
      return out;
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), pair.key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    out.err = OpenSSLError("tls: use client private key");
    return out;
  }
  // On a client this makes a failed verification end the handshake. The null callback leaves
  // OpenSSL's verdict as it is.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // To OpenSSL a bound of 0 means the lowest or highest version the library supports, so a default
  // ClientTLSFiles sets no limit.
  if (SSL_CTX_set_min_proto_version(ctx.get(), files.minVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), files.maxVersion) != 1) {
    out.err = OpenSSLError(
        fmt::format("tls: set protocol versions {}..{}", files.minVersion, files.maxVersion));
    return out;
  }
  out.ctx = std::move(ctx);
  return out;
}

namespace internal {

// Decides for one file at a time, so the three files may come from different roots. When neither
// exists the relative name is returned, and the read error is about that one.
std::string findCertFile(std::string_view relativeName, std::string_view fixedRoot) {
  std::string relative(relativeName);
  if (doesFileExists(relative)) return relative;
  std::string fixed = joinPath(fixedRoot, relativeName);
  if (doesFileExists(fixed)) return fixed;
  return relative;
}

CertFilePaths findCertFiles(std::string_view fixedRoot) {
  return CertFilePaths{findCertFile(kCAFileName, fixedRoot), findCertFile(kCertFileName, fixedRoot),
                       findCertFile(kKeyFileName, fixedRoot)};
}

ClientTLSFilesResult loadClientTLSFiles(std::string_view fixedRoot,
                                        const std::string& settingsPath) {
  ClientTLSFilesResult out;
  const CertFilePaths paths = findCertFiles(fixedRoot);

  // The CA file is read first, so when several files are missing the failure reported is kReadCA.
  base::FileContent ca = base::ReadWholeFile(paths.ca);
  if (ca.err) {
    out.err = ca.err;
    out.failedAt = InitTLSStep::kReadCA;
    return out;
  }
  base::FileContent cert = base::ReadWholeFile(paths.cert);
  if (cert.err) {
    out.err = cert.err;
    out.failedAt = InitTLSStep::kLoadKeyPair;
    return out;
  }
  base::FileContent key = base::ReadWholeFile(paths.key, /*secret=*/true);
  if (key.err) {
    out.err = key.err;
    out.failedAt = InitTLSStep::kLoadKeyPair;
    return out;
  }
  ClientTLSFiles files;
  // From here the key belongs to `files`, whose destructor wipes it on an early return.
  files.keyPem.swap(key.data);
  {
    // Parsed only to check the pair; the scope frees the parsed key at once, and NewClientContext
    // parses the texts again.
    const KeyPair pair = LoadKeyPair(cert.data, files.keyPem, paths.cert, paths.key);
    if (pair.err) {
      out.err = pair.err;
      out.failedAt = InitTLSStep::kLoadKeyPair;
      return out;  // `files` wipes the key
    }
  }
  files.caPem = std::move(ca.data);
  files.certPem = std::move(cert.data);
  const TLSSettings settings = readTLSConfigFile(settingsPath);
  files.minVersion = settings.minVersion;
  files.maxVersion = settings.maxVersion;
  out.files = std::move(files);
  return out;
}

}  // namespace internal

ClientTLSFilesResult LoadClientTLSFiles() {
  return internal::loadClientTLSFiles(kFixedCertRoot, getTLSConfigPath("server"));
}

ClientContextResult initTLS() {
  ClientTLSFilesResult files = LoadClientTLSFiles();
  // The step that failed isn't passed on, only its error; a caller who needs failedAt must call
  // LoadClientTLSFiles itself.
  if (files.err) return ClientContextResult{nullptr, files.err};
  // The context keeps its own reference to the parsed key, so it outlives the PEM text, which is
  // wiped when `files` goes out of scope.
  return NewClientContext(files.files);
}

}  // namespace stelvar::ssl

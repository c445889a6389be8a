#include "src/ssl/client_tls.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <utility>
#include <vector>

#include "src/base/file_read.h"
#include "src/base/wipe.h"
#include "src/ssl/tls_config.h"

namespace stelvar::ssl {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

std::string joinPath(std::string_view root, std::string_view name) {
  std::string path(root);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// One PEM block: its type ("CERTIFICATE", "PRIVATE KEY", ...), whether it carries headers, and
// its DER bytes (wiped when released: key blocks pass through here).
struct PemBlock {
  std::string type;
  bool hasHeaders = false;
  std::vector<unsigned char> der;
  ~PemBlock() { base::WipeBytes(der.data(), der.size()); }
};

// Calls `visit` for each well-formed PEM block of `pem`, in order, skipping malformed ones;
// stops early when `visit` returns false.
void forEachPemBlock(std::string_view pem, const std::function<bool(const PemBlock&)>& visit) {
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
      OPENSSL_clear_free(data, static_cast<size_t>(len));
      if (!visit(block)) break;
      continue;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));
    const bool noMoreBlocks = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (noMoreBlocks || static_cast<size_t>(BIO_pending(bio.get())) >= before) break;
  }
  ERR_clear_error();
}

X509Ptr parseCertificate(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Every certificate of a CA file; blocks that aren't certificates or don't parse are skipped.
std::vector<X509Ptr> parseCACertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  forEachPemBlock(pem, [&](const PemBlock& b) {
    if (b.type != "CERTIFICATE" || b.hasHeaders) return true;
    if (X509Ptr cert = parseCertificate(b.der)) certs.push_back(std::move(cert));
    ERR_clear_error();
    return true;
  });
  return certs;
}

struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  PkeyPtr key;
  Error err;
};

// The client chain and key from their PEM texts, checked to belong together. The texts name the
// files (or "certificate" / "key") but never quote their content.
KeyPair loadKeyPair(std::string_view certPem, std::string_view keyPem, std::string_view certName,
                    std::string_view keyName) {
  KeyPair pair;
  ERR_clear_error();
  bool foundKeyInCert = false;
  Error certErr;
  forEachPemBlock(certPem, [&](const PemBlock& b) {
    if (b.type == "CERTIFICATE") {
      X509Ptr cert = parseCertificate(b.der);
      if (!cert) {
        certErr = OpenSSLError(fmt::format("tls: failed to parse certificate in {}", certName));
        return false;
      }
      pair.chain.push_back(std::move(cert));
    } else if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      foundKeyInCert = true;
    }
    return true;
  });
  if (certErr) {
    pair.err = certErr;
    return pair;
  }
  if (pair.chain.empty()) {
    pair.err = base::Text(
        foundKeyInCert
            ? fmt::format("tls: failed to find certificate PEM data in {}, but did find a private "
                          "key; PEM inputs may have been switched",
                          certName)
            : fmt::format("tls: failed to find any PEM data in {}", certName));
    return pair;
  }

  bool foundKeyBlock = false;
  bool foundCertInKey = false;
  forEachPemBlock(keyPem, [&](const PemBlock& b) {
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      foundKeyBlock = true;
      const unsigned char* p = b.der.data();
      pair.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size())));
      return false;
    }
    if (b.type == "CERTIFICATE") foundCertInKey = true;
    return true;
  });
  if (!foundKeyBlock) {
    pair.err = base::Text(
        foundCertInKey
            ? fmt::format("tls: found a certificate rather than a key in {}", keyName)
            : fmt::format("tls: failed to find any PEM data in {}", keyName));
    return pair;
  }
  if (!pair.key) {
    // The reason only: OpenSSL's texts about a key never carry its bytes.
    pair.err = OpenSSLError(fmt::format("tls: failed to parse private key {}", keyName));
    return pair;
  }
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    pair.err = base::Text(fmt::format(
        "tls: private key {} does not match the public key of {}", keyName, certName));
    pair.key.reset();
  }
  return pair;
}

}  // namespace

ClientTLSFiles::ClientTLSFiles(ClientTLSFiles&& other) noexcept
    : caPem(std::move(other.caPem)),
      certPem(std::move(other.certPem)),
      minVersion(other.minVersion),
      maxVersion(other.maxVersion) {
  keyPem.swap(other.keyPem);
  base::Wipe(other.keyPem);
}

ClientTLSFiles& ClientTLSFiles::operator=(ClientTLSFiles&& other) noexcept {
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

void SslCtxDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

Error OpenSSLError(std::string_view context) {
  const unsigned long code = ERR_get_error();
  std::string text(context);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    if (reason != nullptr) {
      text += reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text += buf;
    }
  }
  ERR_clear_error();
  return base::Platform("openssl", static_cast<long long>(code), std::move(text));
}

Error HandshakeError(const SSL* ssl, int rc, std::string_view context) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return base::Platform(
        "x509", verify,
        fmt::format("{}: certificate verify failed: {}", context,
                    X509_verify_cert_error_string(verify)));
  }
  const int err = SSL_get_error(ssl, rc);
  if (ERR_peek_error() != 0) return OpenSSLError(context);
  if (err == SSL_ERROR_SYSCALL && errno != 0) {
    return base::FromErrno(errno, context);
  }
  if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
    return base::Platform("openssl", 0, fmt::format("{}: connection closed by peer", context));
  }
  return base::Platform("openssl", 0, fmt::format("{}: SSL error {}", context, err));
}

Error SetServerName(SSL* ssl, std::string_view hostView) {
  if (hostView.empty()) {
    return base::Text("tls: no server name to check the server's certificate against");
  }
  const std::string host(hostView);
  unsigned char addr[16];
  const bool isIP = inet_pton(AF_INET, host.c_str(), addr) == 1 ||
                    inet_pton(AF_INET6, host.c_str(), addr) == 1;
  ERR_clear_error();
  if (isIP) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return OpenSSLError("tls: set expected IP address");
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return OpenSSLError("tls: set server name");
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) {
    return OpenSSLError("tls: set expected host name");
  }
  return {};
}

ClientContextResult NewClientContext(const ClientTLSFiles& files) {
  ClientContextResult out;
  ERR_clear_error();
  KeyPair pair = loadKeyPair(files.certPem, files.keyPem, "certificate", "key");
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
  for (const X509Ptr& cert : parseCACertificates(files.caPem)) {
    X509_STORE_add_cert(store, cert.get());  // a repeated certificate is harmless
  }
  ERR_clear_error();
  // Every certificate of the CA file is a trust anchor, self-signed or not.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);

  if (SSL_CTX_use_certificate(ctx.get(), pair.chain.front().get()) != 1) {
    out.err = OpenSSLError("tls: use client certificate");
    return out;
  }
  for (size_t i = 1; i < pair.chain.size(); ++i) {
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
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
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
  files.keyPem.swap(key.data);
  {
    const KeyPair pair = loadKeyPair(cert.data, files.keyPem, paths.cert, paths.key);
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
  if (files.err) return ClientContextResult{nullptr, files.err};
  return NewClientContext(files.files);
}

}  // namespace stelvar::ssl

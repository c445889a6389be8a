#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/ssl/openssl_util.h"

// The client side of the service's own TLS identity: the three certificate files found by the
// lookup rule, and the OpenSSL client context built from them.
//
// Certificate lookup, for each of the CA file, the client certificate and the client key: the
// name relative to the working directory if it exists (by doesFileExists), else the fixed name
// under "/etc/opt/ambrel/vesk" if that exists, else the relative name (whose read then fails
// with the file-not-found error):
//
//   CA certificates     "certs/rootCAs/SSCert.pem"  "/etc/opt/ambrel/vesk/certs/rootCAs/SSCert.pem"
//   client certificate  "certs/servercert.pem"      "/etc/opt/ambrel/vesk/certs/servercert.pem"
//   client private key  "certs/serverkey.pem"       "/etc/opt/ambrel/vesk/certs/serverkey.pem"
//
// Nothing is cached: every call looks the files up and reads them again. Nothing here logs;
// callers decide. All functions may be called from any thread.
namespace stelvar::ssl {

inline constexpr std::string_view kFixedCertRoot = "/etc/opt/ambrel/vesk";
inline constexpr std::string_view kCAFileName = "certs/rootCAs/SSCert.pem";
inline constexpr std::string_view kCertFileName = "certs/servercert.pem";
inline constexpr std::string_view kKeyFileName = "certs/serverkey.pem";

// Contents of the service's three certificate files (PEM) and the version range of the
// "server" settings. The key's bytes are wiped on destruction and when moved from; move-only.
struct ClientTLSFiles {
  std::string caPem;    // every certificate of the CA file (possibly none)
  std::string certPem;  // the client certificate chain, leaf first
  std::string keyPem;   // the client private key: never log or copy it into a text
  uint16_t minVersion = 0;
  uint16_t maxVersion = 0;

  ClientTLSFiles() = default;
  ClientTLSFiles(ClientTLSFiles&& other) noexcept;
  ClientTLSFiles& operator=(ClientTLSFiles&& other) noexcept;
  ClientTLSFiles(const ClientTLSFiles&) = delete;
  ClientTLSFiles& operator=(const ClientTLSFiles&) = delete;
  ~ClientTLSFiles();
};

// Which step of building the client configuration failed.
enum class InitTLSStep { kNone, kReadCA, kLoadKeyPair };

struct [[nodiscard]] ClientTLSFilesResult {
  ClientTLSFiles files;  // empty on failure
  Error err;
  InitTLSStep failedAt = InitTLSStep::kNone;
};

// Looks the three files up, reads the CA file (failure: kReadCA with the read error), reads the
// certificate and key files and checks that they form a key pair (failure: kLoadKeyPair), and
// takes the version range from the "server" settings. A CA file without any certificate is no
// error here. Logs nothing; the queue logs "Error while reading CA cert file, %v\n" or
// "Error while loading certificate and key pair, %v\n" by failedAt.
ClientTLSFilesResult LoadClientTLSFiles();

struct [[nodiscard]] ClientContextResult {
  SslCtxPtr ctx;
  Error err;
};

// An OpenSSL client context: a trust store holding only the CA file's certificates (never the
// system's roots; each of them is a trust anchor, and with none every handshake fails
// verification), the client chain and key, SSL_VERIFY_PEER, and the min/max protocol version.
// No groups or cipher lists are set. The caller names the server per connection with
// SetServerName (SNI and the expected host name) before the handshake.
ClientContextResult NewClientContext(const ClientTLSFiles& files);

// LoadClientTLSFiles + NewClientContext; logs nothing. The error is the one of the step that
// failed (see LoadClientTLSFiles).
ClientContextResult initTLS();

// Names the server of one connection made with a NewClientContext context: for a DNS name, sends
// it as SNI and makes the handshake check the certificate against it (wildcards only as a whole
// left-most label); for an IP literal, checks the certificate's IP addresses and sends no SNI.
// An empty host is an error: the certificate could not be checked.
Error SetServerName(SSL* ssl, std::string_view host);

// The error of a failed SSL_connect/SSL_do_handshake that returned `rc`: the certificate check's
// reason when verification failed (library "x509", X509_V_ERR_* number), else OpenSSL's reason
// (library "openssl"), else the socket's errno. Takes the thread's OpenSSL error queue.
Error HandshakeError(const SSL* ssl, int rc, std::string_view context = "tls handshake");

// Test seams: the fixed names under another root, and the settings from another file.
namespace internal {
struct CertFilePaths {
  std::string ca;
  std::string cert;
  std::string key;
};
std::string findCertFile(std::string_view relativeName, std::string_view fixedRoot);
CertFilePaths findCertFiles(std::string_view fixedRoot);
ClientTLSFilesResult loadClientTLSFiles(std::string_view fixedRoot,
                                        const std::string& settingsPath);
}  // namespace internal

}  // namespace stelvar::ssl

/*
 * Checks how the client's TLS files are found, loaded, turned into an SSL_CTX and used in real
 * handshakes with a local test server. The fixture supplies two temporary roots, one for the
 * working directory and one passed in as the fixed root, so each test decides which files exist
 * where. Relative names resolve against the process's working directory, so tests that load by
 * name enter work_ through ScopedWorkingDir first. Loader tests look at failedAt, the error text
 * and the returned contents; context tests go on to NewClientContext and ClientHandshake.
 */
#include "src/ssl/client_tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <filesystem>

#include "src/base/testing/scoped_env.h"
#include "src/ssl/testing/tls.h"

namespace stelvar::ssl {
namespace {

using base::testing::ScopedWorkingDir;
using testing::CertPath;
using testing::ClientHandshake;
using testing::ReadTestFile;
using testing::TempDir;
using testing::TlsTestServer;
using testing::WriteTestFile;

// Uses EXPECT because a fatal gtest assertion needs a void function; after a failed read the test
// is marked failed and goes on with whatever data came back.
std::string certText(const std::string& file) {
  testing::ReadResult r = ReadTestFile(CertPath(file));
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  return r.data;
}

// gtest makes a new fixture object for each test, so no two tests share work_ or fixedRoot_.
class ClientTLSTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. With an empty root, root + "/" + name
  // would point at the top of the file system.
  void SetUp() override {
    const auto& certs = testing::TestCertsDir();
    ASSERT_TRUE(certs.err.ok()) << certs.err.text();
    ASSERT_FALSE(work_.path().empty());
    ASSERT_FALSE(fixedRoot_.path().empty());
  }

  // Puts the CA, certificate and key files under `root` by their relative names.
  static void installCerts(const std::string& root, const std::string& ca, const std::string& cert,
                           const std::string& key) {
    // A failed ASSERT returns from this helper only; the calling test is marked failed but carries
    // on.
    ASSERT_TRUE(WriteTestFile(root + "/" + std::string(kCAFileName), certText(ca)).ok());
    ASSERT_TRUE(WriteTestFile(root + "/" + std::string(kCertFileName), certText(cert)).ok());
    ASSERT_TRUE(WriteTestFile(root + "/" + std::string(kKeyFileName), certText(key)).ok());
  }

  // Builds contents in memory, so context tests need nothing under either root. CA files are
  // joined in the order given: {"other-ca.pem", "ca.pem"} becomes one PEM text with the
  // certificates of both.
  static ClientTLSFiles files(const std::vector<std::string>& caFiles,
                              const std::string& cert = "client.pem",
                              const std::string& key = "client.key") {
    ClientTLSFiles f;
    for (const auto& ca : caFiles) f.caPem += certText(ca);
    f.certPem = certText(cert);
    f.keyPem = certText(key);
    f.minVersion = 771;
    f.maxVersion = 772;
    return f;
  }

  // The server takes ca.pem as its client CA whichever certificate it presents, so a test can vary
  // one side alone. The pointer is null when the start fails, so callers assert it before asking
  // for the port.
  std::unique_ptr<TlsTestServer> startServer(const std::string& cert, const std::string& key) {
    Error err;
    auto server = TlsTestServer::Start(
        {CertPath(cert), CertPath(key), /*clientCAFile=*/CertPath("ca.pem")}, &err);
    EXPECT_TRUE(server) << err.text();
    return server;
  }

  TempDir work_;       // stands in for the working directory
  TempDir fixedRoot_;  // stands in for /etc/opt/ambrel/vesk
};

// The files hold just "r" or "f", not PEM, so the lookup has to choose by presence without parsing
// anything. When neither place has them, the relative names are wanted, which is why later open
// errors name the relative path.
TEST_F(ClientTLSTest, LookupPrefersTheRelativeNameThenTheFixedOne) {
  ScopedWorkingDir cd(work_.path());
  ASSERT_TRUE(cd.ok());
  struct Case {
    const char* name;
    bool relative;
    bool fixed;
    bool wantFixed;
  };
  const Case cases[] = {
      {"both present", true, true, false},
      {"only fixed", false, true, true},
      {"neither", false, false, false},
      {"only relative", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both trees so that no row inherits files: "neither" runs right after a row that wrote
    // the fixed ones. Removing a directory that does not exist is no error.
    std::filesystem::remove_all(work_.path() + "/certs");
    std::filesystem::remove_all(fixedRoot_.path() + "/certs");
    for (std::string_view name : {kCAFileName, kCertFileName, kKeyFileName}) {
      if (c.relative) {
        ASSERT_TRUE(WriteTestFile(work_.path() + "/" + std::string(name), "r").ok());
      }
      if (c.fixed) {
        ASSERT_TRUE(WriteTestFile(fixedRoot_.path() + "/" + std::string(name), "f").ok());
      }
    }
    const internal::CertFilePaths got = internal::findCertFiles(fixedRoot_.path());
    // The empty prefix expects the bare relative name, not an absolute path under work_:
    // certs/rootCAs/SSCert.pem for the CA, as against the fixed root followed by that name.
    const std::string prefix = c.wantFixed ? fixedRoot_.path() + "/" : "";
    EXPECT_EQ(got.ca, prefix + std::string(kCAFileName));
    EXPECT_EQ(got.cert, prefix + std::string(kCertFileName));
    EXPECT_EQ(got.key, prefix + std::string(kKeyFileName));
  }
}

TEST_F(ClientTLSTest, MissingFilesFailAtTheirStepWithTheRelativeName) {
  ScopedWorkingDir cd(work_.path());
  ASSERT_TRUE(cd.ok());
  // This settings file is not written in this test, so the failures expected below also show that
  // its absence is not reported ahead of the CA or key pair step.
  const std::string settings = fixedRoot_.path() + "/tls.config";

  ClientTLSFilesResult r = internal::loadClientTLSFiles(fixedRoot_.path(), settings);
  EXPECT_EQ(r.failedAt, InitTLSStep::kReadCA);
  EXPECT_EQ(r.err.text(), "open certs/rootCAs/SSCert.pem: no such file or directory");
  // The system's number travels with the text, so a caller can recognise a missing file without
  // matching words.
  EXPECT_EQ(base::PlatformNumber(r.err, "errno"), ENOENT);

  // CA present, the key missing: the key pair step fails, naming the key file.
  ASSERT_TRUE(WriteTestFile(std::string(kCAFileName), certText("ca.pem")).ok());
  ASSERT_TRUE(WriteTestFile(std::string(kCertFileName), certText("client.pem")).ok());
  r = internal::loadClientTLSFiles(fixedRoot_.path(), settings);
  EXPECT_EQ(r.failedAt, InitTLSStep::kLoadKeyPair);
  EXPECT_EQ(r.err.text(), "open certs/serverkey.pem: no such file or directory");
  // The CA file exists this time, yet a failed load must not hand back its text.
  EXPECT_TRUE(r.files.caPem.empty());
}

TEST_F(ClientTLSTest, KeyPairMustMatch) {
  // Files go under the fixed root alone, so the load has to fall back to it before it meets a
  // certificate and key of different pairs.
  installCerts(fixedRoot_.path(), "ca.pem", "client.pem", "other-client.key");
  ScopedWorkingDir cd(work_.path());
  ASSERT_TRUE(cd.ok());
  const ClientTLSFilesResult r =
      internal::loadClientTLSFiles(fixedRoot_.path(), fixedRoot_.path() + "/tls.config");
  EXPECT_EQ(r.failedAt, InitTLSStep::kLoadKeyPair);
  EXPECT_NE(r.err.text().find("does not match"), std::string::npos) << r.err.text();
  EXPECT_TRUE(r.files.keyPem.empty());

  // The same check guards a context built from contents handed over directly.
  const ClientContextResult ctx =
      NewClientContext(files({"ca.pem"}, "client.pem", "other-client.key"));
  EXPECT_FALSE(ctx.ctx);
  EXPECT_TRUE(ctx.err);

  // Inputs swapped or not PEM at all are refused with a reason, never the key's content.
  for (auto [cert, key] : {std::pair{"client.key", "client.pem"}, {"empty-ca.pem", "client.key"}}) {
    SCOPED_TRACE(std::string(cert) + " + " + key);
    const ClientContextResult bad = NewClientContext(files({"ca.pem"}, cert, key));
    EXPECT_FALSE(bad.ctx);
    ASSERT_TRUE(bad.err);
    EXPECT_EQ(bad.err.text().find("PRIVATE KEY-----"), std::string::npos);
    // "MII" is how base64 begins for a DER sequence of 256 to 16383 bytes (30 82, then a length
    // byte below 40), so key material copied into the message would show up here even without its
    // PEM lines.
    EXPECT_EQ(bad.err.text().find("MII"), std::string::npos);
  }
}

TEST_F(ClientTLSTest, LoadsFromTheFixedRootWithTheSettingsVersions) {
  installCerts(fixedRoot_.path(), "ca.pem", "client.pem", "client-rsa.key");  // PKCS#1 key
  ASSERT_TRUE(WriteTestFile(fixedRoot_.path() + "/tls.config", "max_version=TLS12\n").ok());
  ScopedWorkingDir cd(work_.path());
  ASSERT_TRUE(cd.ok());
  ClientTLSFilesResult r =
      internal::loadClientTLSFiles(fixedRoot_.path(), fixedRoot_.path() + "/tls.config");
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.failedAt, InitTLSStep::kNone);
  EXPECT_EQ(r.files.caPem, certText("ca.pem"));
  EXPECT_EQ(r.files.certPem, certText("client.pem"));
  EXPECT_EQ(r.files.keyPem, certText("client-rsa.key"));
  // The settings name only a maximum, TLS12, which is 771; the minimum is 771 without a line of
  // its own, so a single version remains.
  EXPECT_EQ(r.files.minVersion, 771);
  EXPECT_EQ(r.files.maxVersion, 771);

  // A moved-from std::string is only in some valid state, not surely empty, so ClientTLSFiles
  // itself has to see to it that no key stays behind in the source.
  ClientTLSFiles moved = std::move(r.files);
  EXPECT_TRUE(r.files.keyPem.empty());  // NOLINT(bugprone-use-after-move): checks the wipe
  EXPECT_EQ(moved.keyPem, certText("client-rsa.key"));

  // The range reaches the handshake.
  auto server = startServer("server.pem", "server.key");
  ASSERT_TRUE(server);
  ClientContextResult ctx = NewClientContext(moved);
  ASSERT_TRUE(ctx.err.ok()) << ctx.err.text();
  const auto hs = ClientHandshake(ctx.ctx.get(), server->port(), "localhost");
  ASSERT_TRUE(hs.err.ok()) << hs.err.text();
  // A server with the same certificate settles on TLSv1.3 under the 771..772 range in the next
  // test, so TLSv1.2 here shows the maximum of 771 at work.
  EXPECT_EQ(hs.protocol, "TLSv1.2");
}

// Each row builds a new context and makes one handshake, varying the CA text, the server or the
// host name asked for. The servers are started once and the rows hold raw pointers to them, so the
// unique_ptrs must outlive the table.
TEST_F(ClientTLSTest, HandshakesTrustOnlyTheCAFile) {
  auto server = startServer("server.pem", "server.key");
  auto wrongHost = startServer("wronghost.pem", "wronghost.key");
  auto otherServer = startServer("other-server.pem", "other-server.key");
  ASSERT_TRUE(server && wrongHost && otherServer);

  struct Case {
    const char* name;
    std::vector<std::string> caFiles;
    TlsTestServer* peer;
    std::string host;
    long wantVerifyError;  // X509_V_OK: the handshake succeeds
    int wantTrusted;       // certificates in the context's trust store
  };
  const Case cases[] = {
      {"run's CA, localhost", {"ca.pem"}, server.get(), "localhost", X509_V_OK, 1},
      {"run's CA, IP address", {"ca.pem"}, server.get(), "127.0.0.1", X509_V_OK, 1},
      {"every certificate of the file is trusted",
       {"other-ca.pem", "ca.pem"},
       server.get(),
       "localhost",
       X509_V_OK,
       2},
      {"CA file without certificates",
       {"empty-ca.pem"},
       server.get(),
       "localhost",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       0},
      {"another CA",
       {"other-ca.pem"},
       server.get(),
       "localhost",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       1},
      {"server of another CA",
       {"ca.pem"},
       otherServer.get(),
       "localhost",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       1},
      {"certificate for another host",
       {"ca.pem"},
       wrongHost.get(),
       "localhost",
       X509_V_ERR_HOSTNAME_MISMATCH,
       1},
      {"host name not in the certificate",
       {"ca.pem"},
       server.get(),
       "wrong.invalid",
       X509_V_ERR_HOSTNAME_MISMATCH,
       1},
      {"subdomain of the certificate's name",
       {"ca.pem"},
       server.get(),
       "host.localhost",
       X509_V_ERR_HOSTNAME_MISMATCH,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientContextResult ctx = NewClientContext(files(c.caFiles));
    // Has to hold for the CA file without certificates too: the empty trust store shows up later,
    // as a verification error in the handshake.
    ASSERT_TRUE(ctx.err.ok()) << ctx.err.text();
    // Only the CA file's certificates, nothing of the system's trust store.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.ctx.get()))),
              c.wantTrusted);
    const auto hs = ClientHandshake(ctx.ctx.get(), c.peer->port(), c.host);
    if (c.wantVerifyError == X509_V_OK) {
      EXPECT_TRUE(hs.err.ok()) << hs.err.text();
      EXPECT_EQ(hs.protocol, "TLSv1.3");
    } else {
      ASSERT_TRUE(hs.err);
      // The number tells the causes apart: an issuer that isn't trusted against a good chain with
      // the wrong name. A row therefore can't pass by failing for another reason.
      EXPECT_EQ(base::PlatformNumber(hs.err, "x509"), c.wantVerifyError) << hs.err.text();
    }
  }
}

// Certificate and key match each other, so building the context succeeds; only their issuer is
// wrong for the server's client CA.
TEST_F(ClientTLSTest, ServerRefusesAClientOfAnotherCA) {
  auto server = startServer("server.pem", "server.key");
  ASSERT_TRUE(server);
  ClientContextResult ctx =
      NewClientContext(files({"ca.pem"}, "other-client.pem", "other-client.key"));
  ASSERT_TRUE(ctx.err.ok()) << ctx.err.text();
  const auto hs = ClientHandshake(ctx.ctx.get(), server->port(), "localhost");
  // In TLS 1.3 a client finishes its own side before the server has judged the client certificate,
  // so the refusal appears only in what the client reads afterwards.
  EXPECT_TRUE(hs.err);
  EXPECT_EQ(server->handshakes(), 0);
}

// initTLS takes no root, so the files go into the working directory, whose names the lookup
// prefers.
TEST_F(ClientTLSTest, InitTLSUsesTheWorkingDirectoryFiles) {
  installCerts(work_.path(), "ca.pem", "client.pem", "client.key");
  ScopedWorkingDir cd(work_.path());
  ASSERT_TRUE(cd.ok());
  ClientContextResult ctx = initTLS();
  ASSERT_TRUE(ctx.err.ok()) << ctx.err.text();
  auto server = startServer("server.pem", "server.key");
  ASSERT_TRUE(server);
  const auto hs = ClientHandshake(ctx.ctx.get(), server->port(), "localhost");
  EXPECT_TRUE(hs.err.ok()) << hs.err.text();

  // An empty CA file is no error for initTLS; the handshake fails verification.
  ASSERT_TRUE(WriteTestFile(std::string(kCAFileName), certText("empty-ca.pem")).ok());
  // The second call must read the files anew, or the replaced CA file would go unnoticed. The
  // server and the client pair stay the same, so the CA text is the only change.
  ctx = initTLS();
  ASSERT_TRUE(ctx.err.ok()) << ctx.err.text();
  const auto refused = ClientHandshake(ctx.ctx.get(), server->port(), "localhost");
  EXPECT_EQ(base::PlatformNumber(refused.err, "x509"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
      << refused.err.text();
}

// Giving OpenSSL's SSL_set1_host an empty name turns the host name check off, so an empty host has
// to be an error and not be passed on.
TEST(SetServerName, EmptyHostIsRefused) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ctx);
  // SSL_new takes its own reference to the context, so the order in which the two are freed
  // doesn't matter.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  EXPECT_TRUE(SetServerName(ssl.get(), ""));
}

}  // namespace
}  // namespace stelvar::ssl

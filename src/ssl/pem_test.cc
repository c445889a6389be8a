/*
 * Feeds the PEM readers and the OpenSSL error helpers with test certificate files and hand-made
 * blocks, and compares the chains, keys and error texts that come back. The tests are tables run
 * by a loop, some with extra checks after it. The PEM tests need the certificate set, while the
 * error test fills the queue itself. That queue belongs to the thread, so what one call leaves
 * there would reach the next; the loops therefore check that it is empty.
 */
#include "src/ssl/pem.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "src/ssl/openssl_util.h"
#include "src/ssl/testing/tls.h"

namespace stelvar::ssl {
namespace {

// A failed read is recorded but doesn't end the test, since ASSERT macros need a function
// returning void.
std::string certText(const std::string& file) {
  testing::ReadResult r = testing::ReadTestFile(testing::CertPath(file));
  EXPECT_TRUE(r.err.ok()) << r.err.text();
  return r.data;
}

// A well-formed block whose body is not DER of anything.
std::string junkBlock(const std::string& type) {
  // The body is valid base64, so a reader gets through the block and fails only when it parses the
  // bytes; in kMalformed reading the block already fails.
  return "-----BEGIN " + type + "-----\nbm90IGRlcg==\n-----END " + type + "-----\n";
}
// A block that can't be read at all (its body isn't base64).
const std::string kMalformed = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";

class PemTest : public ::testing::Test {
 protected:
  // GoogleTest doesn't run the test body after a fatal failure in SetUp, so the tests use the
  // files without checking again.
  void SetUp() override {
    const testing::CertsDir& certs = testing::TestCertsDir();
    ASSERT_TRUE(certs.err.ok()) << certs.err.text();
  }
};

TEST_F(PemTest, KeyPairFaults) {
  const std::string cert = certText("client.pem");
  const std::string key = certText("client.key");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string err;  // empty: a pair; a text ending in ": " is a prefix
  };
  // The loop names the inputs C and K, so each error shows which of the two it blames. With the
  // inputs switched the certificate side is reported, as it is read first.
  const Case cases[] = {
      {"PKCS#8 key", cert, key, ""},
      {"PKCS#1 key", cert, certText("client-rsa.key"), ""},
      {"chain after text and another block", "Bag Attributes\n" + junkBlock("PUBLIC KEY") + cert,
       key, ""},
      {"inputs switched", key, cert,
       "tls: failed to find certificate PEM data in C, but did find a private key; PEM inputs may "
       "have been switched"},
      {"no certificate", "", key, "tls: failed to find any PEM data in C"},
      {"certificate that doesn't parse", cert + junkBlock("CERTIFICATE"), key,
       "tls: failed to parse certificate in C: "},
      {"certificate for a key", cert, cert, "tls: found a certificate rather than a key in K"},
      {"no key", cert, "", "tls: failed to find any PEM data in K"},
      {"key that doesn't parse", cert, junkBlock("RSA PRIVATE KEY"),
       "tls: failed to parse private key K"},
      {"another key", cert, certText("other-client.key"),
       "tls: private key K does not match the public key of C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyPair pair = LoadKeyPair(c.cert, c.key, "C", "K");
    EXPECT_EQ(ERR_peek_error(), 0u);
    if (c.err.empty()) {
      ASSERT_TRUE(pair.err.ok()) << pair.err.text();
      EXPECT_EQ(pair.chain.size(), 1u);
      EXPECT_TRUE(pair.key);
      continue;
    }
    // Neither half may survive a failure. The row with another key is the telling one: chain and
    // key both parse there and must still be dropped.
    EXPECT_TRUE(pair.chain.empty());
    EXPECT_FALSE(pair.key);
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(pair.err.text().starts_with(c.err)) << pair.err.text();
      EXPECT_GT(pair.err.text().size(), c.err.size());
    } else {
      EXPECT_EQ(pair.err.text(), c.err);
    }
  }
}

TEST_F(PemTest, MalformedBlocksAreSkippedOrEndTheText) {
  const std::string ca = certText("ca.pem");
  const std::string other = certText("other-ca.pem");
  const std::string key = certText("client.key");
  struct Case {
    const char* name;
    std::string pem;
    size_t skipping;  // certificates found by MalformedPem::kSkip
    size_t stopping;  // ... and by MalformedPem::kStop
  };
  // A block that reads well but doesn't parse isn't malformed, so both modes go past it. With ca +
  // kMalformed + other, kSkip finds 2 certificates, while kStop ends at the bad block and finds 1.
  const Case cases[] = {
      {"two certificates", ca + other, 2, 2},
      {"a key between them", ca + key + other, 2, 2},
      {"one that doesn't parse", ca + junkBlock("CERTIFICATE") + other, 2, 2},
      {"one with headers",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\nbm90\n"
       "-----END CERTIFICATE-----\n" +
           other,
       1, 1},
      {"malformed first", kMalformed + ca + other, 2, 0},
      {"malformed between", ca + kMalformed + other, 2, 1},
      {"no end line", ca + "-----BEGIN CERTIFICATE-----\nbm90\n", 1, 1},
      {"none", certText("empty-ca.pem"), 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseCACertificates(c.pem, MalformedPem::kSkip).size(), c.skipping);
    EXPECT_EQ(ParseCACertificates(c.pem, MalformedPem::kStop).size(), c.stopping);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  // A malformed block before the key: skipped, or the end of the text.
  EXPECT_TRUE(ParsePrivateKey(kMalformed + key, "K", MalformedPem::kSkip).key);
  // Nothing readable comes before the bad block, so kStop reports a text without PEM data and
  // never reaches the key.
  EXPECT_EQ(ParsePrivateKey(kMalformed + key, "K", MalformedPem::kStop).err.text(),
            "tls: failed to find any PEM data in K");
  EXPECT_EQ(ParseCertificateChain(kMalformed + certText("client.pem"), "C", MalformedPem::kStop)
                .err.text(),
            "tls: failed to find any PEM data in C");
}

TEST(OpenSSLErrorTest, FormsOfTheQueue) {
  // Two errors: the oldest and the newest differ.
  auto queueTwo = [] {
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  };
  struct Case {
    const char* name;
    bool queue;
    ErrorForm form;
    std::string text;  // a text ending in "*" is a prefix, then the given suffix
    std::string suffix;
    bool newestCode;
  };
  const Case cases[] = {
      {"oldest reason", true, ErrorForm::kOldestReason, "ctx: cert already in hash table", "",
       false},
      {"newest line", true, ErrorForm::kNewestLine, "ctx: error:*", ":PEM routines::no start line",
       true},
      {"empty queue", false, ErrorForm::kOldestReason, "ctx", "", false},
      {"empty queue, line", false, ErrorForm::kNewestLine, "ctx", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    if (c.queue) queueTwo();
    // Peeking leaves the queue as it is and must come before OpenSSLError, which empties it. On an
    // empty queue the peek returns 0, so 0 is then the number expected in the error.
    const unsigned long want = c.newestCode ? ERR_peek_last_error() : ERR_peek_error();
    const Error err = OpenSSLError("ctx", c.form);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(base::PlatformNumber(err, "openssl"), static_cast<long long>(want));
    // For "ctx: error:*" the text must start with "ctx: error:" and end with the suffix, which
    // leaves the error code between them open.
    if (c.text.ends_with("*")) {
      EXPECT_TRUE(err.text().starts_with(c.text.substr(0, c.text.size() - 1))) << err.text();
      EXPECT_TRUE(err.text().ends_with(c.suffix)) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.text);
    }
  }

  queueTwo();
  const std::string all = TakeOpenSSLErrors();
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_TRUE(all.starts_with("error:")) << all;
  const size_t sep = all.find("; error:");
  ASSERT_NE(sep, std::string::npos) << all;
  EXPECT_TRUE(all.substr(0, sep).ends_with(":cert already in hash table")) << all;
  EXPECT_TRUE(all.ends_with(":PEM routines::no start line")) << all;
  // The first call took both errors, joined oldest first, so a second one finds nothing.
  EXPECT_EQ(TakeOpenSSLErrors(), "");
}

}  // namespace
}  // namespace stelvar::ssl

#include "src/crypt/gcm.h"

#include <gtest/gtest.h>

#include "src/crypt/testing/hex.h"
#include "src/log/testing/log_capture.h"

namespace stelvar::crypt {
namespace {

using testing::Hex;
using testing::Unhex;

// AES-256-GCM, 96-bit IV, no additional data: test case 15 of the GCM submission.
const std::string kKey = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const std::string kNonce = Unhex("cafebabefacedbaddecaf888");
const std::string kPlain = Unhex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
const std::string kCipher = Unhex(
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad");
const std::string kTag = Unhex("b094dac5d93471bdec1a502270e3cc6c");

TEST(DecryptGCMTest, StoredLayouts) {
  const std::string emptySealed = SealGCM("", kKey).sealed;
  ASSERT_EQ(emptySealed.size(), 28u);
  struct Case {
    const char* name;
    std::string encrypted;
    std::string key;
    bool ok;
    std::string plain;
    std::string errText;
    bool logsFailure;
  };
  const Case cases[] = {
      {"nonce last", kCipher + kTag + kNonce, kKey, true, kPlain, "", false},
      {"nonce first", kNonce + kCipher + kTag, kKey, false, "",
       "cipher: message authentication failed", true},
      {"tag changed", kCipher + Unhex("b094dac5d93471bdec1a502270e3cc6d") + kNonce, kKey, false, "",
       "cipher: message authentication failed", true},
      {"15 bytes", std::string(15, 'x'), kKey, false, "",
       "ErrInternalError: Failed to decrypt, ciphertext too short", false},
      {"16 bytes", std::string(16, 'x'), kKey, false, "", "cipher: message authentication failed",
       true},
      {"20 bytes", std::string(20, 'x'), kKey, false, "", "cipher: message authentication failed",
       true},
      {"28 bytes of an empty password", emptySealed, kKey, true, "", "", false},
      {"key of 20 bytes", kCipher + kTag + kNonce, std::string(20, 'k'), false, "",
       "crypto/aes: invalid key size 20", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log("debug");
    DecryptResult r = DecryptGCM(c.encrypted, c.key);
    EXPECT_EQ(r.err.ok(), c.ok) << r.err.text();
    if (c.ok) {
      EXPECT_EQ(Hex(r.plain.view()), Hex(c.plain));
      // Decrypted into its locked buffer, never into an ordinary string.
      EXPECT_TRUE(r.plain.empty() || r.plain.locked());
    } else {
      EXPECT_EQ(r.err.text(), c.errText);
    }
    EXPECT_TRUE(log.Contains(fmt::format(R"(msg="Before Decrypt: {}\n")", c.encrypted.size())));
    EXPECT_TRUE(log.Contains(fmt::format(R"(msg="Key: {}\n")", c.key.size())));
    EXPECT_EQ(log.Contains(R"(level="error" msg="Failed to decrypt : )"), c.logsFailure)
        << log.All();
  }
}

TEST(DecryptGCMTest, SealsAndOpensWithEveryKeySize) {
  log::testing::LogCapture log("error");
  for (const std::size_t size : {16u, 24u, 32u}) {
    SCOPED_TRACE(size);
    const std::string key(size, static_cast<char>(size));
    SealResult sealed = SealGCM("s3cret password", key);
    ASSERT_TRUE(sealed.err.ok()) << sealed.err.text();
    ASSERT_EQ(sealed.sealed.size(), 15u + kGcmTagSize + kGcmNonceSize);
    DecryptResult opened = DecryptGCM(sealed.sealed, key);
    EXPECT_EQ(opened.plain.view(), "s3cret password");
    EXPECT_TRUE(opened.plain.locked());
    EXPECT_NE(SealGCM("s3cret password", key).sealed, sealed.sealed) << "the nonce is fresh";
  }
}

}  // namespace
}  // namespace stelvar::crypt

#include "src/crypt/rsa_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/base/file_read.h"

namespace stelvar::crypt {
namespace {

namespace fs = std::filesystem;

// The file's content; empty when it can't be read.
std::string ReadFile(const fs::path& p) { return base::ReadWholeFile(p.string()).data; }

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

// One 2048-bit pair for the whole program, written to a temporary directory so that the openssl
// command can check our formats independently.
class RsaKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/crypt-rsa-XXXXXX";
    dir_ = new fs::path(::mkdtemp(tmpl));
    pair_ = new KeyPairPem(GenerateRsaKeyPair(2048));
    ASSERT_TRUE(pair_->err.ok()) << pair_->err.text();
    WriteFile(*dir_ / "private.pem", pair_->privatePem.str());
    WriteFile(*dir_ / "public.pem", pair_->publicPem);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete pair_;
  }
  static int Openssl(const std::string& args) {
    return std::system(
        ("cd " + dir_->string() + " && openssl " + args + " >/dev/null 2>&1").c_str());
  }
  static RsaPrivateKey ParsedKey() {
    auto der = FirstPemBlock(pair_->privatePem.str());
    EXPECT_TRUE(der.has_value());
    PrivateKeyResult key = ParsePKCS1PrivateKey(der->str());
    EXPECT_TRUE(key.err.ok()) << key.err.text();
    return key.key;
  }

  static fs::path* dir_;
  static KeyPairPem* pair_;
};
fs::path* RsaKeyTest::dir_ = nullptr;
KeyPairPem* RsaKeyTest::pair_ = nullptr;

TEST_F(RsaKeyTest, GeneratedPairHasTheExpectedPemForms) {
  EXPECT_TRUE(pair_->privatePem.str().starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(pair_->publicPem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(Openssl("rsa -in private.pem -check -noout"), 0);
}

TEST_F(RsaKeyTest, FirstPemBlockSkipsTextAndIgnoresTheLabel) {
  const std::string body = "-----\nAAEC\nAw==\n-----END ";
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"plain", "-----BEGIN X" + body + "X-----\n", std::string("\x00\x01\x02\x03", 4)},
      {"text before, other label",
       "Bag Attributes\n  x: y\n-----BEGIN ANYTHING" + body + "ANYTHING-----\n",
       std::string("\x00\x01\x02\x03", 4)},
      {"first of two", "-----BEGIN A-----\nBA==\n-----END A-----\n-----BEGIN B" + body + "B-----",
       std::string("\x04")},
      {"unterminated first", "-----BEGIN A-----\nBA==\n-----BEGIN B" + body + "B-----",
       std::string("\x00\x01\x02\x03", 4)},
      {"bad base64", "-----BEGIN A-----\nB*==\n-----END A-----\n", std::nullopt},
      {"no block", "just text", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FirstPemBlock(c.content);
    ASSERT_EQ(got.has_value(), c.bytes.has_value());
    if (got) {
      EXPECT_EQ(got->str(), *c.bytes);
    }
  }
}

TEST_F(RsaKeyTest, OnlyPkcs1PrivateKeysParse) {
  ASSERT_FALSE(ParsedKey().empty());
  ASSERT_EQ(Openssl("pkcs8 -topk8 -nocrypt -in private.pem -out pkcs8.pem"), 0);
  auto pkcs8 = FirstPemBlock(ReadFile(*dir_ / "pkcs8.pem"));
  ASSERT_TRUE(pkcs8.has_value());
  EXPECT_FALSE(ParsePKCS1PrivateKey(pkcs8->str()).err.ok());
  auto pub = FirstPemBlock(pair_->publicPem);
  EXPECT_FALSE(ParsePKCS1PrivateKey(pub->str()).err.ok());
  EXPECT_FALSE(ParsePKCS1PrivateKey("not der").err.ok());
}

TEST_F(RsaKeyTest, OaepSha256InteroperatesWithOpenssl) {
  const RsaPrivateKey key = ParsedKey();
  const std::string serviceKey(32, '\x5a');
  WriteFile(*dir_ / "service.key", serviceKey);
  ASSERT_EQ(Openssl("pkeyutl -encrypt -pubin -inkey public.pem -in service.key -out wrapped.bin "
                    "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
                    "-pkeyopt rsa_mgf1_md:sha256"),
            0);
  const std::string wrapped = ReadFile(*dir_ / "wrapped.bin");
  ASSERT_EQ(wrapped.size(), 256u);
  OaepResult plain = OAEPDecrypt(key, wrapped);
  ASSERT_TRUE(plain.err.ok()) << plain.err.text();
  EXPECT_EQ(plain.plain.view(), serviceKey);
  EXPECT_TRUE(plain.plain.locked()) << "the unwrapped key belongs in a locked buffer";

  // Our wrapping opens with openssl's OAEP-SHA256 too, and not with its SHA-1 default.
  WrapResult ours = OAEPEncrypt(pair_->publicPem, serviceKey);
  ASSERT_TRUE(ours.err.ok()) << ours.err.text();
  WriteFile(*dir_ / "ours.bin", ours.wrapped);
  EXPECT_EQ(Openssl("pkeyutl -decrypt -inkey private.pem -in ours.bin -out ours.key "
                    "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
                    "-pkeyopt rsa_mgf1_md:sha256"),
            0);
  EXPECT_EQ(ReadFile(*dir_ / "ours.key"), serviceKey);
  EXPECT_NE(Openssl("pkeyutl -decrypt -inkey private.pem -in ours.bin -out sha1.key "
                    "-pkeyopt rsa_padding_mode:oaep"),
            0);

  std::string damaged = wrapped;
  damaged[10] ^= 1;
  EXPECT_FALSE(OAEPDecrypt(key, damaged).err.ok());
  EXPECT_FALSE(OAEPDecrypt(key, wrapped.substr(1)).err.ok());
}

}  // namespace
}  // namespace stelvar::crypt

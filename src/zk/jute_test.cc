/*
 * Checks the wire encoding against bytes written out by hand, then the decoders against good,
 * short and corrupt input. Expected bytes are literal where the layout itself is under test, and
 * round trips cover the longer records. Decoders borrow their input, so each one here reads from a
 * string that outlives it. One more test pins the digest identity to a known result.
 */
#include "src/zk/jute.h"

#include <gtest/gtest.h>

#include <functional>

#include "src/zk/digest.h"

namespace stelvar::zk {
namespace {

// Takes ints so that values such as 0xff need no cast at the call, and builds the string byte by
// byte so that zeros do not end it as they would in a C string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Table of one encode call and its exact bytes per case; a new Encoder for each case keeps earlier
// output out of the comparison.
TEST(JuteTest, EncodesEachKind) {
  struct Case {
    const char* name;
    std::function<void(Encoder&)> encode;
    std::string want;
  };
  const Case cases[] = {
      {"int32", [](Encoder& e) { e.Int32(0x01020304); }, bytes({1, 2, 3, 4})},
      {"negative int32", [](Encoder& e) { e.Int32(-2); }, bytes({0xff, 0xff, 0xff, 0xfe})},
      {"int64", [](Encoder& e) { e.Int64(0x0102030405060708); }, bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {"bool is one byte",
       [](Encoder& e) {
         e.Bool(true);
         e.Bool(false);
       },
       bytes({1, 0})},
      {"null buffer", [](Encoder& e) { e.Buffer(std::nullopt); }, bytes({0xff, 0xff, 0xff, 0xff})},
      {"empty buffer", [](Encoder& e) { e.Buffer(std::string()); }, bytes({0, 0, 0, 0})},
      {"buffer", [](Encoder& e) { e.Buffer(std::string("ab")); }, bytes({0, 0, 0, 2, 'a', 'b'})},
      {"string", [](Encoder& e) { e.String("/x"); }, bytes({0, 0, 0, 2, '/', 'x'})},
      {"string vector",
       [](Encoder& e) {
         e.StringVector({"a", ""});
       },
       bytes({0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0})},
      {"request header",
       [](Encoder& e) {
         Encode(e, RequestHeader{-2, kOpPing});
       },
       bytes({0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 11})},
      {"acl list",
       [](Encoder& e) {
         Encode(e, std::vector<ACL>{{kPermAll, "digest", "u:h"}});
       },
       bytes({0,   0,   0,   1,   0,   0, 0, 31, 0, 0,   0,   6,  'd',
              'i', 'g', 'e', 's', 't', 0, 0, 0,  3, 'u', ':', 'h'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder e;
    c.encode(e);
    EXPECT_EQ(e.bytes(), c.want);
  }
}

TEST(JuteTest, ConnectRequestEndsWithOneByteReadOnlyFlag) {
  ConnectRequest r;
  r.lastZxidSeen = 7;
  r.timeOut = 1000;
  r.sessionId = 9;
  Encoder e;
  Encode(e, r);
  // 4 + 8 + 4 + 8 + (4 + 16) + 1
  ASSERT_EQ(e.bytes().size(), 45u);
  // The flag has to be the last byte, so a wider flag or a field added after it fails here or in
  // the size check.
  EXPECT_EQ(e.bytes().back(), '\0');
  Decoder d(e.bytes());
  EXPECT_EQ(d.Int32(), 0);
  EXPECT_EQ(d.Int64(), 7);
  EXPECT_EQ(d.Int32(), 1000);
  EXPECT_EQ(d.Int64(), 9);
  EXPECT_EQ(d.Buffer(), std::string(16, '\0'));
  EXPECT_FALSE(d.Bool());
  EXPECT_TRUE(d.ok());
  // Nothing left over shows that the reads above account for each of the 45 bytes.
  EXPECT_EQ(d.remaining(), 0u);
}

// Compares the value and ok() together, because a null buffer and a failed read both give nullopt:
// ff ff ff ff must leave ok() true, ff ff ff fe must not.
TEST(JuteTest, DecodesBuffersKeepingNullApartFromEmpty) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"null", bytes({0xff, 0xff, 0xff, 0xff}), true, std::nullopt},
      {"empty", bytes({0, 0, 0, 0}), true, std::string()},
      {"data", bytes({0, 0, 0, 1, 'x'}), true, std::string("x")},
      {"short data", bytes({0, 0, 0, 3, 'x'}), false, std::nullopt},
      {"negative length", bytes({0xff, 0xff, 0xff, 0xfe}), false, std::nullopt},
      {"short length", bytes({0, 0}), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d(c.in);
    EXPECT_EQ(d.Buffer(), c.want);
    EXPECT_EQ(d.ok(), c.ok);
  }
}

TEST(JuteTest, StatRoundTripsIn68Bytes) {
  // Each field gets a different value, so reading two of them in swapped order breaks the
  // comparison.
  Stat s{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  Encoder e;
  Encode(e, s);
  ASSERT_EQ(e.bytes().size(), 68u);
  Decoder d(e.bytes());
  EXPECT_EQ(DecodeStat(d), s);
  EXPECT_TRUE(d.ok());

  // The first ten fields take 60 bytes, leaving 7 for the 8-byte pzxid, so the last read fails.
  // Cutting a string_view instead of the string avoids a temporary, which the Decoder constructor
  // refuses.
  Decoder shortStat(std::string_view(e.bytes()).substr(0, 67));
  DecodeStat(shortStat);
  EXPECT_FALSE(shortStat.ok());
}

TEST(JuteTest, DecodesRepliesAndRejectsCorruptOnes) {
  // Reply header of a notification, then the event.
  std::string in =
      bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0,   0,
             0,    0,    0,    0,    3,    0,    0,    0,    3,    0,    0,    0,    2, '/', 'a'});
  // One decoder reads both parts: the header uses the first 16 bytes and the event starts where it
  // stopped.
  Decoder d(in);
  ReplyHeader h = DecodeReplyHeader(d);
  EXPECT_EQ(h.xid, kXidNotification);
  EXPECT_EQ(h.zxid, -1);
  EXPECT_EQ(h.err, 0);
  WatcherEvent ev = DecodeWatcherEvent(d);
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(ev.type, 3);
  EXPECT_EQ(ev.state, 3);
  EXPECT_EQ(ev.path, "/a");

  // A vector count far beyond the bytes left must not allocate or read past the end.
  const std::string huge = bytes({0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0});
  // The count is 0x7fffffff with 4 bytes left, room for one element at most, so the read fails
  // before it reserves memory.
  Decoder v(huge);
  EXPECT_TRUE(v.StringVector().empty());
  EXPECT_FALSE(v.ok());

  // Connect response: with and without the trailing read-only flag (37 and 36 bytes).
  Encoder e;
  // The response is put together field by field, since the client has only a decoder for it: 4 + 4
  // + 8 + (4 + 16) = 36 bytes.
  e.Int32(0);
  e.Int32(4000);
  e.Int64(0x1234);
  e.Buffer(std::string(16, 'p'));
  ConnectResponse r;
  ASSERT_TRUE(Decode(e.bytes(), &r));
  EXPECT_EQ(r.timeOut, 4000);
  EXPECT_EQ(r.sessionId, 0x1234);
  EXPECT_EQ(r.passwd, std::string(16, 'p'));
  e.Bool(false);
  ASSERT_EQ(e.bytes().size(), 37u);
  EXPECT_TRUE(Decode(e.bytes(), &r));
  // 20 bytes end right after the password's length, which promises 16 bytes that are not there.
  EXPECT_FALSE(Decode(std::string_view(e.bytes()).substr(0, 20), &r));
}

TEST(JuteTest, FramePrefixesLength) {
  // The length counts the payload alone, not its own four bytes, so an empty payload gives four
  // zeros.
  EXPECT_EQ(Frame("abc"), bytes({0, 0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(Frame(""), bytes({0, 0, 0, 0}));
}

// A fixed expected value catches a change of separator, hash or base64 padding, which a comparison
// with freshly computed output could miss.
TEST(DigestTest, IdentityIsUserAndBase64OfSha1) {
  EXPECT_EQ(DigestIdentity("user", "password"), "user:tpUq/4Pn5A64fVZyQ0gOJ8ZWqkY=");
}

}  // namespace
}  // namespace stelvar::zk

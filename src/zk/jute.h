#pragma once

// The jute encoding of the ZooKeeper client protocol: big-endian integers, one-byte booleans,
// length-prefixed buffers and strings (length -1 = null), counted vectors. Only the messages the
// client speaks are here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stelvar::zk {

// Appends encoded values to a byte string.
class Encoder {
 public:
  void Int32(int32_t v);
  void Int64(int64_t v);
  // One byte on the wire: a four-byte flag would be read as its first byte (0).
  void Bool(bool v);
  // Null data is written as length -1, empty data as length 0.
  void Buffer(const std::optional<std::string>& v);
  void String(std::string_view v);
  void StringVector(const std::vector<std::string>& v);
  // Makes room for `n` bytes in all, so that no later write moves the bytes written so far (a
  // moved buffer is freed as it was, which matters when it holds a credential).
  void Reserve(size_t n) { out_.reserve(n); }

  const std::string& bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads encoded values from a byte string. A read past the end or a bad length sets the failed
// flag and yields zero values; callers check ok() once after reading a whole message.
// "in" must stay live while the decoder is in use, so a temporary string is refused.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}
  explicit Decoder(std::string&&) = delete;

  int32_t Int32();
  int64_t Int64();
  bool Bool();
  std::optional<std::string> Buffer();
  std::string String();
  std::vector<std::string> StringVector();

  bool ok() const { return ok_; }
  size_t remaining() const { return in_.size() - pos_; }

 private:
  bool take(size_t n, const char** p);

  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Node status as the server reports it (68 bytes on the wire).
struct Stat {
  int64_t czxid = 0;
  int64_t mzxid = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  int32_t version = 0;
  int32_t cversion = 0;
  int32_t aversion = 0;
  int64_t ephemeralOwner = 0;
  int32_t dataLength = 0;
  int32_t numChildren = 0;
  int64_t pzxid = 0;

  friend bool operator==(const Stat&, const Stat&) = default;
};
void Encode(Encoder& e, const Stat& s);
Stat DecodeStat(Decoder& d);

// Permission bits of an ACL entry.
enum Perm : int32_t {
  kPermRead = 1,
  kPermWrite = 2,
  kPermCreate = 4,
  kPermDelete = 8,
  kPermAdmin = 16,
  kPermAll = 31,
};

struct ACL {
  int32_t perms = 0;
  std::string scheme;
  std::string id;

  friend bool operator==(const ACL&, const ACL&) = default;
};
void Encode(Encoder& e, const std::vector<ACL>& acls);

enum OpCode : int32_t {
  kOpNotification = 0,
  kOpCreate = 1,
  kOpDelete = 2,
  kOpExists = 3,
  kOpGetData = 4,
  kOpSetData = 5,
  kOpGetChildren = 8,
  kOpPing = 11,
  kOpCloseSession = -11,
  kOpAuth = 100,
  kOpSetWatches = 101,
};

// Reserved xids of replies that match no numbered request.
enum SpecialXid : int32_t {
  kXidNotification = -1,
  kXidPing = -2,
  kXidAuth = -4,
  kXidSetWatches = -8,
};

struct ConnectRequest {
  int32_t protocolVersion = 0;
  int64_t lastZxidSeen = 0;
  int32_t timeOut = 0;
  int64_t sessionId = 0;
  std::string passwd = std::string(16, '\0');
  bool readOnly = false;
};
void Encode(Encoder& e, const ConnectRequest& r);

struct ConnectResponse {
  int32_t protocolVersion = 0;
  int32_t timeOut = 0;
  int64_t sessionId = 0;
  std::string passwd;
  bool readOnly = false;
};
// The trailing read-only flag is optional: older servers end after the password.
bool Decode(std::string_view frame, ConnectResponse* r);

struct RequestHeader {
  int32_t xid = 0;
  int32_t type = 0;
};
void Encode(Encoder& e, const RequestHeader& h);

struct ReplyHeader {
  int32_t xid = 0;
  int64_t zxid = 0;
  int32_t err = 0;
};
ReplyHeader DecodeReplyHeader(Decoder& d);

struct WatcherEvent {
  int32_t type = 0;
  int32_t state = 0;
  std::string path;
};
WatcherEvent DecodeWatcherEvent(Decoder& d);

// Prefixes a payload with its big-endian length.
std::string Frame(std::string_view payload);

}  // namespace stelvar::zk

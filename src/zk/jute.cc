/*
 * Converts protocol messages to and from their wire bytes. Encoder methods append to one growing
 * string; Decoder methods move a position through a borrowed view, and each fixed-size or
 * length-prefixed read goes through take(), which holds the bounds check. The message functions
 * are plain sequences of these calls, so the order of the calls is the wire format. Frame() adds
 * the outer length once a payload is complete.
 */
#include "src/zk/jute.h"

#include <cstring>

namespace stelvar::zk {

namespace {
// Writes the highest byte first: for 0x01020304 and 4 bytes the shifts are 24, 16, 8 and 0, giving
// 1, 2, 3, 4.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t getBE(const char* p, int bytes) {
  uint64_t v = 0;
  // The unsigned cast matters: where char is signed, a byte of 0xff would widen to all ones and
  // overwrite the higher bytes already in v.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
}  // namespace

void Encoder::Int32(int32_t v) { putBE(out_, static_cast<uint32_t>(v), 4); }
void Encoder::Int64(int64_t v) { putBE(out_, static_cast<uint64_t>(v), 8); }
void Encoder::Bool(bool v) { out_.push_back(v ? 1 : 0); }

void Encoder::Buffer(const std::optional<std::string>& v) {
  if (!v) {
    Int32(-1);
    return;
  }
  Int32(static_cast<int32_t>(v->size()));
  out_.append(*v);
}

void Encoder::String(std::string_view v) {
  Int32(static_cast<int32_t>(v.size()));
  out_.append(v);
}

void Encoder::StringVector(const std::vector<std::string>& v) {
  Int32(static_cast<int32_t>(v.size()));
  for (const auto& s : v) String(s);
}

// Failure is sticky: after one short read, later reads fail too, even if they would fit, so a
// message cannot resume at a wrong position. pos_ stays put on failure and *p is not set.
bool Decoder::take(size_t n, const char** p) {
  if (!ok_ || remaining() < n) {
    ok_ = false;
    return false;
  }
  *p = in_.data() + pos_;
  pos_ += n;
  return true;
}

int32_t Decoder::Int32() {
  const char* p;
  return take(4, &p) ? static_cast<int32_t>(static_cast<uint32_t>(getBE(p, 4))) : 0;
}

int64_t Decoder::Int64() {
  const char* p;
  return take(8, &p) ? static_cast<int64_t>(getBE(p, 8)) : 0;
}

bool Decoder::Bool() {
  const char* p;
  return take(1, &p) ? *p != 0 : false;
}

// nullopt stands for both a null buffer and a failed read, and ok() tells them apart. Length -1
// leaves ok_ true, while -2, or 3 with one byte left, clears it.
std::optional<std::string> Decoder::Buffer() {
  const int32_t n = Int32();
  if (!ok_) return std::nullopt;
  if (n == -1) return std::nullopt;
  const char* p;
  if (n < 0 || !take(static_cast<size_t>(n), &p)) {
    ok_ = false;
    return std::nullopt;
  }
  return std::string(p, static_cast<size_t>(n));
}

std::string Decoder::String() {
  // A null string reads as empty: the server sends none where a path is expected.
  auto b = Buffer();
  return b ? std::move(*b) : std::string();
}

std::vector<std::string> Decoder::StringVector() {
  const int32_t n = Int32();
  std::vector<std::string> out;
  // A count of -1 is a null vector and reads as an empty one without failing.
  if (!ok_ || n == -1) return out;
  // Each element takes at least four bytes; a larger count is a corrupt frame.
  if (n < 0 || static_cast<size_t>(n) > remaining() / 4) {
    ok_ = false;
    return out;
  }
  out.reserve(static_cast<size_t>(n));
  // A bad element ends the loop, but it has already been added as an empty string, so the result
  // counts only if ok() holds.
  for (int32_t i = 0; i < n && ok_; ++i) out.push_back(String());
  return out;
}

void Encode(Encoder& e, const Stat& s) {
  e.Int64(s.czxid);
  e.Int64(s.mzxid);
  e.Int64(s.ctime);
  e.Int64(s.mtime);
  e.Int32(s.version);
  e.Int32(s.cversion);
  e.Int32(s.aversion);
  e.Int64(s.ephemeralOwner);
  e.Int32(s.dataLength);
  e.Int32(s.numChildren);
  e.Int64(s.pzxid);
}

// Must read the fields in exactly the order Encode writes them; note that pzxid comes last, apart
// from the other zxids.
Stat DecodeStat(Decoder& d) {
  Stat s;
  s.czxid = d.Int64();
  s.mzxid = d.Int64();
  s.ctime = d.Int64();
  s.mtime = d.Int64();
  s.version = d.Int32();
  s.cversion = d.Int32();
  s.aversion = d.Int32();
  s.ephemeralOwner = d.Int64();
  s.dataLength = d.Int32();
  s.numChildren = d.Int32();
  s.pzxid = d.Int64();
  return s;
}

void Encode(Encoder& e, const std::vector<ACL>& acls) {
  e.Int32(static_cast<int32_t>(acls.size()));
  for (const auto& a : acls) {
    e.Int32(a.perms);
    e.String(a.scheme);
    e.String(a.id);
  }
}

void Encode(Encoder& e, const ConnectRequest& r) {
  e.Int32(r.protocolVersion);
  e.Int64(r.lastZxidSeen);
  e.Int32(r.timeOut);
  e.Int64(r.sessionId);
  e.Buffer(r.passwd);
  e.Bool(r.readOnly);
}

bool Decode(std::string_view frame, ConnectResponse* r) {
  Decoder d(frame);
  r->protocolVersion = d.Int32();
  r->timeOut = d.Int32();
  r->sessionId = d.Int64();
  r->passwd = d.Buffer().value_or(std::string());
  // Without the trailing byte, readOnly keeps the value the caller had in *r. Bytes after the flag
  // are ignored.
  if (d.ok() && d.remaining() > 0) r->readOnly = d.Bool();
  return d.ok();
}

void Encode(Encoder& e, const RequestHeader& h) {
  e.Int32(h.xid);
  e.Int32(h.type);
}

// Takes 16 bytes (4 + 8 + 4) and leaves d at the start of the body, which is then read from the
// same decoder.
ReplyHeader DecodeReplyHeader(Decoder& d) {
  ReplyHeader h;
  h.xid = d.Int32();
  h.zxid = d.Int64();
  h.err = d.Int32();
  return h;
}

WatcherEvent DecodeWatcherEvent(Decoder& d) {
  WatcherEvent ev;
  ev.type = d.Int32();
  ev.state = d.Int32();
  ev.path = d.String();
  return ev;
}

std::string Frame(std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  putBE(out, static_cast<uint32_t>(payload.size()), 4);
  out.append(payload);
  return out;
}

}  // namespace stelvar::zk

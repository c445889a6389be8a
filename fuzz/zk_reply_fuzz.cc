// Feeds arbitrary bytes to the decoding of what a ZooKeeper server sends, read the way the
// client reads its stream (src/zk/client.cc): length-prefixed frames, the first one the session
// handshake's reply, every later one a reply header followed by a notification or the body of
// a reply to exists, getData, setData or getChildren. Each body is decoded as every kind, since
// the kind depends on the request the client has pending. Checks:
//  - no read goes past its frame, nor a count or length past the bytes there are (ASan);
//  - a getData body and a stat that decode re-encode to exactly the bytes they were read from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/zk/jute.h"

namespace {

using namespace stelvar::zk;

// As the client's limit for one frame.
constexpr int32_t kMaxFrame = 16 << 20;

size_t Consumed(std::string_view in, const Decoder& d) { return in.size() - d.remaining(); }

void CheckStat(std::string_view body) {
  Decoder d(body);
  const Stat s = DecodeStat(d);
  if (!d.ok()) return;
  Encoder e;
  Encode(e, s);
  if (e.bytes() != body.substr(0, Consumed(body, d))) std::abort();
}

void CheckGetData(std::string_view body) {
  Decoder d(body);
  const std::optional<std::string> data = d.Buffer();
  const Stat s = DecodeStat(d);
  if (!d.ok()) return;
  Encoder e;
  e.Buffer(data);
  Encode(e, s);
  if (e.bytes() != body.substr(0, Consumed(body, d))) std::abort();
}

void DecodeChildren(std::string_view body) {
  Decoder d(body);
  d.StringVector();
}

void Reply(std::string_view frame) {
  Decoder d(frame);
  const ReplyHeader h = DecodeReplyHeader(d);
  if (!d.ok()) return;
  if (h.xid == kXidNotification) {
    DecodeWatcherEvent(d);
    return;
  }
  // The client keeps the body after the 16 bytes of the header.
  const std::string_view body = frame.substr(16);
  CheckStat(body);
  CheckGetData(body);
  DecodeChildren(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool first = true;
  while (in.size() >= 4) {
    Decoder head(in.substr(0, 4));
    const int32_t len = head.Int32();
    if (len < 0 || len > kMaxFrame || in.size() - 4 < static_cast<size_t>(len)) break;
    const std::string_view frame = in.substr(4, static_cast<size_t>(len));
    in.remove_prefix(4 + static_cast<size_t>(len));
    if (first) {
      ConnectResponse r;
      Decode(frame, &r);
      first = false;
    } else {
      Reply(frame);
    }
  }
  return 0;
}

// Feeds arbitrary bytes to the record decoder and checks the invariants of its contract:
//  - the only errors are decode errors, and a syntax error exactly when the scanner refuses the
//    text, with nothing decoded;
//  - every decoded text is valid UTF-8;
//  - every decoded record prints.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "microservices/common/calmsg/decode.h"
#include "microservices/common/calmsg/json_scanner.h"
#include "microservices/common/calmsg/print.h"

namespace {

using stelvar::calmsg::DecodeError;

// A plain UTF-8 check, written independently of the scanner's.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto r = stelvar::calmsg::Decode(in);
  const auto& e = r.event;
  const auto* de = r.err.As<DecodeError>();
  Require(!r.err || de != nullptr);

  const bool valid = !stelvar::calmsg::json::Check(in);
  const bool syntax = de && de->kind() == DecodeError::Kind::kSyntax;
  Require(valid != syntax);
  if (syntax) Require(e == stelvar::calmsg::Event{});

  std::size_t printed = 0;
  if (e.ChunkEvent) {
    const auto& c = *e.ChunkEvent;
    for (const auto* s : {&c.ChunkID, &c.ObjectID, &c.TargetName, &c.BucketName, &c.Timestamp}) {
      Require(ValidUTF8(*s));
    }
    printed += stelvar::calmsg::PlusV(c).size();
  }
  if (e.FileEvent) {
    const auto& f = *e.FileEvent;
    for (const auto* s : {&f.FileID, &f.AgentName, &f.VolName, &f.TargetName, &f.BucketName,
                          &f.JobStartTime, &f.JobEndTime, &f.Time}) {
      Require(ValidUTF8(*s));
    }
    for (const auto& ref : f.ChunkIDs) Require(ValidUTF8(ref.ChunkID));
    printed += stelvar::calmsg::PlusV(f).size();
  }
  if (e.MetadataEvent) {
    const auto& m = *e.MetadataEvent;
    for (const auto* s : {&m.FileID, &m.ParentID, &m.Name}) Require(ValidUTF8(*s));
    printed += stelvar::calmsg::PlusV(m).size();
  }
  if (e.DbRunHistory) {
    const auto& j = *e.DbRunHistory;
    for (const auto* s : {&j.Status, &j.ErrorDetails, &j.TriggerSource, &j.StopSource}) {
      Require(ValidUTF8(*s));
    }
    printed += stelvar::calmsg::PlusV(j).size();
  }
  Require(printed < 16 + 8 * size + 4096);  // printing adds bounded text per value
  return 0;
}

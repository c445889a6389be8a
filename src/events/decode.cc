#include "src/events/decode.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "src/events/json_scanner.h"

namespace stelvar::events {
namespace {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

Error Fail(DecodeError::Kind kind, std::string text) {
  return Error(std::make_shared<const DecodeError>(kind, std::move(text)));
}

// At most `max` bytes of a value for an error text, cut at a UTF-8 boundary.
std::string Clip(std::string_view s, size_t max = 64) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...";
}

const char* KindName(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// The state of one Decode call: a single pass that checks the grammar and applies each member as
// it reads it. Every step starts at the first byte of a value (the caller has skipped
// whitespace and made sure a byte is there) and returns false on a syntax error, after which
// the caller throws away everything applied: the observable result is that of checking the
// whole text first.
struct Ctx {
  const char* p;
  const char* const end;
  Event& ev;
  Error first;  // the first type error
  Error stop;   // the date-time error that ended decoding
  // Keys and date-time texts with escapes or non-ASCII bytes; each is done with before the next
  // is read.
  std::string scratch;
  int element = -1;  // index in "chunkids" while decoding one of its elements
  size_t depth = 1;  // arrays and objects open around the current member's value
};

template <class T>
inline T LoadAt(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Exact equality of two texts of the same length (at most 24 bytes here) with a few word
// loads instead of a byte loop: the common case of a key written as the field's key.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    if (LoadAt<std::uint64_t>(a) != LoadAt<std::uint64_t>(b)) return false;
    if (n > 16 && LoadAt<std::uint64_t>(a + 8) != LoadAt<std::uint64_t>(b + 8)) return false;
    return LoadAt<std::uint64_t>(a + n - 8) == LoadAt<std::uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    return LoadAt<std::uint32_t>(a) == LoadAt<std::uint32_t>(b) &&
           LoadAt<std::uint32_t>(a + n - 4) == LoadAt<std::uint32_t>(b + n - 4);
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::string FieldPath(const Ctx& c, std::string_view key) {
  if (c.element < 0) return std::string(key);
  if (key.empty()) return fmt::format("chunkids[{}]", c.element);
  return fmt::format("chunkids[{}].{}", c.element, key);
}

void TypeError(Ctx& c, std::string_view key, std::string_view got, std::string_view want) {
  if (c.first) return;
  c.first = Fail(DecodeError::Kind::kType,
                 fmt::format("json: cannot decode {} into field \"{}\" of type {}", got,
                             FieldPath(c, key), want));
}

// Integer fields take a number written as an integer (no fraction, no exponent) that fits.
// Up to 19 digits cannot overflow 64 bits, so the range is checked once at the end.
inline bool ParseDigits(std::string_view s, std::uint64_t limit, std::uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  const size_t fast = s.size() < 19 ? s.size() : 19;
  for (size_t i = 0; i < fast; ++i) {
    const unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (d > 9) return false;  // '-', '.', 'e', 'E', '+'
    v = v * 10 + d;
  }
  if (s.size() == 20) {
    const unsigned d = static_cast<unsigned char>(s[19]) - unsigned{'0'};
    if (d > 9 || v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v > limit) return false;
  *out = v;
  return true;
}

template <class T>
bool ParseUnsigned(std::string_view s, T* out) {
  std::uint64_t v;
  if (!ParseDigits(s, std::numeric_limits<T>::max(), &v)) return false;
  *out = static_cast<T>(v);
  return true;
}

// "-0" is an integer like any other: 0.
bool ParseInt64(std::string_view s, std::int64_t* out) {
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v;
  if (!ParseDigits(s, limit, &v)) return false;
  *out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// Checks the value at c.p without using it.
inline bool Skip(Ctx& c) { return json::detail::CheckValue(c.p, c.end, c.depth) == nullptr; }

inline bool Literal(Ctx& c, std::string_view word) {
  return json::detail::CheckLiteral(c.p, c.end, word) == nullptr;
}

// Checks the string at c.p and gives the bytes between its quotes; *plain tells that they hold
// no escape and no byte above 0x7F, so they are the string's value as they stand.
inline bool RawString(Ctx& c, std::string_view* raw, bool* plain) {
  const char* const start = c.p + 1;
  if (json::detail::CheckString(c.p, c.end, plain)) return false;
  *raw = std::string_view(start, static_cast<size_t>(c.p - start));
  ++c.p;
  return true;
}

// The string at c.p, decoded: a view of the text when it is plain, else of *scratch.
inline bool StringValue(Ctx& c, std::string* scratch, std::string_view* out, bool* plain) {
  std::string_view raw;
  if (!RawString(c, &raw, plain)) return false;
  if (*plain) {
    *out = raw;
  } else {
    scratch->clear();
    json::AppendString(raw, scratch);
    *out = *scratch;
  }
  return true;
}

// Field decoders, one per field type.

bool Field(Ctx& c, std::string_view key, std::string& dst) {
  const char k = *c.p;
  if (k == '"') {
    std::string_view raw;
    bool plain;
    if (!RawString(c, &raw, &plain)) return false;
    if (plain) {
      dst.assign(raw);
    } else {
      dst.clear();
      json::AppendString(raw, &dst);
    }
    return true;
  }
  if (k == 'n') return Literal(c, "null");
  TypeError(c, key, KindName(k), "text");
  return Skip(c);
}

template <class T>
bool IntegerField(Ctx& c, std::string_view key, T& dst, std::string_view want) {
  const char k = *c.p;
  if (k == '-' || IsDigit(k)) {
    const char* const start = c.p;
    const bool neg = k == '-';
    // The usual value, an integer of up to 19 digits, is checked and converted in one step;
    // anything else is checked by the grammar's own step and converted from its text.
    const char* q = start + neg;
    const char* const digits = q;
    std::uint64_t v = 0;
    for (unsigned d; q < c.end && (d = static_cast<unsigned char>(*q) - unsigned{'0'}) <= 9; ++q) {
      v = v * 10 + d;
    }
    const size_t n = static_cast<size_t>(q - digits);
    const bool plain_integer = n > 0 && n <= 19 && (*digits != '0' || n == 1) &&
                               (q == c.end || (*q != '.' && *q != 'e' && *q != 'E'));
    bool ok;
    if (plain_integer) {
      c.p = q;
      constexpr std::uint64_t kMax = std::numeric_limits<T>::max();
      if constexpr (std::is_signed_v<T>) {
        ok = v <= kMax + std::uint64_t{neg};
        if (ok) dst = neg ? static_cast<T>(0 - v) : static_cast<T>(v);
      } else {
        ok = !neg && v <= kMax;
        if (ok) dst = static_cast<T>(v);
      }
    } else {
      if (json::detail::CheckNumber(c.p, c.end)) return false;
      const std::string_view num(start, static_cast<size_t>(c.p - start));
      if constexpr (std::is_signed_v<T>) {
        ok = ParseInt64(num, &dst);
      } else {
        ok = ParseUnsigned(num, &dst);
      }
    }
    if (!ok) {
      const std::string_view num(start, static_cast<size_t>(c.p - start));
      TypeError(c, key, fmt::format("number {}", Clip(num, 40)), want);
    }
    return true;
  }
  if (k == 'n') return Literal(c, "null");
  TypeError(c, key, KindName(k), want);
  return Skip(c);
}

bool Field(Ctx& c, std::string_view key, std::uint8_t& dst) {
  return IntegerField(c, key, dst, "unsigned 8-bit integer");
}
bool Field(Ctx& c, std::string_view key, std::uint32_t& dst) {
  return IntegerField(c, key, dst, "unsigned 32-bit integer");
}
bool Field(Ctx& c, std::string_view key, std::uint64_t& dst) {
  return IntegerField(c, key, dst, "unsigned 64-bit integer");
}
bool Field(Ctx& c, std::string_view key, std::int64_t& dst) {
  return IntegerField(c, key, dst, "signed 64-bit integer");
}

bool Field(Ctx& c, std::string_view key, bool& dst) {
  switch (*c.p) {
    case 't':
      dst = true;
      return Literal(c, "true");
    case 'f':
      dst = false;
      return Literal(c, "false");
    case 'n':
      return Literal(c, "null");
    default:
      TypeError(c, key, KindName(*c.p), "bool");
      return Skip(c);
  }
}

// A value that is not an RFC 3339 string sets c.stop: the members after it are checked but not
// applied.
bool Field(Ctx& c, std::string_view key, DateTime& dst) {
  const char k = *c.p;
  if (k == 'n') return Literal(c, "null");
  if (k != '"') {
    c.stop = Fail(DecodeError::Kind::kDateTime,
                  fmt::format("json: cannot decode {} into field \"{}\" of type date-time "
                              "(an RFC 3339 string)",
                              KindName(k), key));
    return Skip(c);
  }
  std::string_view text;
  bool plain;
  if (!StringValue(c, &c.scratch, &text, &plain)) return false;
  std::string why;
  if (!ParseRFC3339(text, &dst, &why)) {
    c.stop = Fail(DecodeError::Kind::kDateTime,
                  fmt::format("json: cannot decode \"{}\" into field \"{}\": not an RFC 3339 "
                              "date-time: {}",
                              Clip(text), key, why));
  }
  return true;
}

// Case-insensitive equality of a key with a field's (ASCII) key under Unicode simple folding:
// ASCII letters in either case, plus the two non-ASCII runes that fold onto ASCII letters,
// U+212A KELVIN SIGN (k) and U+017F LATIN SMALL LETTER LONG S (s).
bool FoldEqual(std::string_view key, std::string_view canon) {
  size_t i = 0;
  for (char want : canon) {
    if (i >= key.size()) return false;
    const char b = key[i];
    if (static_cast<unsigned char>(b) < 0x80) {
      if (Lower(b) != Lower(want)) return false;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      if (Lower(want) != 'k') return false;
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      if (Lower(want) != 's') return false;
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

template <auto Member>
bool ElementField(Ctx& c, std::string_view key, FileChunkInfo& el) {
  return Field(c, key, el.*Member);
}

struct ElementKey {
  std::string_view key;
  bool (*apply)(Ctx&, std::string_view, FileChunkInfo&);
};
constexpr ElementKey kElementKeys[] = {
    {"chunkid", &ElementField<&FileChunkInfo::ChunkID>},
    {"offset", &ElementField<&FileChunkInfo::Offset>},
};

// After a value inside an array or object: moves c.p past the ',' and the whitespace after it
// (true, *more set) or past the closing byte (true, *more clear).
inline bool NextItem(Ctx& c, char close, bool* more) {
  c.p = json::detail::SkipSpace(c.p, c.end);
  if (c.p == c.end) return false;
  if (*c.p == ',') {
    c.p = json::detail::SkipSpace(c.p + 1, c.end);
    *more = true;
    return c.p != c.end;
  }
  *more = false;
  if (*c.p != close) return false;
  ++c.p;
  return true;
}

// After a member's key: moves c.p past the ':' and the whitespace around it, onto the value.
inline bool AfterKey(Ctx& c) {
  c.p = json::detail::SkipSpace(c.p, c.end);
  if (c.p == c.end || *c.p != ':') return false;
  c.p = json::detail::SkipSpace(c.p + 1, c.end);
  return c.p != c.end;
}

// Reads a member's key and the ':' after it, leaving c.p on the value.
inline bool MemberKey(Ctx& c, std::string_view* key, bool* plain) {
  if (*c.p != '"' || !StringValue(c, &c.scratch, key, plain)) return false;
  return AfterKey(c);
}

// True, with c.p moved past the closing quote, when the string at c.p is exactly `key` (which
// needs no escape): those bytes are a valid string without scanning them.
inline bool TakeKey(Ctx& c, std::string_view key) {
  const size_t n = key.size();
  if (*c.p != '"' || static_cast<size_t>(c.end - c.p) < n + 2 || c.p[n + 1] != '"' ||
      !SameBytes(c.p + 1, key.data(), n)) {
    return false;
  }
  c.p += n + 2;
  return true;
}

// An element object of "chunkids", at depth 3 (record, list, element).
bool Element(Ctx& c, FileChunkInfo& el) {
  c.p = json::detail::SkipSpace(c.p + 1, c.end);
  if (c.p == c.end) return false;
  if (*c.p == '}') {
    ++c.p;
    return true;
  }
  const size_t outer = c.depth;
  c.depth = 3;
  bool more;
  const ElementKey* next = std::begin(kElementKeys);
  do {
    const ElementKey* found = nullptr;
    if (next != std::end(kElementKeys) && TakeKey(c, next->key)) {
      found = next;
      if (!AfterKey(c)) return false;
    } else {
      std::string_view key;
      bool plain;
      if (!MemberKey(c, &key, &plain)) return false;
      for (const auto& k : kElementKeys) {
        if (key == k.key) found = &k;
      }
      if (!found) {
        for (const auto& k : kElementKeys) {
          if (FoldEqual(key, k.key)) found = &k;
        }
      }
    }
    if (found) next = found + 1;
    if (found ? !found->apply(c, found->key, el) : !Skip(c)) return false;
    if (!NextItem(c, '}', &more)) return false;
  } while (more);
  c.depth = outer;
  return true;
}

// An array replaces the list, each element starting empty; null empties it. An element that is
// not an object is a type error and stays empty; a null element is an empty element.
bool Field(Ctx& c, std::string_view key, std::vector<FileChunkInfo>& dst) {
  const char k = *c.p;
  if (k != '[') {
    if (k == 'n') {
      dst.clear();
      return Literal(c, "null");
    }
    TypeError(c, key, KindName(k), "list of chunk references");
    return Skip(c);
  }
  dst.clear();
  c.p = json::detail::SkipSpace(c.p + 1, c.end);
  if (c.p == c.end) return false;
  if (*c.p == ']') {
    ++c.p;
    return true;
  }
  dst.reserve(8);  // one allocation for the usual handful of references
  const size_t outer = c.depth;
  c.depth = 2;
  int index = 0;
  bool more;
  // Elements past the bound are checked and decoded into `spare`, not kept: the list is refused
  // as a whole anyway, and keeping them would cost memory out of proportion to the record.
  FileChunkInfo spare;
  do {
    const bool keep = dst.size() <= kMaxChunkReferences;
    if (!keep) spare = FileChunkInfo{};
    FileChunkInfo& el = keep ? dst.emplace_back() : spare;
    c.element = index++;
    const char e = *c.p;
    if (e == '{') {
      if (!Element(c, el)) return false;
    } else if (e == 'n') {
      if (!Literal(c, "null")) return false;
    } else {
      TypeError(c, "", KindName(e), "chunk reference (an object)");
      if (!Skip(c)) return false;
    }
    if (!NextItem(c, ']', &more)) return false;
  } while (more);
  c.element = -1;
  c.depth = outer;
  return true;
}

// The first key of a kind makes the kind present, whatever its value turns out to be.
template <auto Part, auto Member>
bool TopField(Ctx& c, std::string_view key) {
  auto& part = c.ev.*Part;
  if (!part) part.emplace();
  return Field(c, key, (*part).*Member);
}

struct TopKey {
  std::string_view key;
  bool (*apply)(Ctx&, std::string_view);
};

constexpr TopKey kTopKeys[] = {
    {"chunkid", &TopField<&Event::ChunkEvent, &ChunkEvent::ChunkID>},
    {"objectid", &TopField<&Event::ChunkEvent, &ChunkEvent::ObjectID>},
    {"targetid", &TopField<&Event::ChunkEvent, &ChunkEvent::TargetId>},
    {"targetname", &TopField<&Event::ChunkEvent, &ChunkEvent::TargetName>},
    {"bucketname", &TopField<&Event::ChunkEvent, &ChunkEvent::BucketName>},
    {"size", &TopField<&Event::ChunkEvent, &ChunkEvent::Size>},
    {"usecount", &TopField<&Event::ChunkEvent, &ChunkEvent::Usecount>},
    {"isupload", &TopField<&Event::ChunkEvent, &ChunkEvent::IsUpload>},
    {"timestamp", &TopField<&Event::ChunkEvent, &ChunkEvent::Timestamp>},

    {"file_id", &TopField<&Event::FileEvent, &FileEvent::FileID>},
    {"chunkids", &TopField<&Event::FileEvent, &FileEvent::ChunkIDs>},
    {"tier_id", &TopField<&Event::FileEvent, &FileEvent::TierID>},
    {"target_id", &TopField<&Event::FileEvent, &FileEvent::TargetId>},
    {"agentname", &TopField<&Event::FileEvent, &FileEvent::AgentName>},
    {"vol_name", &TopField<&Event::FileEvent, &FileEvent::VolName>},
    {"target_name", &TopField<&Event::FileEvent, &FileEvent::TargetName>},
    {"bucket_name", &TopField<&Event::FileEvent, &FileEvent::BucketName>},
    {"file_size", &TopField<&Event::FileEvent, &FileEvent::Size>},
    {"file_job_id", &TopField<&Event::FileEvent, &FileEvent::JobID>},
    {"jobstarttime", &TopField<&Event::FileEvent, &FileEvent::JobStartTime>},
    {"jobendtime", &TopField<&Event::FileEvent, &FileEvent::JobEndTime>},
    {"is_upload", &TopField<&Event::FileEvent, &FileEvent::IsUpload>},
    {"is_delete", &TopField<&Event::FileEvent, &FileEvent::IsDelete>},
    {"time_stamp", &TopField<&Event::FileEvent, &FileEvent::Time>},

    {"fileid", &TopField<&Event::MetadataEvent, &MetadataEvent::FileID>},
    {"parentid", &TopField<&Event::MetadataEvent, &MetadataEvent::ParentID>},
    {"name", &TopField<&Event::MetadataEvent, &MetadataEvent::Name>},
    {"meta_job_id", &TopField<&Event::MetadataEvent, &MetadataEvent::JobID>},
    {"isfile", &TopField<&Event::MetadataEvent, &MetadataEvent::Isfile>},

    {"ID", &TopField<&Event::DbRunHistory, &DbRunHistory::ID>},
    {"Instance", &TopField<&Event::DbRunHistory, &DbRunHistory::Instance>},
    {"ClTierID", &TopField<&Event::DbRunHistory, &DbRunHistory::ClTierID>},
    {"StartTime", &TopField<&Event::DbRunHistory, &DbRunHistory::StartTime>},
    {"EndTime", &TopField<&Event::DbRunHistory, &DbRunHistory::EndTime>},
    {"Status", &TopField<&Event::DbRunHistory, &DbRunHistory::Status>},
    {"ErrorDetails", &TopField<&Event::DbRunHistory, &DbRunHistory::ErrorDetails>},
    {"TriggerSource", &TopField<&Event::DbRunHistory, &DbRunHistory::TriggerSource>},
    {"StopSource", &TopField<&Event::DbRunHistory, &DbRunHistory::StopSource>},
    {"FilesMigrated", &TopField<&Event::DbRunHistory, &DbRunHistory::FilesMigrated>},
    {"DataSize", &TopField<&Event::DbRunHistory, &DbRunHistory::DataSize>},
    {"FilesDeleted", &TopField<&Event::DbRunHistory, &DbRunHistory::FilesDeleted>},
    {"DataSizeDeleted", &TopField<&Event::DbRunHistory, &DbRunHistory::DataSizeDeleted>},
    {"LastUpdateTime", &TopField<&Event::DbRunHistory, &DbRunHistory::LastUpdateTime>},
    {"EstimatedSpace", &TopField<&Event::DbRunHistory, &DbRunHistory::EstimatedSpace>},
    {"EstimateForRecall", &TopField<&Event::DbRunHistory, &DbRunHistory::EstimateForRecall>},
    {"PolicyID", &TopField<&Event::DbRunHistory, &DbRunHistory::PolicyID>},
};
static_assert(std::size(kTopKeys) == 46);

// Top-level key lookup. The 46 keys are distinct even under case folding, so the one key that
// equals a member's key under folding is also its exact match when there is one: a single
// probe of a table hashed on ASCII-lowered bytes serves both steps of the rule, without
// building a folded copy of the key.
constexpr size_t kLongestKey = 17;  // "EstimateForRecall"; SameBytes takes up to 24
constexpr size_t kSlots = 128;

// A cheap hash of the length and three bytes, ASCII-lowered: it places the 46 keys in 128 slots
// with a single collision.
constexpr std::uint32_t FoldHash(std::string_view s) {
  auto at = [&](size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i]) | 0x20);
  };
  return static_cast<std::uint32_t>(s.size()) * 54 + at(0) + at(s.size() - 1) * 22 +
         at(s.size() / 2);
}

constexpr std::array<std::int8_t, kSlots> kTopIndex = [] {
  std::array<std::int8_t, kSlots> slots{};
  for (auto& s : slots) s = -1;
  for (size_t i = 0; i < std::size(kTopKeys); ++i) {
    size_t h = FoldHash(kTopKeys[i].key) % kSlots;
    while (slots[h] >= 0) h = (h + 1) % kSlots;
    slots[h] = static_cast<std::int8_t>(i);
  }
  return slots;
}();

inline bool AsciiFoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (SameBytes(a.data(), b.data(), a.size())) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

inline const TopKey* LookupAscii(std::string_view key) {
  if (key.empty() || key.size() > kLongestKey) return nullptr;
  for (size_t h = FoldHash(key) % kSlots; kTopIndex[h] >= 0; h = (h + 1) % kSlots) {
    const TopKey& k = kTopKeys[kTopIndex[h]];
    if (AsciiFoldEqual(key, k.key)) return &k;
  }
  return nullptr;
}

// `ascii` is false when the key may hold bytes above 0x7F: those must be one of the runes that
// fold onto an ASCII letter, and are replaced by that letter before the lookup.
const TopKey* LookupTop(std::string_view key, bool ascii) {
  if (ascii) return LookupAscii(key);
  char buf[kLongestKey];
  size_t n = 0;
  for (size_t i = 0; i < key.size();) {
    if (n == kLongestKey) return nullptr;
    const char b = key[i];
    if (static_cast<unsigned char>(b) < 0x80) {
      buf[n++] = b;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      buf[n++] = 'k';
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      buf[n++] = 's';
      i += 2;
    } else {
      return nullptr;
    }
  }
  return LookupAscii(std::string_view(buf, n));
}

// The precise fault comes from the plain checker, which the single pass agrees with.
Error SyntaxFailure(std::string_view bytes) {
  if (bytes.empty()) return Fail(DecodeError::Kind::kSyntax, "json: syntax error: empty record");
  const auto e = json::Check(bytes);
  if (!e) return Fail(DecodeError::Kind::kSyntax, "json: syntax error");
  std::string found;
  if (e->offset < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[e->offset]);
    found = b >= 0x20 && b < 0x7F ? fmt::format(" ('{}')", static_cast<char>(b))
                                  : fmt::format(" (byte 0x{:02X})", b);
  }
  return Fail(DecodeError::Kind::kSyntax,
              fmt::format("json: syntax error at offset {}{}: {}", e->offset, found, e->what));
}

// The single pass over a record; false on a syntax error anywhere in the text.
bool Run(Ctx& c, Error* err) {
  using json::detail::SkipSpace;
  c.p = SkipSpace(c.p, c.end);
  if (c.p == c.end) return false;
  const char first = *c.p;
  if (first != '{') {
    if (json::detail::CheckValue(c.p, c.end, 0)) return false;
    if (SkipSpace(c.p, c.end) != c.end) return false;
    if (first != 'n') {
      *err = Fail(
          DecodeError::Kind::kType,
          fmt::format("json: cannot decode {} into an event record (an object)", KindName(first)));
    }
    return true;
  }
  c.p = SkipSpace(c.p + 1, c.end);
  if (c.p == c.end) return false;
  if (*c.p == '}') {
    ++c.p;
  } else {
    // Writers put the keys of a kind in the order of the table, so the key after the last one
    // found is tried first, byte for byte against the text, before scanning the key and the
    // hashed lookup.
    const TopKey* next = std::begin(kTopKeys);
    bool more;
    do {
      const TopKey* k = nullptr;
      if (!c.stop && next != std::end(kTopKeys) && TakeKey(c, next->key)) {
        k = next;
        if (!AfterKey(c)) return false;
      } else {
        std::string_view key;
        bool plain;
        if (!MemberKey(c, &key, &plain)) return false;
        if (!c.stop) k = LookupTop(key, plain);
      }
      if (k) next = k + 1;
      if (k ? !k->apply(c, k->key) : !Skip(c)) return false;
      if (!NextItem(c, '}', &more)) return false;
    } while (more);
  }
  if (SkipSpace(c.p, c.end) != c.end) return false;
  *err = c.stop ? c.stop : c.first;
  return true;
}

}  // namespace

DecodeResult Decode(std::string_view bytes) {
  DecodeResult res;
  Ctx c{bytes.data(), bytes.data() + bytes.size(), res.event, {}, {}, {}, -1, 1};
  if (!Run(c, &res.err)) {
    res.event = Event{};
    res.err = SyntaxFailure(bytes);
  }
  return res;
}

}  // namespace stelvar::events

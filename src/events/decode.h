#pragma once

// Decoding of one event record (the JSON value of a queue record) into an Event.
//
// The rules the writers rely on:
//  - A text that is not exactly one JSON value (an empty one included) decodes nothing: all
//    parts stay absent and a syntax error is reported.
//  - A top-level null decodes nothing and is no error; any other non-object is a type error.
//  - Member keys are matched against the 46 keys of the four kinds, exactly or under Unicode
//    simple case folding; unknown keys are skipped with their values. The first key of a kind
//    makes that kind present, before its value is looked at.
//  - A value of the wrong type (or an integer outside its field's range, with a fraction or an
//    exponent) leaves its field alone and decoding goes on; the first such error is reported.
//  - A date-time value that is not an RFC 3339 string stops decoding at that member and is the
//    error reported; the members before it stay applied.
//  - null leaves a field alone, except for "chunkids", which it empties. Duplicate keys are
//    applied in order. Strings come with escapes resolved and invalid UTF-8 replaced by U+FFFD.
//  - A "chunkids" list keeps at most kMaxChunkReferences + 1 elements; the elements past that
//    are checked like the others but not kept. A file event with more references than
//    kMaxChunkReferences is refused whole by the writers, so one more than the bound is enough
//    to tell, and the memory for a record stays a small multiple of its size.

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/events/event.h"

namespace stelvar::events {

// The most chunk references a file event may hold and still be stored.
inline constexpr size_t kMaxChunkReferences = 10'000;

// The partly or wholly filled event and at most one error; the event is usable either way.
struct [[nodiscard]] DecodeResult {
  Event event;
  Error err;
};

// Decodes one record. Thread-safe; allocates only for the strings and lists it fills.
DecodeResult Decode(std::string_view bytes);

// The error that Decode reports, telling which rule refused the record.
class DecodeError final : public base::ErrorBase {
 public:
  enum class Kind {
    kSyntax,    // not one valid JSON text: nothing was decoded
    kType,      // a value of the wrong type or range: that value was left out
    kDateTime,  // a date-time value that is not RFC 3339: decoding stopped there
  };
  DecodeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  std::string text() const override { return text_; }

 private:
  const Kind kind_;
  const std::string text_;
};

}  // namespace stelvar::events

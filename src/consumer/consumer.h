#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/events/event.h"
#include "src/kafka/kafka.h"

// What the consumer (group.h) shares with its handlers and tests: the handler types, the batch
// limits, the texts of its errors and marks, and the start-offset rules.
namespace stelvar::consumer {

// The texts of this package's constant errors.
inline constexpr std::string_view kEmptyMessageHandler = "Empty Message Handler";
inline constexpr std::string_view kEmptyMessage = "Empty Message";
// Metadata of every mark.
inline constexpr std::string_view kMarkMetadata = "Next Offset to consume";

using MessageHandler = std::function<Error(const events::Message&)>;
// Takes several records of the partition at once, in offset order; returns no error once every
// one of them is handled (then the offset after the last is committed), or an error, which
// commits none of them: the consumer reads them again.
using BatchHandler = std::function<Error(std::span<const events::Message>)>;
// Optional beside a BatchHandler: work on a batch that needs no database (decoding), done on the
// consumption thread while the handler still works on the batch before. The batch it was given
// goes to the handler next, unchanged; or it is dropped (its partition went, or the batch before
// failed and is read again), and then the preparer is called with an empty span before its
// records go.
using BatchPreparer = std::function<void(std::span<const events::Message>)>;

// How many records a batch holds at most. The consumption thread waits for one record, then
// takes only what the client has already fetched, so a record arriving alone makes a batch of
// one and is handed on at once. The next batch may hold twice what the last one took, at least
// `first` records and at most `records`: the first rows of a backlog land after a small batch,
// the rest goes in large ones, and a batch that found the client's queue short (the client
// fetches only a little ahead) does not start the doubling again from `first`.
struct BatchLimits {
  size_t records = 1000;
  size_t first = 64;
  size_t bytes = 16 << 20;  // keys and values together; a batch ends after the record that
                            // reaches it
};

// The position kept outside the group, e.g. in the database beside the rows.
struct [[nodiscard]] KeptPosition {
  bool found = false;  // there is one
  int64_t next = 0;    // the next offset to read
  Error err;
};
namespace internal {

// A fetched record as a handler takes it.
events::Message toMessage(kafka::Record&& r);

// Where consumption starts for a start offset `o` in a partition holding [low, high], brought
// into that range: an offset beyond the end is lowered to the end; an offset below the oldest
// record kept (retention deleted records before they were read) moves up to that record, so that
// every record still kept is read; −1 (the newest) and −2 (the oldest) stay as they are, and an
// offset below −2 is taken as the newest.
int64_t clampOffset(int64_t o, int64_t low, int64_t high);
// The partition position an offset stands for: −1 is `high`, −2 is `low`.
int64_t absoluteOffset(int64_t o, int64_t low, int64_t high);

}  // namespace internal

}  // namespace stelvar::consumer

#pragma once

// The event handler of the queue consumer: decodes one record and stores the first kind it
// carries (chunk, file, metadata, job run, in that order) through the reporting store.
//
// Runs on the consumer's single consumption thread, one record at a time; keeps no state.

#include <string_view>

#include "src/base/error.h"
#include "src/events/event.h"
#include "src/store/db.h"

namespace stelvar::store {

// The error returned for a record that carries none of the four kinds.
inline constexpr std::string_view kUnknownEventType = "UnknownEventType";

// Decodes msg.Value (key, topic and offset are not used) and inserts it through store::Instance().
// Returns no error when the chosen kind's row was stored: a failed insert of a file event's chunk
// reference is logged and not returned. A decode error is logged and the parts it left present
// are stored as usual.
Error ProcessConsumed(const events::Message& msg);

// The same against a given store (tests and benchmarks).
Error ProcessConsumedTo(store::Store& store, const events::Message& msg);

}  // namespace stelvar::store

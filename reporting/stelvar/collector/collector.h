#pragma once

// The event handler of the queue consumer: decodes one record and stores the first kind it
// carries (chunk, file, metadata, job run, in that order) through the reporting store.
//
// Runs on the consumer's single consumption thread, one record at a time; keeps no state.

#include <string_view>

#include "microservices/common/calmsg/event.h"
#include "reporting/stelvar/db/db.h"
#include "shared/ctserr/error.h"

namespace stelvar::collector {

// The error returned for a record that carries none of the four kinds.
inline constexpr std::string_view kUnknownEventType = "UnknownEventType";

// Decodes msg.Value (key, topic and offset are not used) and inserts it through db::Instance().
// Returns no error when the chosen kind's row was stored: a failed insert of a file event's chunk
// reference is logged and not returned. A decode error is logged and the parts it left present
// are stored as usual.
Error ProcessConsumed(const calmsg::Message& msg);

// The same against a given store (tests and benchmarks).
Error ProcessConsumedTo(db::Store& store, const calmsg::Message& msg);

}  // namespace stelvar::collector

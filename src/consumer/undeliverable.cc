#include "src/consumer/undeliverable.h"

#include <algorithm>

namespace stelvar::consumer::internal {

namespace {

using namespace std::chrono_literals;

enum class Probe { kInside, kPast, kDelivered, kUnknown };

// Restarts the fetch at `at` and reads until the fetch tells whether `at` lies inside the batch at
// `first`.
Probe ProbeAt(Fetch& pc, int64_t first, int64_t at, const std::stop_token& stop,
              std::chrono::milliseconds wait) {
  if (pc.Restart(at)) return Probe::kUnknown;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    kafka::PollResult r = pc.Poll(200ms);
    switch (r.kind) {
      case kafka::PollResult::Kind::kNone:
        break;
      case kafka::PollResult::Kind::kClosed:
        return Probe::kUnknown;
      case kafka::PollResult::Kind::kRecord:
        // A fetch never brings a record before its offset.
        if (r.record.offset >= at) return at == first ? Probe::kDelivered : Probe::kPast;
        break;
      case kafka::PollResult::Kind::kError: {
        const long long c = base::PlatformNumber(r.err, kafka::kLibrary);
        if (kafka::IsUndeliverable(c) && r.errOffset == first) return Probe::kInside;
        // Another batch that fails, starting after this one: a fetch inside it names its own
        // first offset, which may lie before `at`.
        if (kafka::IsUndeliverable(c) && r.errOffset > first) return Probe::kPast;
        // Anything else (the broker away, a leader change, a time-out) is waited through.
        break;
      }
    }
  }
  return Probe::kUnknown;
}

}  // namespace

BatchEnd FindBatchEnd(Fetch& pc, int64_t first, int64_t high, const std::stop_token& stop,
                      std::chrono::milliseconds probeWait) {
  BatchEnd out;
  auto probe = [&](int64_t at) {
    ++out.probes;
    return ProbeAt(pc, first, at, stop, probeWait);
  };
  switch (probe(first)) {
    case Probe::kInside:
      break;
    case Probe::kDelivered:
    case Probe::kPast:
      out.outcome = BatchEnd::Outcome::kDelivered;
      return out;
    case Probe::kUnknown:
      return out;
  }
  // inside: an offset known to be in the batch; past: one known to be after it. `narrow` moves
  // one of them to `at`, and is false when the probe had no answer.
  int64_t inside = first;
  int64_t past = -1;
  auto narrow = [&](int64_t at) {
    switch (probe(at)) {
      case Probe::kInside:
        inside = at;
        return true;
      case Probe::kPast:
      case Probe::kDelivered:
        past = at;
        return true;
      case Probe::kUnknown:
        break;
    }
    return false;
  };
  for (int64_t step = 1; past < 0; step *= 2) {
    const int64_t at = first + step;
    if (at >= high || step > (int64_t{1} << 40)) {
      past = std::max(high, inside + 1);
      break;
    }
    if (!narrow(at)) return out;
  }
  while (past - inside > 1) {
    if (!narrow(inside + (past - inside) / 2)) return out;
  }
  out.outcome = BatchEnd::Outcome::kFound;
  out.last = inside;
  return out;
}

events::Message UndeliverableMessage(const std::string& topic, int32_t partition, int64_t first,
                                     int64_t last, const Error& err) {
  events::Message m;
  m.Topic = topic;
  m.Partition = partition;
  m.Offset = first;
  m.LastOffset = last;
  m.Undeliverable = err ? err.text() : std::string("undeliverable");
  return m;
}

}  // namespace stelvar::consumer::internal

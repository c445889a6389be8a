#include "src/consumer/consumer.h"

#include <utility>

namespace stelvar::consumer {

namespace internal {

int64_t clampOffset(int64_t o, int64_t low, int64_t high) {
  if (o == kafka::kOffsetNewest || o == kafka::kOffsetOldest) return o;
  if (o > high) return high;  // stepping down stops at the end of the partition
  if (o >= low) return o;     // within the partition
  if (o >= 0) return low;     // deleted before it was read: the oldest record kept
  return kafka::kOffsetNewest;
}

events::Message toMessage(kafka::Record&& r) {
  return events::Message{.Key = std::move(r.key),
                         .Value = std::move(r.value),
                         .Topic = std::move(r.topic),
                         .Offset = r.offset,
                         .Partition = r.partition};
}

int64_t absoluteOffset(int64_t o, int64_t low, int64_t high) {
  if (o == kafka::kOffsetNewest) return high;
  if (o == kafka::kOffsetOldest) return low;
  return o;
}

}  // namespace internal

}  // namespace stelvar::consumer

#pragma once

// Printing values the way the product's log lines always have:
//  - a record "%+v": {Field:value Field:value} in field order, text raw, flags true/false,
//    lists [a b] (empty or missing: []), nested records the same way;
//  - a date-time: "2006-01-02 15:04:05.999999999 -0700 MST" with the fraction trimmed of
//    trailing zeros (none when zero) and the zone name UTC for "Z" and the zero time, otherwise
//    the numeric offset again ("+0200 +0200");
//  - a pause: 1m0s, 1.5s, 0s, 2h0m0s, 1.5ms, 2µs, 7ns;
//  - an absent error: <nil> (Error::text() already gives it).
// Each has a fmt formatter printing the same text with "{}".

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "src/events/datetime.h"
#include "src/events/event.h"

namespace stelvar::events {

std::string PlusV(const ChunkEvent& e);
std::string PlusV(const FileChunkInfo& e);
std::string PlusV(const FileEvent& e);
std::string PlusV(const MetadataEvent& e);
std::string PlusV(const DbRunHistory& e);

std::string FormatDateTime(const DateTime& t);
std::string FormatDuration(std::chrono::nanoseconds d);

namespace print_detail {
template <class T>
struct Formatter : fmt::formatter<std::string_view> {
  auto format(const T& v, fmt::format_context& ctx) const {
    std::string text;
    if constexpr (std::is_same_v<T, DateTime>) {
      text = FormatDateTime(v);
    } else {
      text = PlusV(v);
    }
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
}  // namespace print_detail

}  // namespace stelvar::events

template <>
struct fmt::formatter<stelvar::events::ChunkEvent>
    : stelvar::events::print_detail::Formatter<stelvar::events::ChunkEvent> {};
template <>
struct fmt::formatter<stelvar::events::FileChunkInfo>
    : stelvar::events::print_detail::Formatter<stelvar::events::FileChunkInfo> {};
template <>
struct fmt::formatter<stelvar::events::FileEvent>
    : stelvar::events::print_detail::Formatter<stelvar::events::FileEvent> {};
template <>
struct fmt::formatter<stelvar::events::MetadataEvent>
    : stelvar::events::print_detail::Formatter<stelvar::events::MetadataEvent> {};
template <>
struct fmt::formatter<stelvar::events::DbRunHistory>
    : stelvar::events::print_detail::Formatter<stelvar::events::DbRunHistory> {};
template <>
struct fmt::formatter<stelvar::events::DateTime>
    : stelvar::events::print_detail::Formatter<stelvar::events::DateTime> {};

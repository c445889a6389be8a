#pragma once

// The bodies of the profiling endpoints, apart from HTTP: server.cc maps requests onto these.
// Internal to src/http.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace stelvar::http::profiling {

inline constexpr std::chrono::seconds kDefaultProfileDuration{30};
inline constexpr std::chrono::seconds kDefaultTraceDuration{1};
// Longest profile or trace a request may ask for.
inline constexpr std::chrono::seconds kMaxDuration{300};

// The HTML index of the profiling endpoints.
std::string IndexPage();

struct [[nodiscard]] TextResult {
  std::string body;
  Error err;
};

// What reached standard error while the CPU profiler stopped: gperftools' own report
// ("PROFILE: interrupts/evictions/bytes = ...", one line per stop) and everything else, which
// belongs to other writers and is passed on.
struct [[nodiscard]] StopOutput {
  std::string profiler;  // the report lines, each with its line feed
  std::string others;    // the rest, in order
};
StopOutput SplitStopOutput(std::string_view captured);

// The process's command line, arguments separated by NUL (no NUL after the last).
TextResult Cmdline();

// One line "0x<addr> <symbol>" for each "+"-separated address of `addresses` (hex with 0x,
// octal with 0, or decimal) that names a dynamic symbol; other addresses are skipped. Symbols
// of the executable itself resolve only when it exports them (http links with -rdynamic).
std::string Symbolize(std::string_view addresses);

// A CPU profile of the whole process, in gperftools' format, taken for `duration` or until
// `stop` is requested. One at a time per process: a second caller gets an error at once.
TextResult CpuProfile(std::chrono::nanoseconds duration, std::stop_token stop);

struct Duration {
  std::chrono::nanoseconds value{};
  Error err;  // the value is out of range
};

// The "seconds" parameter of a profile (whole seconds) or a trace (fractions allowed): a missing,
// malformed or non-positive value gives `fallback`; one above kMaxDuration gives an error.
Duration ParseSeconds(std::optional<std::string_view> text, bool fractional,
                      std::chrono::seconds fallback);

}  // namespace stelvar::http::profiling

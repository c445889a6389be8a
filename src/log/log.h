#pragma once

// Process-wide logging to standard output.
//
// Four operations, callable from any thread:
//
//   log::Error(err);                                  // error level, message = the argument's text
//   log::Debug("Read DB info from ZK");               // debug level
//   log::Errorf("Failed to get veskKey from zookeeper:%v", err);
//   log::Debugf("Before Decrypt: %d\n", enc.size());
//
// Formats of Errorf/Debugf are the product's printf-style texts, copied verbatim. Verbs:
//   %s  a text, or an error's text            %d  a decimal integer
//   %v  a value's plain form; an error's text  %+v a record with its field names
//   %%  a literal percent sign
// Every verb prints the argument the same way: a text as is, a base::Error as its text
// ("<nil>" when empty), a bool as true/false, a number in decimal, and any other type through its
// fmt::formatter (so a record that is logged with %+v gives its formatter the field-name form).
// The number of verbs must equal the number of arguments and only these verbs are accepted: the
// format is checked at compile time, so a format has to be a literal. A "\n" in a format is a
// line feed that belongs to the message; the line writer prints it as the two characters \ and n.
//
// Error/Debug take one or more values; their texts are concatenated.
//
// Cost: the level gate is the first thing each operation does. A suppressed call reads two atomic
// words and neither formats its arguments nor allocates. Arguments are held by reference, so they
// must stay alive for the call (temporaries do).
//
// Lines: `level="<name>" msg="<message>" <fields>` — msg left out when the message is empty. The
// fields follow in ascending order of their keys: those of the calling thread's ScopedFields, and
// source="<file>:<function>:<line>" only when the level is exactly debug. Values are quoted and
// escaped; each line is written whole with one write under one lock. See log.cc for the rules.
//
// Live level changes: every later level text from the source is applied as it arrives; one that
// changes the level writes "Log level set to <name>" at info, at the more verbose of the two
// levels (so it shows when either of them shows info lines).
//
// Start-up: the first log call runs ClogInit, which reads the level from the configuration tree
// and watches it. While the tree can't be read, logging runs at debug and every log call tries
// again.

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "src/base/error.h"
#include "src/log/level_channel.h"

namespace stelvar::log {

// Level numbers; a smaller number is more severe. An entry is written when its level is at most
// the current level.
inline constexpr std::uint32_t kPanicLevel = 0;
inline constexpr std::uint32_t kFatalLevel = 1;
inline constexpr std::uint32_t kErrorLevel = 2;
inline constexpr std::uint32_t kWarnLevel = 3;
inline constexpr std::uint32_t kInfoLevel = 4;
inline constexpr std::uint32_t kDebugLevel = 5;
inline constexpr std::uint32_t kTraceLevel = 6;

// Configures the output and applies the level of the configuration tree, starting the thread that
// applies every later change of it. When the tree can't be read, sets debug and leaves logging
// unstarted so that the next log call runs this again. Never fails. A call made while another
// start-up is under way (from inside it, or on another thread) returns at once.
void ClogInit();

// Applies a level by name ("panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace",
// any case). A text that is no level name sets error, logs "Set to default log level Error" and
// returns an error naming the text.
base::Error SetLogLevel(std::string_view name);

// The current level number (the gates' copy).
std::uint32_t CurrentLevel();

// The "source" text for a captured call site: "<base name of file>:<qualified function>:<line>",
// or "???:???:0" when the location is unknown.
std::string traceFunc(const std::source_location& loc);

// Where finished lines go. Called under the logger's lock with one whole line, '\n' included.
// A returned error is reported on standard error as "Failed to write to log, <error>".
using Output = std::function<base::Error(std::string_view line)>;
// Replaces the output (an empty function restores standard output); returns the previous one.
Output SetOutput(Output out);

// What ClogInit reads from its level source (the configuration tree in the service): the level
// text, the channel on which every later text arrives, and an error when it can't be read.
struct [[nodiscard]] LevelReading {
  std::string level;
  std::shared_ptr<LevelChannel> changes;
  base::Error err;
};
using LevelSource = std::function<LevelReading()>;

// Sets where ClogInit reads the level; returns the previous source. The process sets it once,
// before anything logs. Without a source, ClogInit sets debug and leaves logging unstarted, as it
// does when the source fails.
LevelSource SetLevelSource(LevelSource source);

// Adds key="value" pairs to every line that the constructing thread writes while the object
// lives (for example the partition and offset of the record in hand). Scopes nest: an inner
// scope's pairs are added to the outer ones'; a key given twice is written twice. Keys are plain
// lower-case words chosen by the code, written unquoted; values are quoted and escaped like every
// value. Lives on one thread's stack: construct and destroy it on the same thread, in LIFO order.
class ScopedFields {
 public:
  struct Field {
    std::string_view key;
    std::string value;
  };
  explicit ScopedFields(std::initializer_list<Field> fields);
  ~ScopedFields();
  ScopedFields(const ScopedFields&) = delete;
  ScopedFields& operator=(const ScopedFields&) = delete;

 private:
  std::size_t previous_;  // the thread's number of fields before this scope
};

namespace internal {

// The function name part of "source" for a compiler's full function signature.
std::string QualifiedName(std::string_view signature);

extern std::atomic<std::uint32_t> currentLevel;
extern std::atomic<bool> started;

// The level gate: two relaxed loads, nothing else.
inline bool Passes(std::uint32_t level) {
  return currentLevel.load(std::memory_order_relaxed) >= level ||
         !started.load(std::memory_order_relaxed);
}

// A type-erased reference to one argument and the function that prints it.
struct ArgRef {
  const void* value;
  void (*append)(std::string* out, const void* value);
};

template <class T>
void AppendValue(std::string* out, const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_same_v<T, base::Error>) {
    out->append(v.text());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out->append(std::string_view(v));
  } else {
    fmt::format_to(std::back_inserter(*out), "{}", v);
  }
}

template <class T>
ArgRef Ref(const T& v) {
  return ArgRef{&v, &AppendValue<T>};
}

// Counts the verbs of a format, or returns -1 when it holds a verb that is not accepted.
consteval int CountVerbs(std::string_view f) {
  int n = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (++i == f.size()) return -1;
    if (f[i] == '%') continue;
    if (f[i] == '+') {
      if (++i == f.size() || f[i] != 'v') return -1;
    } else if (f[i] != 's' && f[i] != 'd' && f[i] != 'v') {
      return -1;
    }
    ++n;
  }
  return n;
}

void Emit(std::uint32_t level, std::string message, const std::source_location& loc);
std::string Sprintf(std::string_view format, const ArgRef* args, std::size_t count);
std::string Sprint(const ArgRef* args, std::size_t count);

}  // namespace internal

// A format literal checked against its argument types, with the call site it was written at.
template <class... Args>
struct Format {
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval Format(const S& s, std::source_location at = std::source_location::current())
      : text(s), loc(at) {
    const int verbs = internal::CountVerbs(text);
    if (verbs < 0) throw "log format: only %s %d %v %+v and %% are accepted";
    if (verbs != static_cast<int>(sizeof...(Args))) {
      throw "log format: the number of verbs differs from the number of arguments";
    }
  }
  std::string_view text;
  std::source_location loc;
};

// The first argument of Error/Debug, carrying the call site.
struct Located {
  template <class T>
  Located(const T& v, std::source_location at = std::source_location::current())  // NOLINT
      : arg(internal::Ref(v)), loc(at) {}
  internal::ArgRef arg;
  std::source_location loc;
};

template <class... Rest>
void Error(Located first, const Rest&... rest) {
  if (!internal::Passes(kErrorLevel)) return;
  const std::array<internal::ArgRef, 1 + sizeof...(Rest)> args{first.arg, internal::Ref(rest)...};
  internal::Emit(kErrorLevel, internal::Sprint(args.data(), args.size()), first.loc);
}

template <class... Rest>
void Debug(Located first, const Rest&... rest) {
  if (!internal::Passes(kDebugLevel)) return;
  const std::array<internal::ArgRef, 1 + sizeof...(Rest)> args{first.arg, internal::Ref(rest)...};
  internal::Emit(kDebugLevel, internal::Sprint(args.data(), args.size()), first.loc);
}

template <class... Args>
void Errorf(Format<std::type_identity_t<Args>...> format, const Args&... args) {
  if (!internal::Passes(kErrorLevel)) return;
  const std::array<internal::ArgRef, sizeof...(Args)> refs{internal::Ref(args)...};
  internal::Emit(kErrorLevel, internal::Sprintf(format.text, refs.data(), refs.size()), format.loc);
}

template <class... Args>
void Warnf(Format<std::type_identity_t<Args>...> format, const Args&... args) {
  if (!internal::Passes(kWarnLevel)) return;
  const std::array<internal::ArgRef, sizeof...(Args)> refs{internal::Ref(args)...};
  internal::Emit(kWarnLevel, internal::Sprintf(format.text, refs.data(), refs.size()), format.loc);
}

template <class... Args>
void Infof(Format<std::type_identity_t<Args>...> format, const Args&... args) {
  if (!internal::Passes(kInfoLevel)) return;
  const std::array<internal::ArgRef, sizeof...(Args)> refs{internal::Ref(args)...};
  internal::Emit(kInfoLevel, internal::Sprintf(format.text, refs.data(), refs.size()), format.loc);
}

template <class... Args>
void Debugf(Format<std::type_identity_t<Args>...> format, const Args&... args) {
  if (!internal::Passes(kDebugLevel)) return;
  const std::array<internal::ArgRef, sizeof...(Args)> refs{internal::Ref(args)...};
  internal::Emit(kDebugLevel, internal::Sprintf(format.text, refs.data(), refs.size()), format.loc);
}

}  // namespace stelvar::log

#include "src/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/fd.h"
#include "src/base/mutex.h"
#include "src/base/strings.h"
#include "src/log/testing/level_source.h"
#include "src/metrics/metrics.h"

namespace stelvar::log {

namespace internal {
// The gates' copy of the level and the started flag; read without a lock.
std::atomic<std::uint32_t> currentLevel{kDebugLevel};
std::atomic<bool> started{false};
}  // namespace internal

namespace {

struct LevelName {
  std::string_view accepted;
  std::uint32_t level;
};
constexpr LevelName kAccepted[] = {
    {"panic", kPanicLevel},  {"fatal", kFatalLevel}, {"error", kErrorLevel}, {"warn", kWarnLevel},
    {"warning", kWarnLevel}, {"info", kInfoLevel},   {"debug", kDebugLevel}, {"trace", kTraceLevel},
};
constexpr std::string_view kPrinted[] = {"panic", "fatal", "error", "warning",
                                         "info",  "debug", "trace"};

const std::pair<char32_t, char32_t> kPrintable[] = {
#include "src/log/print_table.inc"
};

base::Error WriteStdout(std::string_view line) {
  return base::WriteAll(STDOUT_FILENO, line, "write /dev/stdout");
}

// The platform logger: its own copy of the level, and the lock that keeps lines whole.
class Logger {
 public:
  std::atomic<std::uint32_t> level{kDebugLevel};

  void Write(std::string_view line) {
    base::MutexLock lock(mu_);
    base::Error err = out_ ? out_(line) : WriteStdout(line);
    if (err) {
      const std::string report = fmt::format("Failed to write to log, {}\n", err.text());
      std::fwrite(report.data(), 1, report.size(), stderr);
    }
  }

  Output Swap(Output out) {
    base::MutexLock lock(mu_);
    std::swap(out_, out);
    return out;
  }

 private:
  base::Mutex mu_;
  Output out_ GUARDED_BY(mu_);  // empty means standard output
};

// Process-lifetime singletons: never destroyed, so log calls from threads that outlive main's
// return stay safe.
Logger& TheLogger() {
  static Logger* logger = new Logger();  // NOLINT: intentionally leaked
  return *logger;
}

struct SourceHolder {
  base::Mutex mu;
  LevelSource source GUARDED_BY(mu);  // empty: none was given
};
SourceHolder& TheSource() {
  static SourceHolder* holder = new SourceHolder();  // NOLINT: intentionally leaked
  return *holder;
}

// The pairs of the calling thread's ScopedFields, innermost last.
thread_local std::vector<ScopedFields::Field> threadFields;

// Set while a start-up runs, so that a log call made inside it (or at the same moment on another
// thread) does not start another one.
std::atomic<bool> initRunning{false};

void StoreLevel(std::uint32_t level) {
  TheLogger().level.store(level, std::memory_order_relaxed);
  internal::currentLevel.store(level, std::memory_order_relaxed);
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != b[i]) return false;
  }
  return true;
}

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  std::size_t lo = 0, hi = std::size(kPrintable);
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (r > kPrintable[mid].second) {
      lo = mid + 1;
    } else if (r < kPrintable[mid].first) {
      hi = mid;
    } else {
      return true;
    }
  }
  return false;
}

// Appends `s` in double quotes. Backslash and double quote are escaped first so that no value can
// close its quotes and forge further key=value pairs.
void AppendQuoted(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  while (!s.empty()) {
    char32_t r;
    const std::size_t n = base::DecodeRune(s, &r);
    if (n == 0) {
      const auto byte = static_cast<unsigned char>(s[0]);
      out->append({'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]});
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\a':
        out->append("\\a");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\v':
        out->append("\\v");
        break;
      default:
        if (IsPrintable(r)) {
          out->append(s.substr(0, n));
        } else if (r < 0x20 || r == 0x7f) {
          out->append({'\\', 'x', kHex[r >> 4], kHex[r & 0xF]});
        } else if (r < 0x10000) {
          out->append(fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r)));
        } else {
          out->append(fmt::format("\\U{:08x}", static_cast<std::uint32_t>(r)));
        }
    }
    s.remove_prefix(n);
  }
  out->push_back('"');
}

std::optional<std::uint32_t> LevelNamed(std::string_view name) {
  for (const LevelName& l : kAccepted) {
    if (EqualFold(name, l.accepted)) return l.level;
  }
  return std::nullopt;
}

// Applies a level text that arrived while the process runs. A change to another level is said
// once at info: before the change when the level goes down (while info lines still show), after
// it when the level goes up. A text that is no level name says so itself (SetLogLevel).
void ApplyChange(std::string_view text) {
  const std::uint32_t before = CurrentLevel();
  const std::optional<std::uint32_t> after = LevelNamed(text);
  if (!after || *after == before) {
    (void)SetLogLevel(text);
    return;
  }
  const std::string_view name = kPrinted[*after];
  if (*after < before) Infof("Log level set to %s", name);
  (void)SetLogLevel(text);
  if (*after > before) Infof("Log level set to %s", name);
}

// Takes each text from the channel and applies it, for as long as the process runs.
void StartApplier(std::shared_ptr<LevelChannel> changes) {
  if (!changes) return;
  std::thread([changes = std::move(changes)] {
    std::string text;
    while (changes->Receive(&text)) ApplyChange(text);
  }).detach();
}

}  // namespace

void ClogInit() {
  bool idle = false;
  if (!initRunning.compare_exchange_strong(idle, true)) return;
  LevelSource source;
  {
    SourceHolder& holder = TheSource();
    base::MutexLock lock(holder.mu);
    source = holder.source;
  }
  LevelReading reading =
      source ? source() : LevelReading{{}, nullptr, base::Text("no level source")};
  if (reading.err) {
    (void)SetLogLevel("debug");
  } else {
    (void)SetLogLevel(reading.level);
    StartApplier(std::move(reading.changes));
    internal::started.store(true, std::memory_order_relaxed);
  }
  initRunning.store(false);
}

base::Error SetLogLevel(std::string_view name) {
  if (const std::optional<std::uint32_t> level = LevelNamed(name)) {
    StoreLevel(*level);
    return {};
  }
  StoreLevel(kErrorLevel);
  Error("Set to default log level Error");
  std::string quoted;
  AppendQuoted(&quoted, name);
  return base::Text("not a log level: " + quoted);
}

std::uint32_t CurrentLevel() { return internal::currentLevel.load(std::memory_order_relaxed); }

std::string traceFunc(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  std::string_view function = loc.function_name();
  if (file.empty() || function.empty()) return "???:???:0";
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return fmt::format("{}:{}:{}", file, internal::QualifiedName(function), loc.line());
}

Output SetOutput(Output out) { return TheLogger().Swap(std::move(out)); }

LevelSource SetLevelSource(LevelSource source) {
  SourceHolder& holder = TheSource();
  base::MutexLock lock(holder.mu);
  std::swap(holder.source, source);
  return source;
}

ScopedFields::ScopedFields(std::initializer_list<Field> fields) : previous_(threadFields.size()) {
  threadFields.insert(threadFields.end(), fields.begin(), fields.end());
}

ScopedFields::~ScopedFields() { threadFields.resize(previous_); }

namespace testing {

ScopedLevelSource::ScopedLevelSource(LevelSource source)
    : previous_(SetLevelSource(std::move(source))) {
  Reset();
}

ScopedLevelSource::~ScopedLevelSource() {
  SetLevelSource(std::move(previous_));
  Reset();
}

void Reset() {
  internal::started.store(false);
  StoreLevel(kDebugLevel);
}

bool Started() { return internal::started.load(); }

}  // namespace testing

namespace internal {

// GCC's signatures look like "std::vector<int> ns::C::m(int, const T&) const [with T = int]" or
// "ns::f<int>(int)::<lambda(int)>"; the result is "ns::C::m" and "ns::f<int>::<lambda>". Clang's
// "(anonymous namespace)" is written as GCC writes it, "{anonymous}", so that a build with either
// compiler names a function alike.
std::string QualifiedName(std::string_view signature) {
  static constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  std::string spelled(signature);
  for (std::size_t at; (at = spelled.find(kClangAnonymous)) != std::string::npos;) {
    spelled.replace(at, kClangAnonymous.size(), "{anonymous}");
  }
  std::string_view sig = spelled;
  if (const auto with = sig.find(" [with "); with != std::string_view::npos) {
    sig = sig.substr(0, with);
  }
  // Cut the parameter list: the '(' that matches the last ')'.
  if (const auto close = sig.rfind(')'); close != std::string_view::npos) {
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
      if (sig[i] == ')') {
        ++depth;
      } else if (sig[i] == '(' && --depth == 0) {
        sig = sig.substr(0, i);
        break;
      }
    }
  }
  // Cut the return type: everything up to the last blank outside <> and ().
  std::size_t limit = sig.size();
  if (const auto op = sig.rfind("operator");
      op != std::string_view::npos && (op == 0 || sig[op - 1] == ':' || sig[op - 1] == ' ')) {
    limit = op;  // "operator<" and friends would upset the bracket count
  }
  int angle = 0, paren = 0;
  for (std::size_t i = limit; i-- > 0;) {
    const char c = sig[i];
    if (c == '>') ++angle;
    if (c == '<') --angle;
    if (c == ')') ++paren;
    if (c == '(') --paren;
    if (c == ' ' && angle == 0 && paren == 0) {
      sig.remove_prefix(i + 1);
      break;
    }
  }
  // Drop the parameter lists of enclosing functions (lambdas name theirs).
  std::string out;
  int depth = 0;
  for (const char c : sig) {
    if (c == '(') ++depth;
    if (depth == 0) out.push_back(c);
    if (c == ')') --depth;
  }
  if (out.ends_with("<lambda")) out.push_back('>');
  return out;
}

std::string Sprint(const ArgRef* args, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) args[i].append(&out, args[i].value);
  return out;
}

// The format was checked at compile time: every '%' starts "%%", "%s", "%d", "%v" or "%+v", and
// there is one argument per verb.
std::string Sprintf(std::string_view format, const ArgRef* args, std::size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    ++i;
    if (format[i] == '%') {
      out.push_back('%');
      continue;
    }
    if (format[i] == '+') ++i;
    if (next < count) {
      args[next].append(&out, args[next].value);
      ++next;
    }
  }
  return out;
}

void Emit(std::uint32_t level, std::string message, const std::source_location& loc) {
  if (!started.load(std::memory_order_relaxed)) ClogInit();
  Logger& logger = TheLogger();
  if (level > logger.level.load(std::memory_order_relaxed)) return;
  std::string line = "level=";
  AppendQuoted(&line, kPrinted[level]);
  if (!message.empty()) {
    line.append(" msg=");
    AppendQuoted(&line, message);
  }
  const bool withSource = currentLevel.load(std::memory_order_relaxed) == kDebugLevel;
  if (!threadFields.empty()) {
    std::string source;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(threadFields.size() + 1);
    for (const ScopedFields::Field& f : threadFields) fields.emplace_back(f.key, f.value);
    if (withSource) {
      source = traceFunc(loc);
      fields.emplace_back("source", source);
    }
    // Stable: a key given twice keeps its order.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : fields) {
      line.push_back(' ');
      line.append(key);
      line.push_back('=');
      AppendQuoted(&line, value);
    }
  } else if (withSource) {
    line.append(" source=");
    AppendQuoted(&line, traceFunc(loc));
  }
  line.push_back('\n');
  logger.Write(line);
  if (level < metrics::kLogLevels.size()) metrics::Get().logLines[level].Add();
}

}  // namespace internal

}  // namespace stelvar::log

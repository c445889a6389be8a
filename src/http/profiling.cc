/*
 * Builds the bodies that the profiling endpoints return and reads their "seconds" parameter.
 * CpuProfile does the most: it takes a process-wide lock, lets gperftools write to a temporary
 * file, sleeps until the time is up or a stop is requested, stops the profiler and reads the file
 * back. While the profiler stops, standard error is swapped for a capture file, whose text is then
 * split into the profiler's report and other writers' output. Expected failures come back in the
 * err field of the result.
 */
#include "src/http/profiling.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>

#include "src/base/fd.h"
#include "src/base/file_read.h"
#include "src/base/trace.h"

namespace stelvar::http::profiling {

namespace {

// __cxa_demangle returns a buffer from malloc, which has to be released with free, not delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

TextResult ReadFile(const std::string& path) {
  base::FileContent content = base::ReadWholeFile(path);
  return {std::move(content.data), std::move(content.err)};
}

// The gperftools profiler is process-wide.
std::mutex cpuProfileMu;

}  // namespace

std::string IndexPage() {
  return R"(<html>
<head>
<title>/debug/pprof/</title>
</head>
<body>
/debug/pprof/<br>
<br>
Profiles and helpers available:
<ul>
<li><a href="cmdline">cmdline</a>: the command line of this process, arguments separated by NUL bytes.</li>
<li><a href="profile?seconds=30">profile</a>: a CPU profile (gperftools format, which pprof reads); add ?seconds=N for N seconds (default 30). One at a time.</li>
<li><a href="symbol">symbol</a>: pprof's remote symbol lookup; POST "+"-separated addresses to resolve them.</li>
<li><a href="trace?seconds=1">trace</a>: the service's own spans (records handled, inserts, offset commits) as Chrome trace-event JSON for Perfetto; add ?seconds=N (default 1).</li>
</ul>
<p>Example: <code>pprof http://HOST:PORT/debug/pprof/profile?seconds=30</code></p>
</body>
</html>
)";
}

TextResult Cmdline() {
  TextResult r = ReadFile("/proc/self/cmdline");
  // Just the final NUL goes: "a\0b\0" becomes "a\0b", and the separators between arguments stay.
  if (!r.err && !r.body.empty() && r.body.back() == '\0') r.body.pop_back();
  return r;
}

std::string Symbolize(std::string_view addresses) {
  std::string out;
  while (!addresses.empty()) {
    const std::size_t plus = addresses.find('+');
    std::string word(addresses.substr(0, plus));
    // Without a further '+' the rest becomes empty, which ends the loop after this word.
    addresses = plus == std::string_view::npos ? std::string_view{} : addresses.substr(plus + 1);

    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    if (word.empty()) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    // The number must fill the whole word, so "12x" is skipped. errno is cleared beforehand
    // because an overflow shows only there.
    if (errno != 0 || end != word.c_str() + word.size() || pc == 0) continue;

    Dl_info info{};
    // dladdr can find the object that holds the address and still have no symbol for it, hence the
    // second test.
    if (::dladdr(reinterpret_cast<void*>(static_cast<std::uintptr_t>(pc)), &info) == 0 ||
        info.dli_sname == nullptr) {
      continue;
    }
    int status = 0;
    std::unique_ptr<char, FreeDeleter> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status));
    // Demangling fails for names that are not mangled, such as those of C functions; the raw name
    // is printed then.
    fmt::format_to(std::back_inserter(out), "{:#x} {}\n", pc,
                   status == 0 && demangled ? demangled.get() : info.dli_sname);
  }
  return out;
}

namespace {

// gperftools reports every stop on standard error, unconditionally, which would put a line that
// is not the service's own among its log lines. For the stop, standard error points at an
// anonymous file; the profiler's report is left out of it and whatever else reached it meanwhile
// (another thread's write) is passed on to the real standard error afterwards, in order.
// Standard error is the process's: one stop at a time (cpuProfileMu) keeps the swaps apart.
void StopProfilerQuietly() {
  // Text buffered before the swap belongs on the real standard error, so it is flushed while
  // descriptor 2 still points there.
  std::fflush(stderr);
  const base::Fd capture(::memfd_create("stelvar-profiler-stop", MFD_CLOEXEC));
  // The lower bound of 3 keeps the copy off the three standard descriptors. A failed capture gives
  // -1 here, so the one check below covers both.
  const base::Fd saved(capture.valid() ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1);
  if (!saved.valid() || ::dup2(capture.get(), STDERR_FILENO) < 0) {
    ProfilerStop();  // the report shows: better than a profile that never ends
    return;
  }
  ProfilerStop();
  // This flush must come before descriptor 2 is restored, or buffered report text would reach the
  // real standard error.
  std::fflush(stderr);
  (void)::dup2(saved.get(), STDERR_FILENO);

  std::string captured;
  char buf[4096];
  // Writing through descriptor 2 moved the file offset it shares with the capture, so reading
  // starts from an explicit offset 0.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(capture.get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    captured.append(buf, static_cast<size_t>(n));
    at += n;
  }
  const StopOutput out = SplitStopOutput(captured);
  if (!out.others.empty()) (void)base::WriteAll(STDERR_FILENO, out.others, "write /dev/stderr");
}

}  // namespace

StopOutput SplitStopOutput(std::string_view captured) {
  static constexpr std::string_view kReport = "PROFILE: interrupts/evictions/bytes = ";
  StopOutput out;
  while (!captured.empty()) {
    const size_t end = captured.find('\n');
    // The length includes the line feed, so joined lines keep their form; a last line without one
    // takes what is left.
    const size_t len = end == std::string_view::npos ? captured.size() : end + 1;
    const std::string_view line = captured.substr(0, len);
    (line.starts_with(kReport) ? out.profiler : out.others).append(line);
    captured.remove_prefix(len);
  }
  return out;
}

TextResult CpuProfile(std::chrono::nanoseconds duration, std::stop_token stop) {
  // A second caller is refused at once instead of waiting. Being declared first, the lock is
  // released last, after the temporary file has been removed.
  std::unique_lock lock(cpuProfileMu, std::try_to_lock);
  if (!lock.owns_lock()) return {{}, base::Text("a CPU profile is already being taken")};

  const char* tmpdir = std::getenv("TMPDIR");
  // mkstemp replaces the X characters in place, so the path has to be a writable string. An empty
  // TMPDIR counts as unset.
  std::string path = fmt::format("{}/stelvar-cpu-XXXXXX", tmpdir && *tmpdir ? tmpdir : "/tmp");
  const base::Fd fd(::mkstemp(path.data()));
  if (!fd.valid()) return {{}, base::FromErrno(errno, "create a temporary profile file")};
  auto unlink = [](const std::string* p) { ::unlink(p->c_str()); };
  // Removes the file on each return below, including the one taken when the profiler does not
  // start.
  std::unique_ptr<const std::string, decltype(unlink)> fileGuard(&path, unlink);

  if (ProfilerStart(path.c_str()) == 0) {
    return {{}, base::Text("the CPU profiler did not start (is CPUPROFILE profiling already on?)")};
  }
  (void)base::SleepFor(duration, stop);
  // The profile is complete in the file only once the profiler has stopped, so the read has to
  // follow.
  StopProfilerQuietly();
  return ReadFile(path);
}

Duration ParseSeconds(std::optional<std::string_view> text, bool fractional,
                      std::chrono::seconds fallback) {
  double seconds = 0;  // anything not positive takes the fallback
  if (text && !text->empty()) {
    const char* first = text->data();
    const char* last = first + text->size();
    if (fractional) {
      // strtod needs a terminating NUL, which a string_view does not promise.
      const std::string copy(*text);
      char* end = nullptr;
      const double v = std::strtod(copy.c_str(), &end);
      // strtod skips leading blanks by itself, so " 1" is turned away by the separate test.
      // copy[0] exists because empty text was excluded above.
      if (end == copy.c_str() + copy.size() && !std::isspace(static_cast<unsigned char>(copy[0]))) {
        seconds = v;
      }
    } else {
      long long v = 0;
      const auto r = std::from_chars(first, last, v);
      // "2.5" stops at the point and a number too large sets an error code; both leave seconds at
      // 0 and so take the fallback.
      if (r.ec == std::errc{} && r.ptr == last) seconds = static_cast<double>(v);
    }
  }
  // Written as a negation so that NaN, which compares false with everything, also takes the
  // fallback.
  if (!(seconds > 0)) return {fallback, {}};
  // Checked before the cast so that the nanosecond count fits. Infinity, which strtod gives for
  // "1e400", ends here too.
  if (seconds > static_cast<double>(kMaxDuration.count())) {
    return {{}, base::Text(fmt::format("seconds must be at most {}", kMaxDuration.count()))};
  }
  return {
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
      {}};
}

}  // namespace stelvar::http::profiling

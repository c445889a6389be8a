/*
 * Turns a small line-based settings text into a protocol version range and a list of curves, with
 * defaults for what the text leaves out. A settings name selects a path, the whole file is read,
 * and parseTLSConfig does the rest on views into that content. The single-value getters each run
 * this chain again, so two of them may see different contents if the file changes in between;
 * readTLSConfig takes its values from one read.
 */
#include "src/ssl/tls_config.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "src/base/file_read.h"

namespace stelvar::ssl {
namespace {

// Both tables are constant data: built before any thread runs and only read afterwards.
constexpr std::array<std::pair<std::string_view, uint16_t>, 4> kVersions = {{
    {"TLS10", kVersionTLS10},
    {"TLS11", kVersionTLS11},
    {"TLS12", kVersionTLS12},
    {"TLS13", kVersionTLS13},
}};

constexpr std::array<std::pair<std::string_view, uint16_t>, 4> kCurves = {{
    {"X25519", kCurveX25519},
    {"P256", kCurveP256},
    {"P384", kCurveP384},
    {"P521", kCurveP521},
}};

constexpr std::string_view kServerSettingsPath = "/etc/opt/ambrel/vesk/tls.config";
constexpr std::string_view kOtherSettingsPath = "/etc/opt/ambrel/marlet/tls.config";

// The "=" belongs to the prefix, so "max_version =TLS12" isn't a version line; it is looked up as
// a curve and ignored.
constexpr std::string_view kMinPrefix = "min_version=";
constexpr std::string_view kMaxPrefix = "max_version=";

template <size_t N>
std::optional<uint16_t> lookUp(const std::array<std::pair<std::string_view, uint16_t>, N>& table,
                               std::string_view name) {
  for (const auto& [n, v] : table) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Length of the Unicode white space character (ASCII or UTF-8 encoded) that `s` starts with,
// or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  // Plain char may be signed, and a negative value would never equal 0xC2 or the other lead bytes.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    const auto d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xA0) return 2;  // NEL, NO-BREAK SPACE
  }
  if (s.size() >= 3) {
    const auto d = static_cast<unsigned char>(s[1]);
    const auto e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
    // E2 80 8A (U+200A) gives 3, while E2 80 8B (U+200B, zero width space) is no white space and
    // gives 0.
    if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF))
      return 3;                                         // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white space character that `s` ends with, or 0.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The space must fill the whole tail. In "a b" the tail " b" starts with a space of length 1,
    // not 2, so "b" is kept.
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::vector<uint16_t> defaultCurvePreferences() { return {kCurveX25519, kCurveP256, kCurveP384}; }

TLSSettings parseTLSConfig(std::string_view content) {
  TLSSettings settings;
  // The defaults are already in the list; without this, a file naming P521 would give 29, 23, 24,
  // 25 instead of 25 alone.
  settings.curves.clear();
  while (true) {
    const size_t lf = content.find('\n');
    const std::string_view line = trim(content.substr(0, lf));
    if (!line.empty() && line.front() != '#') {
      if (line.starts_with(kMinPrefix)) {
        if (auto v = lookUp(kVersions, trim(line.substr(kMinPrefix.size())))) {
          settings.minVersion = *v;
        }
      } else if (line.starts_with(kMaxPrefix)) {
        if (auto v = lookUp(kVersions, trim(line.substr(kMaxPrefix.size())))) {
          settings.maxVersion = *v;
        }
      } else if (auto curve = lookUp(kCurves, line)) {
        settings.curves.push_back(*curve);
      }
    }
    // The last line needs no LF: substr with npos took all that was left. Leaving here also
    // matters for the next step, as npos + 1 is 0 and would remove nothing, for ever.
    if (lf == std::string_view::npos) break;
    content.remove_prefix(lf + 1);
  }
  if (settings.curves.empty()) settings.curves = defaultCurvePreferences();
  return settings;
}

TLSSettings readTLSConfigFile(const std::string& path) {
  base::FileContent content = base::ReadWholeFile(path);
  // Whatever was read before an error is dropped, so a half-read file never sets half the values.
  if (content.err) return TLSSettings{};
  return parseTLSConfig(content.data);
}

std::string getTLSConfigPath(std::string_view settingsName) {
  return std::string(settingsName == "server" ? kServerSettingsPath : kOtherSettingsPath);
}

TLSSettings readTLSConfig(std::string_view settingsName) {
  return readTLSConfigFile(getTLSConfigPath(settingsName));
}

uint16_t GetMinVersion(std::string_view settingsName) {
  return readTLSConfig(settingsName).minVersion;
}

uint16_t GetMaxVersion(std::string_view settingsName) {
  return readTLSConfig(settingsName).maxVersion;
}

std::vector<uint16_t> GetCurvePreferences(std::string_view settingsName) {
  return readTLSConfig(settingsName).curves;
}

bool doesFileExists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace stelvar::ssl

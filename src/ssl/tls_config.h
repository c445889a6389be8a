#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The TLS settings file: the protocol version range and key-exchange group preferences that
// every TLS endpoint and client of the service uses.
//
// Nothing is cached: every call reads the file again, so a changed file takes effect at the
// next call. All functions hold no state and may be called from any thread.
namespace stelvar::ssl {

// Protocol versions as the TLS standard numbers them (the same numbers as OpenSSL's
// TLS1_VERSION .. TLS1_3_VERSION).
inline constexpr uint16_t kVersionTLS10 = 769;
inline constexpr uint16_t kVersionTLS11 = 770;
inline constexpr uint16_t kVersionTLS12 = 771;
inline constexpr uint16_t kVersionTLS13 = 772;

// Key-exchange groups by their TLS supported-groups identifiers.
inline constexpr uint16_t kCurveX25519 = 29;
inline constexpr uint16_t kCurveP256 = 23;
inline constexpr uint16_t kCurveP384 = 24;
inline constexpr uint16_t kCurveP521 = 25;

inline constexpr uint16_t kDefaultMinVersion = kVersionTLS12;
inline constexpr uint16_t kDefaultMaxVersion = kVersionTLS13;

// x25519, P-256, P-384 (P-521 is known by name but not a default).
std::vector<uint16_t> defaultCurvePreferences();

struct TLSSettings {
  uint16_t minVersion = kDefaultMinVersion;
  uint16_t maxVersion = kDefaultMaxVersion;
  std::vector<uint16_t> curves = defaultCurvePreferences();

  friend bool operator==(const TLSSettings&, const TLSSettings&) = default;
};

// The settings of a role: "server" reads "/etc/opt/ambrel/vesk/tls.config", any other name
// (compared exactly, so "Server" too) "/etc/opt/ambrel/marlet/tls.config". Never fails: a file
// that can't be read yields the defaults (minimum TLS 1.2, maximum TLS 1.3, curves x25519,
// P-256, P-384). Nothing is logged. The minimum is not checked against the maximum.
TLSSettings readTLSConfig(std::string_view settingsName);

// The settings file's path for a settings name (see readTLSConfig).
std::string getTLSConfigPath(std::string_view settingsName);

// Each reads the settings file once and returns one of its values.
uint16_t GetMinVersion(std::string_view settingsName);
uint16_t GetMaxVersion(std::string_view settingsName);
std::vector<uint16_t> GetCurvePreferences(std::string_view settingsName);

// True unless asking for the file's status fails because no such file exists. Any other
// failure (permission refused on a directory of the path, a path component that is a regular
// file, ...) counts as existing.
bool doesFileExists(const std::string& path);

// The settings in a file's content. Lines are split at LF and trimmed of white space; empty and
// "#" lines are skipped; "min_version=" / "max_version=" lines set a version by name (a later
// line overrides, an unknown name changes nothing); any other line names one curve, appended in
// order (repeats kept, unknown names ignored). No curve at all gives the default list.
TLSSettings parseTLSConfig(std::string_view content);

// The settings of the file at `path`; the defaults when it can't be read.
TLSSettings readTLSConfigFile(const std::string& path);

}  // namespace stelvar::ssl

/*
 * Reads the host's system_default directives, merges a TLS version range into them and loads the
 * result over the process's OpenSSL configuration. ApplyTLSVersionRange drives this: it checks
 * both numbers, lets OpenSSL load its own configuration, passes what HostSystemDefault finds to
 * MergeTLSDirectives and renders the outcome as a small configuration text. The state it changes
 * belongs to the whole process, not to one context.
 */
#include "src/ssl/openssl_policy.h"

#include <fmt/format.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>

namespace stelvar::ssl {

namespace {

// Null marks a number outside 769..772; ApplyTLSVersionRange relies on it to refuse a range before
// touching any configuration.
const char* protocolName(uint16_t v) {
  switch (v) {
    case 769:
      return "TLSv1";
    case 770:
      return "TLSv1.1";
    case 771:
      return "TLSv1.2";
    case 772:
      return "TLSv1.3";
    default:
      return nullptr;
  }
}

// Both "None" (0) and an unknown name (-1) fail the v > 0 test in MergeTLSDirectives, so neither
// moves a bound.
int protocolNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"TLSv1", 769}, {"TLSv1.1", 770}, {"TLSv1.2", 771}, {"TLSv1.3", 772}, {"None", 0}};
  for (const auto& [n, v] : kNames) {
    if (n == name) return v;
  }
  return -1;
}

// A value as the configuration format reads it back literally.
std::string confValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // Unescaped, # would start a comment, $ a variable and a quote a quoted part; a#b is written
    // as a\#b.
    if (c == '\\' || c == '#' || c == '$' || c == '"' || c == '\'' || c == ';') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

TLSDirectives HostSystemDefault(const std::string& path) {
  std::string file = path;
  if (file.empty()) {
    char* def = CONF_get1_default_config_file();
    if (def == nullptr) return {};
    // OpenSSL allocated the name, so it is copied before being released with OPENSSL_free.
    file = def;
    OPENSSL_free(def);
  }
  std::unique_ptr<CONF, decltype(&NCONF_free)> conf(NCONF_new(nullptr), &NCONF_free);
  long badLine = 0;
  TLSDirectives out;
  const char* init = nullptr;
  const char* sslSection = nullptr;
  const char* sys = nullptr;
  // Follows names from section to section: openssl_conf names the init section, its ssl_conf the
  // next, and system_default there the one with the directives. The first missing link ends the
  // chain and leaves the result empty.
  if (conf && NCONF_load(conf.get(), file.c_str(), &badLine) > 0 &&
      (init = NCONF_get_string(conf.get(), nullptr, "openssl_conf")) != nullptr &&
      (sslSection = NCONF_get_string(conf.get(), init, "ssl_conf")) != nullptr &&
      (sys = NCONF_get_string(conf.get(), sslSection, "system_default")) != nullptr) {
    if (STACK_OF(CONF_VALUE)* section = NCONF_get_section(conf.get(), sys)) {
      for (int i = 0; i < sk_CONF_VALUE_num(section); ++i) {
        // These strings belong to conf, which is freed on return, so out takes copies.
        const CONF_VALUE* v = sk_CONF_VALUE_value(section, i);
        out.emplace_back(v->name, v->value);
      }
    }
  }
  ERR_clear_error();  // a missing file, section or name is no error here
  return out;
}

MergedTLS MergeTLSDirectives(const TLSDirectives& host, uint16_t minVersion, uint16_t maxVersion) {
  int lo = minVersion;
  int hi = maxVersion;
  MergedTLS out;
  for (const auto& [name, value] : host) {
    const int v = protocolNumber(value);
    // A repeated bound can only tighten further. With 771..772 and a host MinProtocol of TLSv1.3,
    // lo rises to 772 and one version is left.
    if (name == "MinProtocol" && v > 0) {
      lo = std::max(lo, v);
    } else if (name == "MaxProtocol" && v > 0) {
      hi = std::min(hi, v);
    } else if (name != "MinProtocol" && name != "MaxProtocol") {
      out.directives.emplace_back(name, value);
    }
  }
  // For example, a host MaxProtocol of TLSv1.2 with 772..772 gives lo 772 and hi 771.
  if (lo > hi) {
    out.err = base::Platform(
        "openssl", 0,
        fmt::format("the host's OpenSSL policy leaves no TLS version in the configured range "
                    "{}..{}",
                    minVersion, maxVersion));
    return out;
  }
  // The loop held the host's own bounds back, so each appears once, after the other directives.
  // Both arguments must lie in 769..772, or protocolName could give null here.
  out.directives.emplace_back("MinProtocol", protocolName(static_cast<uint16_t>(lo)));
  out.directives.emplace_back("MaxProtocol", protocolName(static_cast<uint16_t>(hi)));
  return out;
}

Error ApplyTLSVersionRange(uint16_t minVersion, uint16_t maxVersion) {
  const char* minName = protocolName(minVersion);
  const char* maxName = protocolName(maxVersion);
  if (minName == nullptr || maxName == nullptr) {
    return base::Platform(
        "openssl", 0, fmt::format("unsupported TLS version range {}..{}", minVersion, maxVersion));
  }
  // Make sure the system configuration is loaded first, so it can't override ours later.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  MergedTLS merged = MergeTLSDirectives(HostSystemDefault(), minVersion, maxVersion);
  if (merged.err) return merged.err;
  std::string text =
      "stelvar_openssl_conf = stelvar_init\n"
      "[stelvar_init]\nssl_conf = stelvar_ssl\n"
      "[stelvar_ssl]\nsystem_default = stelvar_tls\n"
      "[stelvar_tls]\n";
  for (const auto& [name, value] : merged.directives) {
    text += fmt::format("{} = {}\n", name, confValue(value));
  }
  // The BIO reads text in place without copying, so text must stay unchanged until the load is
  // done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  std::unique_ptr<CONF, decltype(&NCONF_free)> conf(NCONF_new(nullptr), &NCONF_free);
  long badLine = 0;
  if (!bio || !conf || NCONF_load_bio(conf.get(), bio.get(), &badLine) <= 0 ||
      CONF_modules_load(conf.get(), "stelvar_openssl_conf", 0) <= 0) {
    // Takes the oldest queued error as the cause, then empties the queue so the rest isn't blamed
    // on a later call.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return base::Platform("openssl", static_cast<long long>(e),
                          fmt::format("setting the TLS version range: {}", buf));
  }
  return {};
}

}  // namespace stelvar::ssl

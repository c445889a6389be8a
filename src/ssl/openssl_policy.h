#pragma once

// The TLS version range of contexts this process does not make itself (librdkafka's), set through
// the process's OpenSSL configuration while keeping what the host's own policy demands.
//
// librdkafka has no setting for the TLS version range. Every SSL_CTX that OpenSSL makes applies
// the "system_default" section of the process's configuration, so the range goes there, loaded
// over the configuration OpenSSL read at start (only the ssl_conf module is replaced, so the
// host's own system_default directives are carried over and its bounds only tightened). The
// service's other TLS contexts set their range explicitly after creation and are unaffected.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace stelvar::ssl {

// Applies the range (TLS numbers, 771 = TLS 1.2) to the process's OpenSSL configuration, which
// the next SSL_CTX made picks up. The caller serialises it with the making of that context, so
// that two made at once with different ranges each get their own.
Error ApplyTLSVersionRange(uint16_t minVersion, uint16_t maxVersion);

// The directives of a system_default section, in order.
using TLSDirectives = std::vector<std::pair<std::string, std::string>>;
// The host's system_default directives as OpenSSL reads them at start: from `path` (empty: the
// file OpenSSL would read, OPENSSL_CONF or its built-in path). None when there is no such file
// or section.
TLSDirectives HostSystemDefault(const std::string& path = "");
struct [[nodiscard]] MergedTLS {
  TLSDirectives directives;
  Error err;
};
// The host's directives with the protocol bounds only tightened: MinProtocol is the higher of
// the host's and `minVersion`, MaxProtocol the lower of the host's and `maxVersion`; every other
// directive stays as the host has it. An error when no version is left.
MergedTLS MergeTLSDirectives(const TLSDirectives& host, uint16_t minVersion, uint16_t maxVersion);

}  // namespace stelvar::ssl

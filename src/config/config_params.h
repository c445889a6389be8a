#pragma once

// The named configuration parameters under "/corvalent/vesk/config", the watched log level,
// and the zavezeder subtree with the per-server wrapped keys.
//
// Every operation opens the session (InitCZK) first when there is none and returns its error
// when that fails. Client errors are returned unchanged. Nothing here logs. Safe to call from
// any thread.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/log/level_channel.h"
#include "src/zk/jute.h"

namespace stelvar::config {

struct ConfigParam {
  std::string_view name;          // lower case; the node is configPath + "/" + name
  std::string_view defaultValue;  // written when the node is first created
  // Holds key material or an encrypted credential: never shown, and written only by the
  // commands that make it (stelvarctl wrap, encrypt).
  bool secret = false;
};

// The 29 parameters, in their fixed order.
extern const std::array<ConfigParam, 29> configParams;

// The row whose name equals `name` lower-cased, or null when there is none.
const ConfigParam* IsValidParamName(std::string_view name);

// Makes sure the parameter's node exists, creating it with the default (flags 0, digest ACL).
Error initConfigParam(const ConfigParam& param);

struct [[nodiscard]] ConfigValue {
  std::string value;  // the node's bytes as text (empty on error)
  Error err;
};

// The parameter's value. A name not in the table: the plain error "Invalid config parameter"
// (after the session was opened), and nothing is created. A parameter never seen before is
// created with its default first. Names are case-insensitive.
ConfigValue GetConfigParam(std::string_view name);

// Stores `value` in the parameter (created with its default first when absent), as a versioned
// write: a change by another writer since this call read the node's version fails with the
// client's version error (zk::kBadVersion). Nothing is retried.
Error SetConfigParam(std::string_view name, std::string_view value);

struct [[nodiscard]] LogLevelW {
  std::string level;
  std::shared_ptr<log::LevelChannel> changes;
  Error err;
};

// Current text of the log-level node; every later text of the node arrives on `changes` (a
// watch thread re-reads and re-arms). On error, `changes` may be null.
//
// The watch thread lives until the process ends. After each notification (a change, or the
// watch lost with an expired session) it reads the node again with a new watch and sends the
// text, changed or not; Send blocks until the receiver takes it. A failed re-read is retried
// every second until it succeeds. Each successful call starts one more watch thread.
LogLevelW GetLogLevelW();

// Makes sure the zavezeder node and its children "dataservers", "datagateways" and
// "serverkey" exist (created with no data). Failures: coded "ErrCreateFailed" with
// "Error while creating root zavezeder node" (existence check) or
// "Error while creating root agent config object" (creation; its cause is czkCreateNode's).
Error czkZavezederInitCheck();

struct [[nodiscard]] ServerKeyConfig {
  bool found = false;
  std::string data;  // the wrapped key's raw bytes; empty for a node without data
  zk::Stat stat;     // the node's status, for a versioned replacement (stelvarctl)
  Error err;         // test this before `found`: found is also set when the read failed
};

// The key node serverKeyPath + "/" + uuid (uuid used unchanged), after czkZavezederInitCheck.
// Absent: not found and no error. A failed existence check: coded "ErrConfigWriteFailed" /
// "Error while checking object <uuid>" with the client's error as cause.
ServerKeyConfig GetServerKeyConfig(std::string_view uuid);

}  // namespace stelvar::config

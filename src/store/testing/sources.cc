/*
 * Builds store sources whose callbacks return fixed settings, with the login copied into them.
 */
#include "src/store/testing/sources.h"

namespace stelvar::store::testing {

Sources PlainSources(std::string address, std::string user, std::string password) {
  Sources s;
  s.GetDBCreds = [=] {
    return DBCreds{address, user, base::LockedSecret::CopyOf(password).secret, {}};
  };
  s.GetDBSecureInfo = [] { return DBSecureInfo{"no", "", "", "", {}}; };
  s.GetDBConnParam = [] { return DBConnParam{"", {}}; };
  // Protocol codes in decimal: 771 is 0x0303 (TLS 1.2), 772 is 0x0304 (TLS 1.3).
  s.GetMinVersion = [](std::string_view) { return uint16_t{771}; };
  s.GetMaxVersion = [](std::string_view) { return uint16_t{772}; };
  return s;
}

}  // namespace stelvar::store::testing

#include "reporting/stelvar/db/db.h"
#include "shared/tlscipher/tls_config.h"

// Used while the credentials module (crypt) is not part of the build: the store then fails its start-up
// with a clear error instead of connecting without credentials.
namespace stelvar::db {

Sources DefaultSources() {
  const Error missing = ctserr::Text("database credentials are not available: the crypt module is not built");
  Sources s;
  s.GetDBCreds = [missing] { return DBCreds{"", "", "", missing}; };
  s.GetDBSecureInfo = [missing] { return DBSecureInfo{"", "", "", "", missing}; };
  s.GetDBConnParam = [missing] { return DBConnParam{"", missing}; };
  s.GetMinVersion = [](std::string_view name) { return tlscipher::GetMinVersion(name); };
  s.GetMaxVersion = [](std::string_view name) { return tlscipher::GetMaxVersion(name); };
  return s;
}

}  // namespace stelvar::db

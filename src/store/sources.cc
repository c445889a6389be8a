/*
 * Fills a Sources with callables that fetch the database credentials, TLS material and connection
 * parameter from crypt and the version bounds from ssl. Nothing is fetched until a callable is
 * called; a failed crypt fetch reports through the result's err.
 */
#include "src/crypt/db_creds.h"
#include "src/crypt/service_key.h"
#include "src/ssl/tls_config.h"
#include "src/store/db.h"

namespace stelvar::store {

Sources DefaultSources() {
  Sources s;
  s.GetDBCreds = [] {
    // Must come before the key is forgotten, since decrypting the password needs it.
    crypt::DBCreds c = crypt::GetDBCreds();
    // The password was the one credential to decrypt: the service key goes now.
    crypt::ForgetServiceKey();
    return DBCreds{std::move(c.uri), std::move(c.user), std::move(c.password), c.err};
  };
  s.GetDBSecureInfo = [] {
    crypt::DBSecureInfo i = crypt::GetDBSecureInfo();
    return DBSecureInfo{std::move(i.secure), std::move(i.clientCA), std::move(i.clientCert),
                        std::move(i.clientKey), i.err};
  };
  s.GetDBConnParam = [] {
    crypt::ConnParam p = crypt::GetDBConnParam();
    return DBConnParam{std::move(p.value), p.err};
  };
  s.GetMinVersion = [](std::string_view name) { return ssl::GetMinVersion(name); };
  s.GetMaxVersion = [](std::string_view name) { return ssl::GetMaxVersion(name); };
  return s;
}

}  // namespace stelvar::store

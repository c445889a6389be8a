#pragma once

// Database credentials from the configuration tree (or the environment), with the password
// decrypted under the service key of service_key.h.
//
// Call after InitVESKKeys has succeeded; all of this runs on the start-up thread, one call at a
// time. Every operation logs its own failures before returning them; no secret is ever logged.

#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/locked_secret.h"

namespace stelvar::crypt {

struct [[nodiscard]] CredResult {
  base::LockedSecret text;  // the credential, decrypted into its locked buffer
  base::Error err;
};

// Decrypts stored credentials with the held service key. Three states:
//   key held: the text's bytes are ciphertext || 16-byte tag || 12-byte nonce; a failure is the
//     coded "ErrInternalError" / "Failed to decrypt the cred" (logged at debug) with the cause;
//   no key and no unwrap ever attempted: the text is returned unchanged (it is taken to be the
//     plain credential); InitVESKKeys is run first when it was never called;
//   no key after a failed unwrap: "ErrInternalError" / "Failed to decrypt the cred, nocred".
struct GenericCrypt {
  CredResult DecryptWithVESKEncKeyStr(std::string_view stored) const;
};

// The parameter `name` decrypted with DecryptWithVESKEncKeyStr; a tree error is returned
// unchanged.
CredResult GetEncryptedFromZK(std::string_view name);

struct DBCreds {
  std::string uri;
  std::string user;
  base::LockedSecret password;  // plaintext, the process's one copy
  base::Error err;
};

// "dburi", "dbuser" and the decrypted "DB_CRED". When "dburi" is empty or can't be read, all
// three come from DB_URI, DB_USER, DB_PASS (the password unchanged) with no error; DB_PASS is
// then taken out of the environment (base::TakeSecretFromEnv), so a later call finds it unset
// unless it was set again. A failed user
// or password read: coded "ErrInitDBFailed" / "Failed to get DB details" (no cause) with what was
// read so far. A password buffer that cannot be mapped at all fails with the mmap error.
DBCreds GetDBCreds();

struct DBSecureInfo {
  std::string secure;      // "dbsecure", as read
  std::string clientCA;    // "dbclientca", through fixPath
  std::string clientCert;  // "dbclientcert", through fixPath
  std::string clientKey;   // "dbclientkey", through fixPath
  base::Error err;         // the first tree error, unchanged; later fields then empty
};
DBSecureInfo GetDBSecureInfo();

// A path through "vesk_prefixes/letc_vesk" uses "vesk" in that place. A path containing
// "vesk_prefixes" is stored back into the parameter `param` (a failed store is logged and
// ignored); the rewritten path is returned either way.
std::string fixPath(std::string_view path, std::string_view param);

struct ConnParam {
  std::string value;
  base::Error err;
};
// "dbconnparam": the extra SQL Server settings, ";"-separated key=value elements.
ConnParam GetDBConnParam();

}  // namespace stelvar::crypt

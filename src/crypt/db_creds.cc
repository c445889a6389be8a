#include "src/crypt/db_creds.h"

#include <cstdlib>

#include "src/config/config_params.h"
#include "src/crypt/gcm.h"
#include "src/crypt/secret.h"
#include "src/crypt/service_key.h"
#include "src/log/log.h"

namespace stelvar::crypt {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A locked copy of a credential given as plain text (the environment's, or stored without a
// service key). The caller wipes its own copy.
CredResult Locked(std::string_view plain) {
  base::LockedSecret::Made m = base::LockedSecret::CopyOf(plain);
  internal::WarnIfUnlocked(m.secret);
  return {std::move(m.secret), m.err};
}

}  // namespace

CredResult GenericCrypt::DecryptWithVESKEncKeyStr(std::string_view stored) const {
  if (internal::HeldServiceKey().empty() && internal::PassThrough()) {
    if (internal::Called()) return Locked(stored);
    (void)InitVESKKeys();
    log::Debug("Init VESK Key not called for the module");
    // A key obtained just now means the stored text is encrypted: decrypt it below instead of
    // handing ciphertext on as the credential. With no key found it is still taken as plain.
    if (internal::HeldServiceKey().empty() && internal::PassThrough()) return Locked(stored);
  }
  const base::LockedSecret& key = internal::HeldServiceKey();
  if (key.empty()) {
    return {{}, base::New("ErrInternalError", "Failed to decrypt the cred, nocred")};
  }
  DecryptResult plain = DecryptGCM(stored, key.view());
  if (plain.err) {
    base::Error err = base::New("ErrInternalError", "Failed to decrypt the cred", plain.err);
    log::Debug(err);
    return {{}, err};
  }
  internal::WarnIfUnlocked(plain.plain);
  return {std::move(plain.plain), {}};
}

CredResult GetEncryptedFromZK(std::string_view name) {
  config::ConfigValue stored = config::GetConfigParam(name);
  if (stored.err) return {{}, stored.err};
  CredResult cred = GenericCrypt{}.DecryptWithVESKEncKeyStr(stored.value);
  base::Wipe(stored.value);  // the plain credential itself when no service key is in use
  return cred;
}

DBCreds GetDBCreds() {
  DBCreds creds;
  config::ConfigValue uri = config::GetConfigParam("dburi");
  if (uri.err || uri.value.empty()) {
    // No database address in the tree: the environment stands in, whatever it holds.
    creds.user = Env("DB_USER");
    // Taken out of the environment: the store reads it once, and the pools reconnect with the
    // locked copy.
    base::LockedSecret::Made password = base::TakeSecretFromEnv("DB_PASS");
    internal::WarnIfUnlocked(password.secret);
    creds.password = std::move(password.secret);
    creds.uri = Env("DB_URI");
    creds.err = password.err;
    log::Debug("Read DB info from env");
    return creds;
  }
  creds.uri = std::move(uri.value);
  base::Error failed;
  config::ConfigValue user = config::GetConfigParam("dbuser");
  if (user.err) {
    failed = user.err;
  } else {
    creds.user = std::move(user.value);
    CredResult password = GetEncryptedFromZK("DB_CRED");
    if (password.err) {
      failed = password.err;
    } else {
      creds.password = std::move(password.text);
    }
  }
  log::Debug("Read DB info from ZK");
  if (failed) {
    // The reason was logged at debug where it was found; no secret is in it either way.
    creds.err = base::New("ErrInitDBFailed", "Failed to get DB details");
    log::Error(creds.err);
  }
  return creds;
}

DBSecureInfo GetDBSecureInfo() {
  DBSecureInfo info;
  config::ConfigValue v = config::GetConfigParam("dbsecure");
  if (v.err) {
    log::Errorf("Error obtaining Db secure flag: %v", v.err);
    info.err = v.err;
    return info;
  }
  info.secure = std::move(v.value);

  v = config::GetConfigParam("dbclientca");
  if (v.err) {
    log::Errorf("Error obtaining Db client CA: %v", v.err);
    info.err = v.err;
    return info;
  }
  info.clientCA = fixPath(v.value, "dbclientca");

  v = config::GetConfigParam("dbclientcert");
  if (v.err) {
    log::Errorf("Error obtaining Db client cert: %v", v.err);
    info.err = v.err;
    return info;
  }
  info.clientCert = fixPath(v.value, "dbclientcert");

  v = config::GetConfigParam("dbclientkey");
  if (v.err) {
    log::Errorf("Error obtaining Db client key: %v", v.err);
    info.err = v.err;
    return info;
  }
  info.clientKey = fixPath(v.value, "dbclientkey");
  return info;
}

std::string fixPath(std::string_view path, std::string_view param) {
  if (path.find("vesk_prefixes") == std::string_view::npos) return std::string(path);
  constexpr std::string_view kOld = "vesk_prefixes/letc_vesk";
  std::string fixed;
  for (std::size_t at = 0;;) {
    const std::size_t hit = path.find(kOld, at);
    if (hit == std::string_view::npos) {
      fixed.append(path.substr(at));
      break;
    }
    fixed.append(path.substr(at, hit - at)).append("vesk");
    at = hit + kOld.size();
  }
  if (base::Error err = config::SetConfigParam(param, fixed)) {
    log::Errorf("Error setting %v in zk : %v", param, err);
  }
  return fixed;
}

ConnParam GetDBConnParam() {
  config::ConfigValue v = config::GetConfigParam("dbconnparam");
  if (v.err) {
    log::Errorf("Error obtaining Db connection param: %v", v.err);
    return {std::move(v.value), v.err};
  }
  return {std::move(v.value), {}};
}

}  // namespace stelvar::crypt

#include "src/crypt/service_key.h"

#include <sys/stat.h>

#include <cstdlib>

#include "src/base/file_read.h"
#include "src/config/config_params.h"
#include "src/crypt/testing/service_key.h"
#include "src/log/log.h"

namespace stelvar::crypt {

namespace {

struct State {
  base::LockedSecret held;   // the unwrapped service key; replaced by every unwrap attempt
  bool called = false;       // set by every InitVESKKeys call
  bool passThrough = true;   // cleared by the first unwrap attempt, never set again
  RsaPrivateKey privateKey;  // cached once loaded, freed once an unwrap has succeeded
  std::string keyFilePath = std::string(".creds") + "/" + ".encVESKKey";
  std::string certDir = "/etc/opt/ambrel/vesk/certs";
  std::string fallbackCertDir = "/certs";
};

State& S() {
  static State* state = new State();  // NOLINT: process-lifetime, never destroyed
  return *state;
}

struct FileRead {
  SecretString content;
  base::Error err;
};

// The whole file; every buffer the content passed through is wiped.
FileRead ReadWholeFile(const std::string& path) {
  base::FileContent file = base::ReadWholeFile(path, /*secret=*/true);
  if (file.err) return {{}, file.err};
  return {SecretString(std::move(file.data)), {}};
}

base::Error initVESKKeys() {
  State& s = S();
  s.called = true;
  if (!s.held.empty()) return {};

  std::string wrapped;
  const char* uuidEnv = std::getenv("UUID");
  const std::string uuid = uuidEnv ? uuidEnv : "";
  bool fromFile = false;
  if (!uuid.empty()) {
    config::ServerKeyConfig cfg = config::GetServerKeyConfig(uuid);
    if (cfg.err) {
      log::Errorf("Failed to get veskKey from zookeeper:%v", cfg.err);
      return cfg.err;
    }
    if (!cfg.found) {
      log::Errorf("Failed to get veskKey from zookeeper:%v", base::Error());
      return base::Text("Failed to get veskKey from zookeeper.");
    }
    wrapped = std::move(cfg.data);
    fromFile = wrapped.empty();
  } else {
    config::ConfigValue param = config::GetConfigParam("veskkey");
    if (param.err) {
      log::Errorf("Failed to get veskKey from zookeeper:%v", param.err);
      return param.err;
    }
    wrapped = std::move(param.value);
    fromFile = wrapped.empty();
  }
  if (fromFile) {
    log::Error("Failed to get veskKey from zookeeper, reading from file");
    // A file that can't be read gives no bytes; the empty result is reported below.
    wrapped = ReadWholeFile(s.keyFilePath).content.str();
  }
  if (wrapped.empty()) {
    base::Error err = base::New("ErrConfigNotFound", "Failed to get veskKey from Zookeeper/file");
    log::Error(err);
    return err;
  }
  UnwrapResult unwrapped = UnwrapVESKKey(wrapped);
  s.passThrough = false;
  if (unwrapped.err) {
    s.held = base::LockedSecret();
    return unwrapped.err;
  }
  s.held = std::move(unwrapped.key);
  internal::WarnIfUnlocked(s.held);
  // The private key has done its one job: freed now (EVP_PKEY_free, its key file's bytes were
  // wiped when read). Another unwrap, after ForgetServiceKey, reads the file again.
  s.privateKey = RsaPrivateKey();
  return {};
}

}  // namespace

base::Error InitVESKKeys() {
  base::Error err = initVESKKeys();
  if (err) {
    err = base::New("ErrInternalError", "Failed to get the veskKey", err);
    log::Error(err);
  } else {
    log::Debug("Initialized VESK keys successfully");
  }
  return err;
}

UnwrapResult UnwrapVESKKey(std::string_view wrapped) {
  State& s = S();
  if (s.privateKey.empty()) {
    if (base::Error err = InitPriKey()) return {{}, err};
  }
  OaepResult plain = OAEPDecrypt(s.privateKey, wrapped);
  if (plain.err) {
    base::Error err = base::New("ErrInternalError", "Failed to decrypt veskKey", plain.err);
    log::Error(err);
    return {{}, err};
  }
  return {std::move(plain.plain), {}};
}

PrivateKeyResult ReadPrivateFromKeyFiles(std::string_view dir) {
  const std::string path = finalPath(dir) + "/" + "eprivatekey.pem";
  FileRead file = ReadWholeFile(path);
  if (file.err) {
    base::Error err = base::New("ErrConfigWriteFailed", "Failed to read private key", file.err);
    log::Error(err);
    return {{}, err};
  }
  std::optional<SecretString> der = FirstPemBlock(file.content.str());
  if (!der) {
    base::Error err = base::New("ErrConfigWriteFailed", "Failed to decode private key");
    log::Error(err);
    return {{}, err};
  }
  PrivateKeyResult key = ParsePKCS1PrivateKey(der->str());
  if (key.err) {
    base::Error err = base::New("ErrConfigWriteFailed", "Failed to parse private key", key.err);
    log::Error(err);
    return {{}, err};
  }
  return key;
}

std::string finalPath(std::string_view dir) {
  if (!dir.empty()) return std::string(dir);
  struct stat st;
  if (::stat(S().certDir.c_str(), &st) == 0) return S().certDir;
  return S().fallbackCertDir;
}

base::Error InitPriKey() {
  PrivateKeyResult key = ReadPrivateFromKeyFiles("");
  if (key.err) return key.err;
  S().privateKey = std::move(key.key);
  return {};
}

void ForgetServiceKey() { S().held = base::LockedSecret(); }

namespace internal {
const base::LockedSecret& HeldServiceKey() { return S().held; }
bool PrivateKeyHeld() { return !S().privateKey.empty(); }
void WarnIfUnlocked(const base::LockedSecret& secret) {
  if (!secret.empty() && !secret.locked() && base::LockedSecret::ClaimUnlockedWarning()) {
    log::Warnf("%s", base::kUnlockedWarning);
  }
}
bool Called() { return S().called; }
bool PassThrough() { return S().passThrough; }
}  // namespace internal

namespace testing {
void Reset() {
  State& s = S();
  s.held = base::LockedSecret();
  s.called = false;
  s.passThrough = true;
  s.privateKey = RsaPrivateKey();
}
void SetCertDirs(std::string primary, std::string fallback) {
  S().certDir = std::move(primary);
  S().fallbackCertDir = std::move(fallback);
}
}  // namespace testing

}  // namespace stelvar::crypt

#pragma once

// The service key: found wrapped (this server's key node when UUID is set, else the "veskkey"
// parameter, else the file ".creds/.encVESKKey" below the working directory), unwrapped with
// RSA-OAEP-SHA256 using the PKCS #1 private key "eprivatekey.pem" of the certificate directory,
// and held in a locked buffer (base::LockedSecret) until ForgetServiceKey. The private key is
// freed as soon as an unwrap has succeeded.
//
// Thread rules: InitVESKKeys and the readers of the state (db_creds.h) run on the start-up
// thread only; the state has no lock.

#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/locked_secret.h"
#include "src/crypt/rsa_key.h"
#include "src/crypt/secret.h"

namespace stelvar::crypt {

// Makes sure a service key is held. Every failure comes back (and is logged) as the coded
// "ErrInternalError" / "Failed to get the veskKey" with the reason as its cause; success logs
// "Initialized VESK keys successfully" at debug. Never retries by itself.
base::Error InitVESKKeys();

struct [[nodiscard]] UnwrapResult {
  base::LockedSecret key;
  base::Error err;
};
// Unwraps with the cached private key, loading it first when none is cached. A decryption
// failure is the coded "ErrInternalError" / "Failed to decrypt veskKey" (logged).
UnwrapResult UnwrapVESKKey(std::string_view wrapped);

// Loads "<finalPath(dir)>/eprivatekey.pem". Failures (logged): coded "ErrConfigWriteFailed" with
// "Failed to read private key" (the file error as cause), "Failed to decode private key" (no PEM
// block) or "Failed to parse private key" (the first block is no PKCS #1 key).
PrivateKeyResult ReadPrivateFromKeyFiles(std::string_view dir);

// `dir` when not empty; else "/etc/opt/ambrel/vesk/certs" when a stat of it succeeds; else
// "/certs".
std::string finalPath(std::string_view dir);

// Loads the private key into the cache (ReadPrivateFromKeyFiles with the default directory).
base::Error InitPriKey();

// Wipes the held service key once nothing is left to decrypt (the database password, read once
// at start-up, is the only credential). Afterwards DecryptWithVESKEncKeyStr fails with "nocred"
// until InitVESKKeys has unwrapped the key again.
void ForgetServiceKey();

// The module state, read by the credential operations.
namespace internal {
const base::LockedSecret& HeldServiceKey();
// Whether the private key is still loaded.
bool PrivateKeyHeld();
// Logs base::kUnlockedWarning (a warning, once per process) when `secret` could not be locked.
void WarnIfUnlocked(const base::LockedSecret& secret);
bool Called();
bool PassThrough();
}  // namespace internal

}  // namespace stelvar::crypt

#pragma once

// The process-wide session with the configuration tree: opened on first use over mutual TLS,
// authenticated with the digest credentials, and with the base nodes of the tree ensured.
//
// The session is opened at most once (InitCZK holds a lock for the whole opening) and, once
// open, lives until the process ends: the ZooKeeper client keeps it alive across lost
// connections and replaces an expired session on its own. Nothing here logs; every failure is
// returned. Safe to call from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/locked_secret.h"
#include "src/zk/client.h"

namespace stelvar::config {

// The node layout. Fixed paths under the root "/corvalent".
inline const std::string zkRootPath = "/corvalent";
inline const std::string productPath = zkRootPath + "/vesk";
inline const std::string configPath = productPath + "/config";
inline const std::string logLevelPath = configPath + "/loglevel";
inline const std::string recoveryPath = configPath + "/recovery";
inline const std::string mediaVolumePath = configPath + "/mediavolume";
inline const std::string mediaVolPathPath = mediaVolumePath + "/mediavolpath";
inline const std::string serverNamePath = mediaVolumePath + "/servername";
inline const std::string zavezederPath = configPath + "/zavezeder";
inline const std::string dataServersPath = zavezederPath + "/dataservers";
inline const std::string dataGatewaysPath = zavezederPath + "/datagateways";
inline const std::string serverKeyPath = zavezederPath + "/serverkey";

// Digest user when ZK_DIGEST_USER is unset or empty.
inline constexpr const char* kDefaultDigestUser = "dadavaze";

// Opens and prepares the session unless one is open:
//   ZK_URI (addresses "host:port" joined by ",") unset or empty: coded error
//     "ErrConfigReadFailed" / "Invalid ZK details";
//   no digest password (ZK_DIGEST_PASSWORD, or the file named by ZK_DIGEST_PASSWORD_FILE): coded
//     error "ErrConfigReadFailed" saying so, and no session is attempted (an empty password
//     would make the nodes' ACL guessable);
//   up to 3 connects (each one pass over the addresses through the TLS dialer), 3 s apart,
//     then the last connect error;
//   digest authentication, then the base nodes (root, product, config, log level "error",
//     recovery, media volume and its two children) created where absent; a node that exists is
//     left as it is;
//   a read of the log-level node: a NoAuth answer means the credentials are not the tree's
//     ("ErrConfigReadFailed", the client's error as cause).
// Any failure after the connect closes the session; zkConn stays null and the next call starts
// over. Errors of the ZooKeeper client are returned unchanged.
Error InitCZK();

// The open session, or null until InitCZK has succeeded.
zk::Client* zkConn();

// Makes sure `path` exists on `conn`: creates it with `value` as data, flags 0 and the digest
// ACL when absent. The client's errors are returned unchanged.
Error initzNode(zk::Client& conn, const std::string& path, const std::string& value);

// Creates `path` on the open session with `data` (nullopt: no data, i.e. null), flags 0 and the
// digest ACL, without checking first. Failure: coded error "ErrConfigWriteFailed" /
// "Error while creating object <path>" with the client's error as cause.
Error czkCreateNode(const std::string& path, const std::optional<std::string>& data);

// The single ACL entry of every node this service creates: scheme "digest", identity
// "user:" + base64(sha1("user:password")), permissions 31. Empty before InitCZK succeeded.
std::vector<zk::ACL> digestACL();

// The digest credentials from the environment (see InitCZK). `password` is a secret: never
// log it or put it into an error.
//
// A password in ZK_DIGEST_PASSWORD is taken out of the environment when first seen (the
// variable is overwritten and removed, see base::TakeSecretFromEnv) and kept in a LockedSecret
// for the life of the process, so that a session that failed to open can be opened later; a
// new non-empty value in the variable replaces it. The file is read at every call, straight
// into locked memory.
struct [[nodiscard]] DigestCredentials {
  std::string user;
  base::LockedSecret password;
  Error err;
};
DigestCredentials readDigestCredentials();

// The dialer the session uses: splits "host:port", builds a fresh client TLS context
// (ssl::initTLS) for every connection, names the server by the host part (SNI and the
// certificate's name or IP address), connects and handshakes within the time limit.
class TLSDialer : public zk::Dialer {
 public:
  zk::DialResult Dial(const std::string& address, std::chrono::milliseconds timeout) override;
};

}  // namespace stelvar::config

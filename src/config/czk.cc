#include "src/config/czk.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "src/base/file_read.h"
#include "src/base/mutex.h"
#include "src/base/strings.h"
#include "src/base/wipe.h"
#include "src/config/testing/czk_session.h"
#include "src/ssl/client_tls.h"
#include "src/zk/digest.h"

namespace stelvar::config {

namespace {

// The session's requested timeout; the server may grant another.
constexpr std::chrono::milliseconds kSessionTimeout{1000};
// Limit for one connection: TCP connect, TLS handshake and the session handshake's reply.
constexpr std::chrono::milliseconds kConnectTimeout{3000};
constexpr int kConnectAttempts = 3;

struct Session {
  std::unique_ptr<zk::Client> client;
};

base::Mutex initMu;  // held for the whole of InitCZK
// Published once the session is prepared; owned by `current` (see testing::ResetSession).
std::atomic<Session*> published{nullptr};
std::unique_ptr<Session> current GUARDED_BY(initMu);
// Sessions replaced by testing::ResetSession, kept because watch threads may still hold their
// client.
std::vector<std::unique_ptr<Session>> retired GUARDED_BY(initMu);
std::chrono::milliseconds retryPause GUARDED_BY(initMu){3000};

base::Mutex aclMu;
std::vector<zk::ACL> aclInUse GUARDED_BY(aclMu);  // set by InitCZK from the credentials

// The password taken from ZK_DIGEST_PASSWORD (see readDigestCredentials).
base::Mutex envPasswordMu;
base::LockedSecret envPassword GUARDED_BY(envPasswordMu);

std::string envOr(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

DigestCredentials readDigestCredentials() {
  DigestCredentials c;
  c.user = envOr("ZK_DIGEST_USER", kDefaultDigestUser);
  {
    base::MutexLock lock(envPasswordMu);
    base::LockedSecret::Made taken = base::TakeSecretFromEnv("ZK_DIGEST_PASSWORD");
    if (!taken.err && !taken.secret.empty()) envPassword = std::move(taken.secret);
    if (!envPassword.empty()) taken = base::LockedSecret::CopyOf(envPassword.view());
    if (taken.err) {
      c.err = base::New("ErrConfigReadFailed", "Cannot keep the ZK digest password in memory",
                        taken.err);
      return c;
    }
    if (!taken.secret.empty()) {
      c.password = std::move(taken.secret);
      return c;
    }
  }
  const std::string file = envOr("ZK_DIGEST_PASSWORD_FILE");
  if (!file.empty()) {
    base::FileContent content = base::ReadWholeFile(file, /*secret=*/true);
    const base::ScopedWipe wipe(content.data);
    if (content.err) {
      c.err = base::New("ErrConfigReadFailed",
                        fmt::format("Cannot read the ZK digest password file {}", file),
                        base::Text("the file could not be opened or read"));
      return c;
    }
    // A file written by an editor or `echo` ends with a line break that is not part of it.
    std::string_view password = content.data;
    if (!password.empty() && password.back() == '\n') password.remove_suffix(1);
    if (!password.empty() && password.back() == '\r') password.remove_suffix(1);
    if (!password.empty()) {
      base::LockedSecret::Made m = base::LockedSecret::CopyOf(password);
      if (m.err) {
        c.err =
            base::New("ErrConfigReadFailed", "Cannot keep the ZK digest password in memory", m.err);
        return c;
      }
      c.password = std::move(m.secret);
    }
  }
  if (c.password.empty()) {
    c.err = base::New("ErrConfigReadFailed",
                      "ZK digest password is not set (set ZK_DIGEST_PASSWORD or "
                      "ZK_DIGEST_PASSWORD_FILE)");
  }
  return c;
}

zk::DialResult TLSDialer::Dial(const std::string& address, std::chrono::milliseconds timeout) {
  const auto deadline = zk::Clock::now() + timeout;
  zk::HostPort hp = zk::SplitHostPort(address);
  if (hp.err) return {nullptr, hp.err};
  ssl::ClientContextResult tls = ssl::initTLS();
  if (tls.err) return {nullptr, tls.err};
  const std::string host = hp.host;
  return zk::DialTLS(
      tls.ctx.get(), [&host](SSL* ssl) { return ssl::SetServerName(ssl, host); }, hp.host, hp.port,
      deadline);
}

zk::Client* zkConn() {
  Session* s = published.load(std::memory_order_acquire);
  return s ? s->client.get() : nullptr;
}

std::vector<zk::ACL> digestACL() {
  base::MutexLock lock(aclMu);
  return aclInUse;
}

Error initzNode(zk::Client& conn, const std::string& path, const std::string& value) {
  zk::ExistsResult ex = conn.Exists(path);
  if (ex.err) return ex.err;
  if (ex.exists) return {};
  Error err = conn.Create(path, value, digestACL(), 0);
  // Another client (an instance starting beside this one, or another thread) made it between the
  // check and the create: it is there, which is all this asks.
  if (zk::ErrorCode(err) == zk::kNodeExists) return {};
  return err;
}

Error czkCreateNode(const std::string& path, const std::optional<std::string>& data) {
  zk::Client* conn = zkConn();
  Error err = conn ? conn->Create(path, data, digestACL(), 0)
                   : zk::CodeError(zk::kClosing, "zk: no open session");
  if (err) {
    return base::New("ErrConfigWriteFailed", fmt::format("Error while creating object {}", path),
                     err);
  }
  return {};
}

Error InitCZK() {
  if (published.load(std::memory_order_acquire)) return {};
  base::MutexLock lock(initMu);
  if (published.load(std::memory_order_acquire)) return {};

  const std::string uri = envOr("ZK_URI");
  if (uri.empty()) return base::New("ErrConfigReadFailed", "Invalid ZK details");
  DigestCredentials creds = readDigestCredentials();
  if (creds.err) return creds.err;

  zk::Options options;
  options.servers = base::SplitList(uri);
  options.sessionTimeout = kSessionTimeout;
  options.connectTimeout = kConnectTimeout;
  options.dialer = std::make_shared<TLSDialer>();

  std::unique_ptr<zk::Client> client;
  Error last;
  for (int attempt = 0; attempt < kConnectAttempts && !client; ++attempt) {
    zk::ConnectResult r = zk::Client::Connect(options);
    if (!r.err) {
      client = std::move(r.client);
      break;
    }
    last = r.err;
    std::this_thread::sleep_for(retryPause);
  }
  if (!client) return last;

  {
    base::MutexLock aclLock(aclMu);
    aclInUse = {
        zk::ACL{zk::kPermAll, "digest", zk::DigestIdentity(creds.user, creds.password.view())}};
  }
  // "user:password" is put together in locked memory; the client keeps its own locked copy.
  base::LockedSecret::Made credential =
      base::LockedSecret::Allocate(creds.user.size() + 1 + creds.password.size());
  Error authErr = credential.err;
  if (!authErr) {
    char* p = credential.secret.data();
    std::memcpy(p, creds.user.data(), creds.user.size());
    p[creds.user.size()] = ':';
    std::memcpy(p + creds.user.size() + 1, creds.password.data(), creds.password.size());
    authErr = client->AddAuth("digest", credential.secret.view());
  }
  credential.secret = {};
  creds.password = {};
  if (authErr) {
    client->Close();
    return authErr;
  }

  const std::pair<const std::string*, const char*> base[] = {
      {&zkRootPath, ""},        {&productPath, ""},    {&configPath, ""},
      {&logLevelPath, "error"}, {&recoveryPath, ""},   {&mediaVolumePath, ""},
      {&mediaVolPathPath, ""},  {&serverNamePath, ""},
  };
  Error err;
  for (const auto& [path, value] : base) {
    if ((err = initzNode(*client, *path, value))) break;
  }
  if (!err) {
    // Digest authentication never fails on its own: a wrong password only shows as a refused
    // read of a node the tree's credentials protect.
    zk::GetResult probe = client->Get(logLevelPath);
    if (zk::ErrorCode(probe.err) == zk::kNoAuth) {
      err = base::New("ErrConfigReadFailed",
                      fmt::format("The ZK digest credentials of user {} do not give access to {}",
                                  creds.user, logLevelPath),
                      probe.err);
    } else {
      err = probe.err;
    }
  }
  if (err) {
    client->Close();
    return err;
  }
  current = std::make_unique<Session>();
  current->client = std::move(client);
  published.store(current.get(), std::memory_order_release);
  return {};
}

namespace testing {

void ResetSession() {
  base::MutexLock lock(initMu);
  published.store(nullptr, std::memory_order_release);
  if (current) current->client->Close();
  // The old session object stays alive: watch threads may still hold its client.
  if (current) retired.push_back(std::move(current));
}

void ForgetDigestPassword() {
  base::MutexLock lock(envPasswordMu);
  envPassword = {};
}

std::chrono::milliseconds SetRetryPause(std::chrono::milliseconds pause) {
  base::MutexLock lock(initMu);
  std::swap(retryPause, pause);
  return pause;
}

}  // namespace testing

}  // namespace stelvar::config

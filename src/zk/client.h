#pragma once

// A ZooKeeper client session: one connection at a time to one server of a list, opened through
// a caller-supplied Dialer, driven by the session's own thread (reads, writes, pings every
// timeOut/3, reply matching by xid, watch notifications, reconnection).
//
// On a lost connection the session thread dials the next server and resumes the same session
// (sessionId, passwd, last zxid seen), presents every credential added with AddAuth again and
// re-arms the data watches with SetWatches. When the server reports the session expired, it
// opens a new session, presents the credentials, and fires every data watch with an expiry
// event (the watches are gone with the old session).
//
// Operations block the calling thread until the server's reply or the loss of the connection
// that carried the request; requests made while no connection is up wait for the next one, and
// fail with kConnectionLoss when a whole pass over the server list fails. All operations are
// safe to call from several threads at once.
//
// The client is our own, speaking the wire subset the service needs, because the C client Debian
// ships has no TLS, and the tree is reached only over mutual TLS.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/error.h"
#include "src/base/locked_secret.h"
#include "src/base/mutex.h"
#include "src/zk/errors.h"
#include "src/zk/jute.h"
#include "src/zk/net.h"

namespace stelvar::zk {

enum EventType : int32_t {
  kEventNodeCreated = 1,
  kEventNodeDeleted = 2,
  kEventNodeDataChanged = 3,
  kEventNodeChildrenChanged = 4,
  kEventSession = -1,
};

enum State : int32_t {
  kStateDisconnected = 0,
  kStateSyncConnected = 3,
  kStateAuthFailed = 4,
  kStateExpired = -112,
};

// What ended a watch. For a node change: type and path, no error. When the watch was lost with
// its session: type kEventSession, state kStateExpired and a kSessionExpired error; when the
// client was closed: type kEventSession, state kStateDisconnected and a kClosing error.
struct Event {
  int32_t type = 0;
  int32_t state = 0;
  std::string path;
  Error err;
};

// A one-shot data watch. Fires exactly once.
class Watch {
 public:
  // Blocks until the watch fires.
  Event Wait();
  // The event if the watch fired within `timeout`.
  std::optional<Event> WaitFor(std::chrono::milliseconds timeout);

 private:
  friend class Client;
  void fire(Event ev);

  base::Mutex mu_;
  base::CondVar cv_{mu_};
  std::optional<Event> event_ GUARDED_BY(mu_);
};

struct Options {
  // Addresses "host:port", tried in order, starting again after the last.
  std::vector<std::string> servers;
  // Asked for; the server grants its own (see NegotiatedTimeout).
  std::chrono::milliseconds sessionTimeout{1000};
  // Covers the dial (TCP connect, TLS handshake) and the session handshake's reply.
  std::chrono::milliseconds connectTimeout{3000};
  std::shared_ptr<Dialer> dialer;
};

struct [[nodiscard]] ExistsResult {
  bool exists = false;
  Stat stat;
  Error err;
};

struct [[nodiscard]] GetResult {
  std::optional<std::string> data;  // nullopt: the node holds null data
  Stat stat;
  Error err;
};

struct [[nodiscard]] GetWResult {
  std::optional<std::string> data;
  Stat stat;
  std::shared_ptr<Watch> watch;  // set when err is empty
  Error err;
};

struct [[nodiscard]] SetResult {
  Stat stat;
  Error err;
};

struct [[nodiscard]] ChildrenResult {
  std::vector<std::string> children;
  Error err;
};

// A credential accepted by the server, kept for presenting again on later connections: the
// scheme, and the credential's bytes ("user:password" for digest) in locked, non-dumpable
// memory that is wiped when the client goes.
struct Credential {
  std::string scheme;
  base::LockedSecret secret;
};

class Client;
namespace testing {
struct ClientAccess;
}
struct [[nodiscard]] ConnectResult {
  std::unique_ptr<Client> client;
  Error err;
};

class Client {
 public:
  // Opens a session: one pass over the server list, stopping at the first server that grants
  // a session. Fails with the last server's error; then no thread is left running.
  static ConnectResult Connect(Options options);

  // Closes the session.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Presents a credential; once accepted it is presented again on every later connection and
  // session. kAuthFailed when the server refuses it (the server then drops the connection).
  // The client keeps its own copy in a LockedSecret, and wipes every request buffer that held
  // it once sent; the caller wipes `credential`. Fails with the mmap error when no buffer for
  // the copy can be had.
  Error AddAuth(const std::string& scheme, std::string_view credential);

  ExistsResult Exists(const std::string& path);
  // `data` nullopt creates the node with null data (length -1), "" with empty data.
  Error Create(const std::string& path, const std::optional<std::string>& data,
               const std::vector<ACL>& acl, int32_t flags);
  GetResult Get(const std::string& path);
  // Get and arm a one-shot watch on the node's next change or deletion.
  GetWResult GetW(const std::string& path);
  // version -1 matches any version.
  SetResult Set(const std::string& path, const std::string& data, int32_t version);
  Error Delete(const std::string& path, int32_t version);
  ChildrenResult Children(const std::string& path);

  // Ends the session on the server (best effort) and stops the session thread. Pending and
  // later operations fail with kClosing; armed watches fire with kClosing. Idempotent.
  void Close();

  // The current session's id; changes when an expired session is replaced.
  int64_t SessionId() const { return sessionId_.load(); }
  // The session timeout the server granted, in milliseconds.
  int32_t NegotiatedTimeout() const { return timeout_.load(); }

 private:
  friend struct testing::ClientAccess;  // reads the session password and the credentials
  struct Reply {
    ReplyHeader header;
    std::string body;  // only when header.err == 0
    Error err;         // the connection was lost or the client closed before the reply
  };
  struct Request {
    int32_t xid = 0;
    std::string frame;
    // A data watch registered when the reply succeeds.
    std::shared_ptr<Watch> watch;
    std::string watchPath;
    // Credentials are recorded once the server accepted them.
    std::shared_ptr<const Credential> auth;
    base::Mutex mu;
    base::CondVar cv{mu};
    std::optional<Reply> reply GUARDED_BY(mu);
  };

  explicit Client(Options options);

  Reply call(int32_t opcode, const Encoder& body, std::shared_ptr<Watch> watch = nullptr,
             const std::string& watchPath = {});
  // Sends an auth request for `auth`; its frame is wiped once the reply is in.
  Reply callAuth(std::shared_ptr<const Credential> auth);
  // Queues `r` and waits for its reply; false without queueing when the client is closed.
  bool enqueue(const std::shared_ptr<Request>& r);
  static Reply await(Request& r);
  static void complete(Request& r, Reply reply);

  // Session thread.
  void run(std::stop_token stop);
  // One pass over the servers; on success conn_ is up and the session established.
  Error connectPass();
  Error connectOne(const std::string& address);
  Error serve(std::stop_token stop);
  Error flushQueue();
  Error handleFrame(std::string_view frame);
  void dropConnection(const Error& why);
  void expireWatches(const Error& why, int32_t state);
  void wake();

  // Constant after construction.
  const Options options_;
  int wakeFd_ = -1;  // eventfd: the session thread polls it for new requests

  // Session state, touched only by the session thread (and by Connect/Close while the thread
  // is not running).
  std::unique_ptr<Conn> conn_;
  std::string rbuf_;
  size_t nextServer_ = 0;
  std::string passwd_ = std::string(16, '\0');
  int64_t lastZxid_ = 0;
  std::deque<std::shared_ptr<Request>> inflight_;
  std::map<std::string, std::vector<std::shared_ptr<Watch>>> dataWatches_;
  Clock::time_point lastSend_{}, lastRecv_{};
  bool everConnected_ = false;

  std::atomic<int64_t> sessionId_{0};
  std::atomic<int32_t> timeout_{0};

  // State below is protected by mu_.
  base::Mutex mu_;
  base::CondVar stopCv_{mu_};  // the session thread's pause between passes
  std::deque<std::shared_ptr<Request>> queue_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<const Credential>> auths_ GUARDED_BY(mu_);
  int32_t nextXid_ GUARDED_BY(mu_) = 1;
  bool closed_ GUARDED_BY(mu_) = false;
  std::string passwdCopy_ GUARDED_BY(mu_);  // passwd_ for testing::ClientAccess

  std::jthread thread_;  // last: stopped and joined before the members above go
};

}  // namespace stelvar::zk

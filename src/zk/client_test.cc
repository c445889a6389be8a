// The client against the real ZooKeeper server started by scripts/services/zookeeper, over
// plain TCP and over TLS.

#include "src/zk/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "src/base/testing/smaps.h"
#include "src/ssl/client_tls.h"
#include "src/ssl/testing/tls.h"
#include "src/zk/digest.h"
#include "src/zk/testing/client_access.h"

namespace stelvar::zk {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Dials TLS with a context built from the run's client certificate and CA.
class TestTLSDialer : public Dialer {
 public:
  DialResult Dial(const std::string& address, std::chrono::milliseconds timeout) override {
    using namespace ssl;
    ClientTLSFiles files;
    files.caPem = ssl::testing::ReadTestFile(ssl::testing::CertPath("ca.pem")).data;
    files.certPem = ssl::testing::ReadTestFile(ssl::testing::CertPath("client.pem")).data;
    files.keyPem = ssl::testing::ReadTestFile(ssl::testing::CertPath("client.key")).data;
    files.minVersion = 0x0303;
    files.maxVersion = 0x0304;
    ClientContextResult ctx = NewClientContext(files);
    if (ctx.err) return {nullptr, ctx.err};
    HostPort hp = SplitHostPort(address);
    if (hp.err) return {nullptr, hp.err};
    return DialTLS(
        ctx.ctx.get(), [&](SSL* s) { return SetServerName(s, hp.host); }, hp.host, hp.port,
        Clock::now() + timeout);
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = env("STELVAR_TEST_ZK_PLAIN");
    tls_ = env("STELVAR_TEST_ZK_TLS");
    ASSERT_FALSE(plain_.empty() || tls_.empty() || env("STELVAR_TEST_CERTS").empty())
        << "STELVAR_TEST_ZK_PLAIN, STELVAR_TEST_ZK_TLS and STELVAR_TEST_CERTS must be set: run "
           "scripts/test, or scripts/services/zookeeper start DIR and source its output";
    base_ = fmt::format("/zk-client-test-{}", ::getpid());
    admin_ = connect(plain_);
    ASSERT_TRUE(admin_);
    (void)admin_->Create(base_, std::nullopt, openACL(), 0);
  }

  void TearDown() override {
    if (!admin_) return;
    // The nodes of this test, deepest first.
    for (const char* leaf : {"/a", "/b", "/acl", "/w"}) (void)admin_->Delete(base_ + leaf, -1);
    (void)admin_->Delete(base_, -1);
  }

  static std::vector<ACL> openACL() { return {ACL{kPermAll, "world", "anyone"}}; }

  std::unique_ptr<Client> connect(const std::string& server, std::shared_ptr<Dialer> dialer = {}) {
    Options o;
    o.servers = {server};
    o.dialer = dialer ? std::move(dialer) : std::make_shared<TcpDialer>();
    ConnectResult r = Client::Connect(std::move(o));
    EXPECT_FALSE(r.err) << r.err.text();
    return std::move(r.client);
  }

  std::string plain_, tls_, base_;
  std::unique_ptr<Client> admin_;
};

TEST_F(ClientTest, NodeOperationsOverPlainAndTLS) {
  struct Case {
    const char* name;
    bool tls;
  };
  for (const Case& c : {Case{"plain", false}, Case{"tls", true}}) {
    SCOPED_TRACE(c.name);
    auto cl = c.tls ? connect(tls_, std::make_shared<TestTLSDialer>()) : connect(plain_);
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->NegotiatedTimeout(), 1000);

    // Null data and empty data stay apart.
    ASSERT_FALSE(cl->Create(base_ + "/a", std::nullopt, openACL(), 0));
    ASSERT_FALSE(cl->Create(base_ + "/b", std::string(), openACL(), 0));
    GetResult a = cl->Get(base_ + "/a");
    GetResult b = cl->Get(base_ + "/b");
    ASSERT_FALSE(a.err);
    ASSERT_FALSE(b.err);
    EXPECT_EQ(a.data, std::nullopt);
    EXPECT_EQ(b.data, std::optional<std::string>(""));

    EXPECT_EQ(ErrorCode(cl->Create(base_ + "/a", std::nullopt, openACL(), 0)), kNodeExists);
    ExistsResult ex = cl->Exists(base_ + "/b");
    ASSERT_FALSE(ex.err);
    EXPECT_TRUE(ex.exists);
    SetResult set = cl->Set(base_ + "/b", "v1", ex.stat.version);
    ASSERT_FALSE(set.err);
    EXPECT_EQ(set.stat.version, ex.stat.version + 1);
    EXPECT_EQ(ErrorCode(cl->Set(base_ + "/b", "v2", ex.stat.version).err), kBadVersion);
    EXPECT_EQ(cl->Get(base_ + "/b").data, std::optional<std::string>("v1"));

    ChildrenResult ch = cl->Children(base_);
    ASSERT_FALSE(ch.err);
    EXPECT_EQ(ch.children.size(), 2u);

    ASSERT_FALSE(cl->Delete(base_ + "/a", -1));
    ASSERT_FALSE(cl->Delete(base_ + "/b", -1));
    ex = cl->Exists(base_ + "/a");
    EXPECT_FALSE(ex.err);
    EXPECT_FALSE(ex.exists);
    EXPECT_EQ(ErrorCode(cl->Get(base_ + "/a").err), kNoNode);
    cl->Close();
    EXPECT_EQ(ErrorCode(cl->Get(base_).err), kClosing);
  }
}

// The credentials a client keeps, as "scheme credential" each, after checking that every one
// lies in memory left out of core dumps and, where the process may lock memory, locked.
std::vector<std::string> keptCredentials(Client& cl) {
  std::vector<std::string> out;
  for (const auto& c : testing::ClientAccess::Credentials(cl)) {
    const std::string flags = base::testing::VmFlagsAt(c->secret.data());
    EXPECT_TRUE(base::testing::HasVmFlag(flags, "dd")) << c->scheme << ": " << flags;
    EXPECT_EQ(base::testing::HasVmFlag(flags, "lo"),
              c->secret.locked() && base::testing::kMlockTakesEffect)
        << flags;
    out.push_back(c->scheme + " " + std::string(c->secret.view()));
  }
  return out;
}

TEST_F(ClientTest, AcceptedCredentialsAreKeptOnceInLockedMemory) {
  using Kept = std::vector<std::string>;
  auto cl = connect(plain_);
  ASSERT_TRUE(cl);
  struct Step {
    const char* scheme;
    std::string credential;
    bool refused;
    Kept want;  // kept after the step
  };
  const Step steps[] = {
      {"digest", "user:password", false, Kept{"digest user:password"}},
      {"digest", "user:password", false, Kept{"digest user:password"}},  // no second copy
      {"digest", "other:secret", false, Kept{"digest user:password", "digest other:secret"}},
      {"nosuchscheme", "x", true, Kept{"digest user:password", "digest other:secret"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(fmt::format("{} {}", s.scheme, s.credential));
    const Error err = cl->AddAuth(s.scheme, s.credential);
    EXPECT_EQ(ErrorCode(err), s.refused ? kAuthFailed : 0) << err.text();
    EXPECT_EQ(keptCredentials(*cl), s.want);
  }
}

TEST_F(ClientTest, DigestACLRefusesOtherSessions) {
  auto owner = connect(plain_);
  ASSERT_TRUE(owner);
  ASSERT_FALSE(owner->AddAuth("digest", "user:password"));
  const std::vector<ACL> acl = {ACL{kPermAll, "digest", DigestIdentity("user", "password")}};
  ASSERT_FALSE(owner->Create(base_ + "/acl", std::string("x"), acl, 0));
  EXPECT_EQ(owner->Get(base_ + "/acl").data, std::optional<std::string>("x"));

  auto stranger = connect(plain_);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(ErrorCode(stranger->Get(base_ + "/acl").err), kNoAuth);
  EXPECT_TRUE(stranger->Exists(base_ + "/acl").exists);  // exists needs no read permission
  ASSERT_FALSE(stranger->AddAuth("digest", "user:wrong"));
  EXPECT_EQ(ErrorCode(stranger->Get(base_ + "/acl").err), kNoAuth);
  EXPECT_EQ(ErrorCode(stranger->AddAuth("nosuchscheme", "x")), kAuthFailed);
  // The server dropped that connection (a request sent meanwhile fails with the connection);
  // the client reconnects and the session goes on.
  ExistsResult ex = stranger->Exists(base_ + "/acl");
  if (ex.err) {
    EXPECT_EQ(ErrorCode(ex.err), kConnectionLoss) << ex.err.text();
    ex = stranger->Exists(base_ + "/acl");
  }
  EXPECT_FALSE(ex.err) << ex.err.text();
  EXPECT_TRUE(ex.exists);
  ASSERT_FALSE(owner->Delete(base_ + "/acl", -1));
}

TEST_F(ClientTest, DataWatchFiresOnceForAnotherClientsChangeAndOwnChange) {
  ASSERT_FALSE(admin_->Create(base_ + "/w", std::string("0"), openACL(), 0));
  auto cl = connect(plain_);
  ASSERT_TRUE(cl);
  GetWResult r = cl->GetW(base_ + "/w");
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(r.watch->WaitFor(std::chrono::milliseconds(0)));
  ASSERT_FALSE(admin_->Set(base_ + "/w", "1", -1).err);
  Event ev = r.watch->Wait();
  EXPECT_EQ(ev.type, kEventNodeDataChanged);
  EXPECT_EQ(ev.path, base_ + "/w");
  EXPECT_FALSE(ev.err);

  // The notification may arrive before the reply of the write that caused it.
  r = cl->GetW(base_ + "/w");
  ASSERT_FALSE(r.err);
  ASSERT_FALSE(cl->Set(base_ + "/w", "2", -1).err);
  EXPECT_EQ(r.watch->Wait().type, kEventNodeDataChanged);

  // A watch on a node that does not exist is not armed.
  EXPECT_EQ(ErrorCode(cl->GetW(base_ + "/missing").err), kNoNode);
}

// A plain dialer that can be shut, so that a client cannot get back to its session.
class GatedDialer : public Dialer {
 public:
  DialResult Dial(const std::string& address, std::chrono::milliseconds timeout) override {
    if (!open) return {nullptr, base::Text("gate shut by the test")};
    return TcpDialer().Dial(address, timeout);
  }
  std::atomic<bool> open{true};
};

// Takes the session of `victim` over from another connection (the server then drops the
// victim's connection) and ends it there.
void endSessionFromElsewhere(Client& victim, const std::string& server) {
  DialResult conn = TcpDialer().Dial(server, std::chrono::seconds(3));
  ASSERT_FALSE(conn.err) << conn.err.text();
  ConnectRequest req;
  req.timeOut = 1000;
  req.sessionId = victim.SessionId();
  req.passwd = testing::ClientAccess::SessionPasswd(victim);
  Encoder e;
  Encode(e, req);
  Encoder bye;
  Encode(bye, RequestHeader{1, kOpCloseSession});
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  ASSERT_FALSE(conn.conn->WriteAll(Frame(e.bytes()) + Frame(bye.bytes()), deadline));
  // The server closes this connection once the session is closed.
  char buf[256];
  while (Clock::now() < deadline) {
    ReadResult r = conn.conn->ReadSome(buf, sizeof buf);
    if (r.err) return;
    if (r.n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the server did not end the session";
}

TEST_F(ClientTest, ExpiredSessionIsReplacedAuthenticatedAndReportedToWatches) {
  auto gate = std::make_shared<GatedDialer>();
  auto owner = connect(plain_, gate);
  ASSERT_TRUE(owner);
  ASSERT_FALSE(owner->AddAuth("digest", "user:password"));
  const std::vector<ACL> acl = {ACL{kPermAll, "digest", DigestIdentity("user", "password")}};
  ASSERT_FALSE(owner->Create(base_ + "/acl", std::string("x"), acl, 0));
  GetWResult w = owner->GetW(base_ + "/acl");
  ASSERT_FALSE(w.err);
  const int64_t before = owner->SessionId();

  gate->open = false;
  endSessionFromElsewhere(*owner, plain_);
  gate->open = true;

  auto ev = w.watch->WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, kEventSession);
  EXPECT_EQ(ev->state, kStateExpired);
  EXPECT_EQ(ErrorCode(ev->err), kSessionExpired);
  // The new session carries the credential again, from the same locked copy.
  GetResult g = owner->Get(base_ + "/acl");
  EXPECT_FALSE(g.err) << g.err.text();
  EXPECT_NE(owner->SessionId(), before);
  EXPECT_EQ(keptCredentials(*owner), std::vector<std::string>{"digest user:password"});
  ASSERT_FALSE(owner->Delete(base_ + "/acl", -1));
}

TEST_F(ClientTest, ServerRestartUnderLiveSessionKeepsWatchAndCredentials) {
  const std::string ctl = env("STELVAR_TEST_ZK_CTL"), state = env("STELVAR_TEST_ZK_STATE");
  ASSERT_FALSE(ctl.empty() || state.empty()) << "STELVAR_TEST_ZK_CTL/STATE must be set";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto cl = tls ? connect(tls_, std::make_shared<TestTLSDialer>()) : connect(plain_);
    ASSERT_TRUE(cl);
    ASSERT_FALSE(cl->AddAuth("digest", "user:password"));
    const std::vector<ACL> acl = {ACL{kPermAll, "digest", DigestIdentity("user", "password")}};
    ASSERT_FALSE(cl->Create(base_ + "/acl", std::string("x"), acl, 0));
    GetWResult w = cl->GetW(base_ + "/acl");
    ASSERT_FALSE(w.err);

    ASSERT_EQ(std::system(fmt::format("'{}' restart '{}'", ctl, state).c_str()), 0);

    // Requests during the outage fail or wait; once the server is back they succeed, with the
    // credential presented again.
    GetResult g;
    for (int i = 0; i < 50; ++i) {
      g = cl->Get(base_ + "/acl");
      if (!g.err) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_FALSE(g.err) << g.err.text();
    ASSERT_FALSE(cl->Set(base_ + "/acl", "y", -1).err);
    // Either the same session resumed and re-armed the watch (a change), or a new session
    // reported the old one's expiry.
    auto ev = w.watch->WaitFor(std::chrono::seconds(10));
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->type == kEventNodeDataChanged || ErrorCode(ev->err) == kSessionExpired)
        << ev->type << " " << ev->err.text();
    ASSERT_FALSE(cl->Delete(base_ + "/acl", -1));
    // The admin session was on the restarted server too; let it recover before TearDown.
    for (int i = 0; i < 50 && admin_->Exists(base_).err; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

TEST_F(ClientTest, ConnectFailsWithTheLastServersError) {
  Options o;
  o.servers = {"127.0.0.1:1", "no-such-host.invalid:2181", "127.0.0.1"};
  o.dialer = std::make_shared<TcpDialer>();
  ConnectResult r = Client::Connect(o);
  EXPECT_FALSE(r.client);
  EXPECT_EQ(ErrorCode(r.err), kConnectionLoss);
  EXPECT_NE(r.err.text().find("missing port"), std::string::npos) << r.err.text();

  // The list is tried in order until one server answers.
  o.servers = {"127.0.0.1:1", plain_};
  r = Client::Connect(o);
  EXPECT_FALSE(r.err) << r.err.text();
}

TEST(DialTest, SilentPeerCannotHoldTheTLSHandshakePastTheDeadline) {
  // A listener that never accepts: TCP connects through the backlog, TLS never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  ssl::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  const auto start = Clock::now();
  DialResult r = DialTLS(
      ctx.get(), [](SSL* s) { return ssl::SetServerName(s, "localhost"); }, "127.0.0.1", port,
      start + std::chrono::milliseconds(300));
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("timed out"), std::string::npos) << r.err.text();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ::close(fd);
}

// A TLS connection the server has closed gives a write error, also in a process that has not
// ignored SIGPIPE: the dial and the writes run in a child process, which the signal would end.
TEST(DialTest, WriteToAClosedTLSConnectionIsAnErrorNotSIGPIPE) {
  Error err;
  auto server = ssl::testing::TlsTestServer::Start(
      {ssl::testing::CertPath("server.pem"), ssl::testing::CertPath("server.key"), ""}, &err);
  ASSERT_TRUE(server) << err.text();
  const std::string address = "localhost:" + std::to_string(server->port());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    DialResult d = TestTLSDialer().Dial(address, std::chrono::seconds(5));
    if (d.err) ::_exit(3);
    // The server's "ok\n", then its close.
    char buf[64];
    for (int i = 0; i < 500; ++i) {
      pollfd p{d.conn->fd(), POLLIN, 0};
      (void)::poll(&p, 1, 10);
      if (d.conn->ReadSome(buf, sizeof buf).err) break;
    }
    const std::string block(16384, 'x');
    for (int i = 0; i < 500; ++i) {
      if (d.conn->WriteAll(block, Clock::now() + std::chrono::seconds(1))) ::_exit(0);
    }
    ::_exit(4);  // every write succeeded
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DialTest, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"localhost:2181", "localhost", "2181"},
      {"[::1]:2181", "::1", "2181"},
      {"localhost", nullptr, nullptr},
      {"localhost:", nullptr, nullptr},
      {":2181", nullptr, nullptr},
      {"::1:2181", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    HostPort hp = SplitHostPort(c.in);
    if (!c.host) {
      EXPECT_TRUE(hp.err);
      continue;
    }
    EXPECT_FALSE(hp.err);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
}

}  // namespace
}  // namespace stelvar::zk

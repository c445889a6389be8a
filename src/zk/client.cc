/*
 * Speaks the ZooKeeper client protocol over one connection at a time, with blocking calls for the
 * callers and a single session thread that owns the socket. A call builds its frame, puts it in
 * queue_ under mu_ and wakes the thread through wakeFd_. The thread moves it to inflight_, writes
 * it, and completes it when the reply with the same xid reaches the front. When a connection is
 * lost, the requests in flight fail, while credentials and data watches are kept and sent again
 * ahead of queued requests on the next connection. Close ends the session and joins the thread
 * before it touches the thread's unlocked state.
 */
#include "src/zk/client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "src/base/wipe.h"

namespace stelvar::zk {

namespace {

// Larger frames than this are taken for a corrupt stream (the server's own limit is ~1 MiB).
constexpr int32_t kMaxFrame = 16 << 20;
// Pause after a pass over the server list in which no server answered.
constexpr std::chrono::milliseconds kPassPause{500};

// Needs at least four bytes in `buf`; readFrameBy checks that first.
int32_t frameLength(const std::string& buf) {
  Decoder d(std::string_view(buf).substr(0, 4));
  return d.Int32();
}

// Reads one whole frame into `frame` by `deadline`; bytes after it stay in `buf`.
Error readFrameBy(Conn& conn, std::string& buf, Clock::time_point deadline, std::string* frame) {
  char chunk[4096];
  for (;;) {
    if (buf.size() >= 4) {
      const int32_t len = frameLength(buf);
      // The negative case must be refused before the cast to size_t below, which would turn it
      // into an enormous length.
      if (len < 0 || len > kMaxFrame) {
        return CodeError(kMarshallingError, fmt::format("zk: bad frame length {}", len));
      }
      // A length of 36 needs 40 bytes in `buf`; with 50 there, the frame takes 40 and the other 10
      // stay for the next reader.
      if (buf.size() >= 4 + static_cast<size_t>(len)) {
        frame->assign(buf, 4, static_cast<size_t>(len));
        buf.erase(0, 4 + static_cast<size_t>(len));
        return {};
      }
    }
    // Poll sees only the socket, so it is skipped while the connection itself still holds bytes;
    // waiting then could time out with the reply already here.
    if (!conn.HasBuffered()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return base::Text("timed out waiting for the server's reply");
      pollfd p{conn.fd(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno != EINTR) return base::FromErrno(errno, "poll");
      // After a timeout or an interrupting signal the loop goes round, and the time left, computed
      // afresh, decides whether to give up.
      if (r <= 0) continue;
    }
    ReadResult rr = conn.ReadSome(chunk, sizeof chunk);
    if (rr.err) return rr.err;
    buf.append(chunk, rr.n);
  }
}

std::string requestFrame(int32_t xid, int32_t opcode, const std::string& body) {
  Encoder e;
  Encode(e, RequestHeader{xid, opcode});
  std::string payload = e.Take();
  payload += body;
  return Frame(payload);
}

// The whole frame of an auth request: length, header, type 0, scheme, credential.
size_t authFrameSize(const Credential& c) {
  // With a scheme of 6 bytes and a secret of 9 this gives 39. It must match what appendAuthFrame
  // writes, since both the reserved room and the length field come from it.
  return 4 + 8 + 4 + 4 + c.scheme.size() + 4 + c.secret.size();
}

// Appends the auth request's frame for `c` to `out`, which the caller has made room for
// (authFrameSize), so that no copy of the credential is left in a moved buffer. The caller
// wipes `out` once it is sent.
void appendAuthFrame(std::string& out, const Credential& c) {
  Encoder e;
  // The length field does not count its own four bytes, so a frame of 39 bytes announces 35.
  e.Int32(static_cast<int32_t>(authFrameSize(c) - 4));
  Encode(e, RequestHeader{kXidAuth, kOpAuth});
  e.Int32(0);
  e.String(c.scheme);
  e.Int32(static_cast<int32_t>(c.secret.size()));  // a buffer: length, then the bytes
  // The encoder holds everything but the secret, which goes straight from its own storage into
  // `out`.
  out += e.bytes();
  out.append(c.secret.view());
}

}  // namespace

// --- Watch ---

Event Watch::Wait() {
  base::MutexLock lock(mu_);
  while (!event_) cv_.Wait();
  // Returns a copy and leaves the event in place, so a later or second waiter gets it at once.
  return *event_;
}

std::optional<Event> Watch::WaitFor(std::chrono::milliseconds timeout) {
  // Fixed once, so that wakeups without an event do not lengthen the wait. At the deadline the
  // result is empty and the watch can be waited on again.
  const auto deadline = Clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (!event_ && cv_.WaitUntil(deadline)) {
  }
  return event_;
}

void Watch::fire(Event ev) {
  base::MutexLock lock(mu_);
  // A watch fires once: the first event stays, and a later one, such as the session's end, does
  // not replace it.
  if (event_) return;
  event_ = std::move(ev);
  cv_.SignalAll();
}

// --- Client: construction and the caller side ---

Client::Client(Options options) : options_(std::move(options)) {
  // Non-blocking, so that neither a wake nor the session thread's read can hang. A failure shows
  // as a negative descriptor, which Connect reports.
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Client::~Client() {
  // Must come before the descriptor is closed, because the session thread polls it until it is
  // joined.
  Close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

ConnectResult Client::Connect(Options options) {
  if (options.servers.empty()) {
    return {nullptr, CodeError(kBadArguments, "zk: no server address given")};
  }
  if (!options.dialer) return {nullptr, CodeError(kBadArguments, "zk: no dialer given")};
  std::unique_ptr<Client> c(new Client(std::move(options)));
  if (c->wakeFd_ < 0) return {nullptr, base::FromErrno(errno, "eventfd")};
  // The first pass runs on the caller's thread, before the session thread exists, so a client that
  // is returned already has a session.
  if (Error e = c->connectPass()) {
    base::MutexLock lock(c->mu_);
    // With closed_ set and no thread started, the destructor's Close returns at once.
    c->closed_ = true;
    return {nullptr, e};
  }
  c->thread_ = std::jthread([p = c.get()](std::stop_token st) { p->run(st); });
  return {std::move(c), {}};
}

void Client::wake() {
  const uint64_t one = 1;
  // Wakes add up in the eventfd's counter, so several before one poll count as one. A write
  // refused because the counter is full loses nothing, as the descriptor is readable then.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Client::complete(Request& r, Reply reply) {
  base::MutexLock lock(r.mu);
  // The first reply wins; a waiter may already be moving it out.
  if (r.reply) return;
  r.reply = std::move(reply);
  r.cv.SignalAll();
}

Client::Reply Client::call(int32_t opcode, const Encoder& body, std::shared_ptr<Watch> watch,
                           const std::string& watchPath) {
  auto r = std::make_shared<Request>();
  r->watch = std::move(watch);
  r->watchPath = watchPath;
  {
    base::MutexLock lock(mu_);
    // Checked under the lock with which Close sets closed_, so a request is either refused here or
    // queued in time for Close to fail it.
    if (closed_) return Reply{{}, {}, CodeError(kClosing)};
    // The number is taken and the request queued under one lock, so queue order is xid order.
    // handleFrame relies on this when it matches replies to the front of inflight_.
    r->xid = nextXid_;
    // After 2147483647 the count restarts at 1, as one more would overflow.
    nextXid_ = nextXid_ == INT32_MAX ? 1 : nextXid_ + 1;
    r->frame = requestFrame(r->xid, opcode, body.bytes());
    queue_.push_back(r);
  }
  wake();
  return await(*r);
}

Client::Reply Client::callAuth(std::shared_ptr<const Credential> auth) {
  auto r = std::make_shared<Request>();
  r->xid = kXidAuth;
  // Reserved before the secret is appended, as appendAuthFrame requires.
  r->frame.reserve(authFrameSize(*auth));
  appendAuthFrame(r->frame, *auth);
  r->auth = std::move(auth);
  // Wipes on both ways out: when the client is closed and after the reply.
  const base::ScopedWipe wipeFrame(r->frame);
  {
    base::MutexLock lock(mu_);
    if (closed_) return Reply{{}, {}, CodeError(kClosing)};
    queue_.push_back(r);
  }
  wake();
  // Once the reply is in, the session thread is done with the request.
  return await(*r);
}

Client::Reply Client::await(Request& r) {
  // There is no timeout here: the wait ends because the session thread or Close completes the
  // request, so a path that drops one without complete() would block its caller forever.
  base::MutexLock lock(r.mu);
  while (!r.reply) r.cv.Wait();
  // Moves the reply out, so a request can be awaited only once.
  return std::move(*r.reply);
}

namespace {
// The error of a reply: the transport's, else the server's code.
Error replyError(const Error& transport, int32_t code) {
  if (transport) return transport;
  if (code != 0) return CodeError(code);
  return {};
}
Error malformed() { return CodeError(kMarshallingError, "zk: malformed reply"); }
}  // namespace

Error Client::AddAuth(const std::string& scheme, std::string_view credential) {
  // The request gets its own copy, because an accepted credential outlives this call: handleFrame
  // keeps it in auths_ for later connections. One that is refused, or whose reply is lost, is not
  // kept.
  base::LockedSecret::Made copy = base::LockedSecret::CopyOf(credential);
  if (copy.err) return copy.err;
  auto auth = std::make_shared<Credential>();
  auth->scheme = scheme;
  auth->secret = std::move(copy.secret);
  Reply r = callAuth(std::move(auth));
  return replyError(r.err, r.header.err);
}

ExistsResult Client::Exists(const std::string& path) {
  Encoder e;
  e.String(path);
  e.Bool(false);
  Reply r = call(kOpExists, e);
  ExistsResult out;
  // A missing node is an answer, not a failure: `exists` stays false and `err` empty.
  if (!r.err && r.header.err == kNoNode) return out;
  if ((out.err = replyError(r.err, r.header.err))) return out;
  Decoder d(r.body);
  out.stat = DecodeStat(d);
  if (!d.ok()) {
    out.err = malformed();
    return out;
  }
  out.exists = true;
  return out;
}

Error Client::Create(const std::string& path, const std::optional<std::string>& data,
                     const std::vector<ACL>& acl, int32_t flags) {
  Encoder e;
  e.String(path);
  e.Buffer(data);
  Encode(e, acl);
  e.Int32(flags);
  Reply r = call(kOpCreate, e);
  return replyError(r.err, r.header.err);
}

GetResult Client::Get(const std::string& path) {
  Encoder e;
  e.String(path);
  e.Bool(false);
  Reply r = call(kOpGetData, e);
  GetResult out;
  if ((out.err = replyError(r.err, r.header.err))) return out;
  Decoder d(r.body);
  out.data = d.Buffer();
  out.stat = DecodeStat(d);
  // Replaces the whole result, so that half-decoded data is not returned beside the error.
  if (!d.ok()) out = GetResult{std::nullopt, {}, malformed()};
  return out;
}

GetWResult Client::GetW(const std::string& path) {
  Encoder e;
  e.String(path);
  e.Bool(true);
  auto watch = std::make_shared<Watch>();
  // The session thread registers the watch when it handles a successful reply, before this call
  // returns, so a change right after the read is not missed. On an error nothing is registered and
  // the result has no watch.
  Reply r = call(kOpGetData, e, watch, path);
  GetWResult out;
  if ((out.err = replyError(r.err, r.header.err))) return out;
  Decoder d(r.body);
  out.data = d.Buffer();
  out.stat = DecodeStat(d);
  if (!d.ok()) return GetWResult{std::nullopt, {}, nullptr, malformed()};
  out.watch = std::move(watch);
  return out;
}

SetResult Client::Set(const std::string& path, const std::string& data, int32_t version) {
  Encoder e;
  e.String(path);
  e.Buffer(data);
  // The server refuses the write unless this equals the node's data version; -1 matches any
  // version. Delete follows the same rule.
  e.Int32(version);
  Reply r = call(kOpSetData, e);
  SetResult out;
  if ((out.err = replyError(r.err, r.header.err))) return out;
  Decoder d(r.body);
  out.stat = DecodeStat(d);
  if (!d.ok()) out.err = malformed();
  return out;
}

Error Client::Delete(const std::string& path, int32_t version) {
  Encoder e;
  e.String(path);
  e.Int32(version);
  Reply r = call(kOpDelete, e);
  return replyError(r.err, r.header.err);
}

ChildrenResult Client::Children(const std::string& path) {
  Encoder e;
  e.String(path);
  e.Bool(false);
  Reply r = call(kOpGetChildren, e);
  ChildrenResult out;
  if ((out.err = replyError(r.err, r.header.err))) return out;
  Decoder d(r.body);
  out.children = d.StringVector();
  if (!d.ok()) out = ChildrenResult{{}, malformed()};
  return out;
}

void Client::Close() {
  std::shared_ptr<Request> bye;
  {
    base::MutexLock lock(mu_);
    // A repeated call returns when there is no thread left to join, which is also the case after a
    // failed Connect.
    if (closed_) {
      if (!thread_.joinable()) return;
    } else {
      closed_ = true;
      if (thread_.joinable()) {
        // Queued directly, since call() would refuse it now that closed_ is set.
        bye = std::make_shared<Request>();
        bye->xid = nextXid_++;
        bye->frame = requestFrame(bye->xid, kOpCloseSession, {});
        queue_.push_back(bye);
      }
    }
  }
  if (bye) {
    wake();
    // The server's answer is a courtesy: a session nobody closes expires on its own.
    const auto limit = std::chrono::milliseconds(std::clamp(timeout_.load(), 100, 1000));
    // A session timeout of 30000 ms gives a wait of 1000 ms, one of 50 ms gives 100.
    const auto deadline = Clock::now() + limit;
    base::MutexLock lock(bye->mu);
    while (!bye->reply && bye->cv.WaitUntil(deadline)) {
    }
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    // The stop request alone does not interrupt poll; the wake does.
    wake();
    // From here on no other thread uses conn_, inflight_ or dataWatches_, which have no lock of
    // their own.
    thread_.join();
  }
  conn_.reset();
  const Error closing = CodeError(kClosing);
  for (auto& r : inflight_) complete(*r, Reply{{}, {}, closing});
  inflight_.clear();
  std::deque<std::shared_ptr<Request>> queued;
  {
    base::MutexLock lock(mu_);
    queued.swap(queue_);
  }
  for (auto& r : queued) complete(*r, Reply{{}, {}, closing});
  // Releases callers blocked in Watch::Wait, which has no timeout.
  expireWatches(closing, kStateDisconnected);
}

// --- Client: the session thread ---

void Client::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!conn_) {
      {
        base::MutexLock lock(mu_);
        // Once Close has begun, a lost connection must not be replaced, or the session just closed
        // would be followed by a new one.
        if (closed_) break;
      }
      if (Error e = connectPass()) {
        // Requests that waited for this pass fail now rather than block without bound.
        std::deque<std::shared_ptr<Request>> queued;
        {
          base::MutexLock lock(mu_);
          queued.swap(queue_);
        }
        for (auto& r : queued) complete(*r, Reply{{}, {}, e});
        // The pause ends early when the thread is asked to stop.
        std::stop_callback wakeOnStop(stop, [this] {
          // Taking the lock keeps the signal from falling between the loop's check of the stop
          // flag and its wait.
          base::MutexLock lock(mu_);
          stopCv_.SignalAll();
        });
        const auto deadline = Clock::now() + kPassPause;
        // Locked only after the callback is constructed: if stop was already requested, the
        // constructor runs the callback on this thread. On leaving, the lock goes first too, as
        // the callback's destructor waits for a running callback that may need it.
        base::MutexLock lock(mu_);
        while (!stop.stop_requested() && stopCv_.WaitUntil(deadline)) {
        }
        continue;
      }
    }
    Error e = serve(stop);
    // Fails what was already sent; requests still in queue_ wait for the next connection.
    dropConnection(e);
  }
}

Error Client::connectPass() {
  Error last;
  const size_t n = options_.servers.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& address = options_.servers[nextServer_];
    // Advanced before the attempt, so the next pass starts after the server tried last. With three
    // servers, a success on index 2 makes the next reconnect begin at 0.
    nextServer_ = (nextServer_ + 1) % n;
    last = connectOne(address);
    // An expired session is replaced at once on the same server.
    if (ErrorCode(last) == kSessionExpired) last = connectOne(address);
    if (!last) return {};
  }
  return last;
}

Error Client::connectOne(const std::string& address) {
  auto fail = [&](const Error& why) {
    // Failures are reported as connection loss, except expiry, which is returned unwrapped below
    // so that connectPass can recognise it and try the server again.
    return CodeError(kConnectionLoss, fmt::format("zk: connect to {}: {}", address, why.text()));
  };
  // Taken before dialling, so the handshake has only the time that the dial left over.
  const auto deadline = Clock::now() + options_.connectTimeout;
  DialResult dial = options_.dialer->Dial(address, options_.connectTimeout);
  if (dial.err) return fail(dial.err);
  if (!dial.conn) return fail(base::Text("the dialer returned no connection"));

  ConnectRequest req;
  req.lastZxidSeen = lastZxid_;
  req.timeOut = static_cast<int32_t>(options_.sessionTimeout.count());
  req.sessionId = sessionId_.load();
  req.passwd = passwd_;
  Encoder e;
  Encode(e, req);
  if (Error w = dial.conn->WriteAll(Frame(e.bytes()), deadline)) return fail(w);
  std::string buf, frame;
  if (Error r = readFrameBy(*dial.conn, buf, deadline, &frame)) return fail(r);
  ConnectResponse resp;
  if (!Decode(frame, &resp)) return fail(base::Text("malformed session handshake reply"));

  if (resp.timeOut <= 0) {
    // The server no longer knows the session: it has expired. The next handshake asks for a
    // new one; the old session's watches are gone with it.
    const bool had = sessionId_.load() != 0;
    sessionId_ = 0;
    passwd_.assign(16, '\0');
    const Error expired = CodeError(kSessionExpired);
    if (had) expireWatches(expired, kStateExpired);
    return expired;
  }
  // Must be worked out before sessionId_ is overwritten on the next line, or a new session would
  // look like the old one.
  const bool sameSession = everConnected_ && resp.sessionId == sessionId_.load();
  sessionId_ = resp.sessionId;
  passwd_ = resp.passwd;
  {
    base::MutexLock lock(mu_);
    passwdCopy_ = passwd_;
  }
  timeout_ = resp.timeOut;
  conn_ = std::move(dial.conn);
  rbuf_ = std::move(buf);
  // Both clocks restart, so that serve does not count the time without a connection as silence.
  lastSend_ = lastRecv_ = Clock::now();
  everConnected_ = true;

  // Before any queued request: the credentials, then (same session only) the watches.
  std::vector<std::shared_ptr<const Credential>> auths;
  {
    base::MutexLock lock(mu_);
    auths = auths_;
  }
  std::string watches;
  if (sameSession && !dataWatches_.empty()) {
    Encoder w;
    // The server compares each node with this zxid and at once reports those changed since, so
    // changes made while disconnected still fire their watches.
    w.Int64(lastZxid_);
    std::vector<std::string> paths;
    for (const auto& [path, _] : dataWatches_) paths.push_back(path);
    w.StringVector(paths);
    // The two empty lists are for exists and child watches, which this client does not set.
    w.StringVector({});
    w.StringVector({});
    watches = requestFrame(kXidSetWatches, kOpSetWatches, w.bytes());
  }
  // One buffer of the final size, wiped after the write: it holds the credentials.
  size_t size = watches.size();
  for (const auto& a : auths) size += authFrameSize(*a);
  std::string out;
  const base::ScopedWipe wipeOut(out);
  out.reserve(size);
  for (const auto& a : auths) {
    appendAuthFrame(out, *a);
    // A placeholder nobody waits for: replies are matched in order, so these need an entry in
    // inflight_ too. It carries no `auth`, as the credential is already in auths_.
    auto r = std::make_shared<Request>();
    r->xid = kXidAuth;
    inflight_.push_back(std::move(r));
  }
  if (!watches.empty()) {
    out += watches;
    auto r = std::make_shared<Request>();
    r->xid = kXidSetWatches;
    inflight_.push_back(std::move(r));
  }
  if (!out.empty()) {
    if (Error w = conn_->WriteAll(out, Clock::now() + options_.connectTimeout)) {
      // Also clears the placeholders, which would otherwise be matched against the next
      // connection's first replies, and resets conn_, which run tests.
      dropConnection(w);
      return fail(w);
    }
    lastSend_ = Clock::now();
  }
  return {};
}

Error Client::flushQueue() {
  std::deque<std::shared_ptr<Request>> batch;
  {
    base::MutexLock lock(mu_);
    // Taken in one swap, so that callers can go on queueing while the write blocks.
    batch.swap(queue_);
  }
  if (batch.empty()) return {};
  // Built at its final size, so that an auth frame in it leaves no copy in a moved buffer; such
  // a batch is wiped once written.
  size_t size = 0;
  bool holdsAuth = false;
  for (const auto& r : batch) {
    size += r->frame.size();
    holdsAuth = holdsAuth || r->auth;
  }
  std::string out;
  out.reserve(size);
  for (auto& r : batch) {
    out += r->frame;
    // Entered before the write and in its order, so that if the write fails dropConnection finds
    // the requests and fails them.
    inflight_.push_back(std::move(r));
  }
  std::optional<base::ScopedWipe> wipeOut;
  if (holdsAuth) wipeOut.emplace(out);
  const auto timeout = std::chrono::milliseconds(std::max(timeout_.load(), 1000));
  if (Error e = conn_->WriteAll(out, Clock::now() + timeout)) return e;
  lastSend_ = Clock::now();
  return {};
}

Error Client::serve(std::stop_token stop) {
  const auto granted = std::chrono::milliseconds(timeout_.load());
  // With 30000 ms granted, a ping goes out after 10000 ms without sending, and the connection is
  // given up after 20000 ms without receiving.
  const auto pingEvery = granted / 3;
  const auto recvTimeout = granted * 2 / 3;
  char chunk[65536];
  while (!stop.stop_requested()) {
    if (Error e = flushQueue()) return e;
    auto now = Clock::now();
    if (now - lastSend_ >= pingEvery) {
      if (Error e = conn_->WriteAll(requestFrame(kXidPing, kOpPing, {}), now + recvTimeout)) {
        return e;
      }
      lastSend_ = now = Clock::now();
    }
    if (now - lastRecv_ >= recvTimeout) {
      return base::Text(fmt::format("no reply from the server within {} ms", recvTimeout.count()));
    }
    const auto next = std::min(lastSend_ + pingEvery, lastRecv_ + recvTimeout);
    // Rounded up and at least 1: with 0.4 ms left, a wait of 0 would make the loop spin until the
    // time came.
    int waitMs = static_cast<int>(
        std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    if (conn_->HasBuffered()) waitMs = 0;
    pollfd fds[2] = {{conn_->fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, waitMs);
    // After an interrupting signal `revents` is still 0 as initialised, so nothing is handled and
    // the loop works out its times again.
    if (r < 0 && errno != EINTR) return base::FromErrno(errno, "poll");
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      // One read resets the counter. Callers queue before they wake, and flushQueue runs after
      // this read, so a request whose wake is consumed here is still sent.
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) || conn_->HasBuffered()) {
      // Frames that arrived before the stream ended are still handled (the server answers a
      // refused credential and closes at once).
      Error readErr;
      for (;;) {
        ReadResult rr = conn_->ReadSome(chunk, sizeof chunk);
        if (rr.err) {
          readErr = rr.err;
          break;
        }
        // Zero bytes without an error means that nothing more is there for now.
        if (rr.n == 0) break;
        rbuf_.append(chunk, rr.n);
        lastRecv_ = Clock::now();
      }
      size_t pos = 0;
      while (rbuf_.size() - pos >= 4) {
        Decoder d(std::string_view(rbuf_).substr(pos, 4));
        const int32_t len = d.Int32();
        if (len < 0 || len > kMaxFrame) {
          return CodeError(kMarshallingError, fmt::format("zk: bad frame length {}", len));
        }
        // An incomplete frame waits for more bytes. With 100 buffered, a frame of length 36 uses
        // 40; one of length 80 needs 84, so the remaining 60 stay.
        if (rbuf_.size() - pos - 4 < static_cast<size_t>(len)) break;
        if (Error e = handleFrame(std::string_view(rbuf_).substr(pos + 4, len))) return e;
        pos += 4 + static_cast<size_t>(len);
      }
      rbuf_.erase(0, pos);
      if (readErr) return readErr;
    }
  }
  return CodeError(kClosing);
}

Error Client::handleFrame(std::string_view frame) {
  Decoder d(frame);
  const ReplyHeader h = DecodeReplyHeader(d);
  if (!d.ok()) return malformed();
  if (h.xid == kXidNotification) {
    const WatcherEvent ev = DecodeWatcherEvent(d);
    if (!d.ok()) return malformed();
    if (ev.type == kEventNodeCreated || ev.type == kEventNodeDeleted ||
        ev.type == kEventNodeDataChanged) {
      auto it = dataWatches_.find(ev.path);
      if (it != dataWatches_.end()) {
        auto watches = std::move(it->second);
        // ZooKeeper's data watches fire once, so the path's entry is removed; a caller who wants
        // more events calls GetW again.
        dataWatches_.erase(it);
        for (auto& w : watches) w->fire(Event{ev.type, ev.state, ev.path, {}});
      }
    }
    return {};
  }
  // serve writes pings without an entry in inflight_, so their replies must leave before the
  // matching below.
  if (h.xid == kXidPing) return {};
  // Replies come in the order of the requests. Any other xid means the stream is out of step, and
  // the error makes run drop the connection.
  if (inflight_.empty() || inflight_.front()->xid != h.xid) {
    return CodeError(kMarshallingError,
                     fmt::format("zk: reply xid {} matches no pending request", h.xid));
  }
  std::shared_ptr<Request> r = std::move(inflight_.front());
  inflight_.pop_front();
  if (h.zxid > lastZxid_) lastZxid_ = h.zxid;
  if (h.err == 0) {
    // Done before complete() below, so that the watch is in place when GetW returns.
    if (r->watch) dataWatches_[r->watchPath].push_back(r->watch);
    if (r->auth) {
      base::MutexLock lock(mu_);
      // A credential added twice is kept once, or it would be sent twice on each reconnect.
      const bool known = std::any_of(auths_.begin(), auths_.end(), [&](const auto& a) {
        return a->scheme == r->auth->scheme && a->secret.view() == r->auth->secret.view();
      });
      if (!known) auths_.push_back(r->auth);
    }
  }
  // The header takes 16 bytes: xid 4, zxid 8, error 4. The body is copied because `frame` points
  // into rbuf_, which serve erases afterwards.
  complete(*r, Reply{h, h.err == 0 ? std::string(frame.substr(16)) : std::string(), {}});
  return {};
}

void Client::dropConnection(const Error& why) {
  conn_.reset();
  rbuf_.clear();
  const Error lost =
      ErrorCode(why) == kClosing
          ? why
          : CodeError(kConnectionLoss, fmt::format("zk: connection lost: {}", why.text()));
  // Whether the server carried these out is unknown, so they are failed and not sent again.
  // dataWatches_ is left alone, for connectOne to set again in the same session.
  for (auto& r : inflight_) complete(*r, Reply{{}, {}, lost});
  inflight_.clear();
}

void Client::expireWatches(const Error& why, int32_t state) {
  auto watches = std::move(dataWatches_);
  dataWatches_.clear();
  for (auto& [path, list] : watches) {
    // The error in the event tells the waiter that the session ended and the node did not
    // necessarily change.
    for (auto& w : list) w->fire(Event{kEventSession, state, path, why});
  }
}

}  // namespace stelvar::zk

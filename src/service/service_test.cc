#include "src/service/service.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "src/base/testing/scoped_env.h"
#include "src/log/testing/log_capture.h"

namespace stelvar::service {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// A listening TCP socket on 127.0.0.1 (port 0: a free one), closed on destruction.
class Listener {
 public:
  // A failed bind or listen is recorded as a test failure but doesn't throw, so the object still
  // exists and the test goes on.
  explicit Listener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port;
    }
    // With port 0 the kernel picks the port during bind, so the number has to be read back from
    // the socket; it comes in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago.
int FreePort() { return Listener().port(); }

// The status code and body of one request to 127.0.0.1:port; -1 when nothing answers.
std::pair<int, std::string> Exchange(int port, const std::string& method, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {-1, ""};
  }
  const std::string req = method + " " + path +
                          " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[512];
  // Reads until the peer closes the connection, which the "Connection: close" header in the
  // request asks for; a server that kept it open would hold this loop.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, n);
  ::close(fd);
  // Twelve characters are the least that hold a status code: "HTTP/1.1 " takes nine and the code
  // three. Anything shorter or of another form counts as no answer.
  if (resp.size() < 12 || resp.compare(0, 5, "HTTP/") != 0) return {-1, ""};
  const size_t body = resp.find("\r\n\r\n");
  // In "HTTP/1.1 200 OK" the three characters from index 9 are "200". The body starts four
  // characters after the match, past the blank line that ends the headers.
  return {std::stoi(resp.substr(9, 3)), body == std::string::npos ? "" : resp.substr(body + 4)};
}

// The status code of one request to 127.0.0.1:port, or -1 when nothing answers.
int Request(int port, const std::string& method, const std::string& path) {
  return Exchange(port, method, path).first;
}

Error Fail(const char* text) { return base::Text(text); }

TEST(InitVESKKeysWithRetry, LogsEveryFailedAttemptAndPausesAfterEach) {
  struct Case {
    int failures;  // attempts that fail before one succeeds
    bool wantErr;
  };
  // The limit is three attempts, so two failures still end in success, three use up the attempts,
  // and five must look just like three.
  const Case cases[] = {{0, false}, {1, false}, {2, false}, {3, true}, {5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    log::testing::LogCapture log;
    int calls = 0;
    std::vector<std::chrono::nanoseconds> pauses;
    const Error err = InitVESKKeysWithRetry(
        [&]() -> Error {
          ++calls;
          // The count is raised first, so with failures = 2 calls 1 and 2 fail and call 3
          // succeeds. The number in the text shows later which attempt's error was returned.
          return calls <= c.failures ? base::Text("attempt " + std::to_string(calls)) : Error();
        },
        [&](std::chrono::nanoseconds d) { pauses.push_back(d); });

    const int failed = std::min(c.failures, kKeyAttempts);
    // One call more than the failures, capped at three: 1, 2, 3, 3 and 3 calls for the five cases.
    EXPECT_EQ(calls, std::min(c.failures + 1, kKeyAttempts));
    // There are as many pauses as failed attempts, not one fewer: the function also pauses after
    // the last failure, before it gives up.
    EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>(failed, std::chrono::seconds(60)));
    // The attempts in the fake's text count from 1 but the retry number in the log counts from 0,
    // so the first line reads "attempt 1, retrying in 1m0s for the 0 time".
    for (int i = 0; i < failed; ++i) {
      EXPECT_EQ(log.Count("msg=\"attempt " + std::to_string(i + 1) + ", retrying in 1m0s for the " +
                          std::to_string(i) + " time\""),
                1)
          << log.All();
    }
    EXPECT_EQ(log.Count("retrying in"), failed);
    // An Error that holds nothing has the text "<nil>", so one comparison covers success and the
    // last attempt's error.
    EXPECT_EQ(err.text(), c.wantErr ? "attempt 3" : "<nil>");
  }
}

// Steps that write what they were asked to do into a journal; each can be made to fail.
struct FakeSteps {
  std::vector<std::string> journal;
  Error keysErr, storeErr, consumerErr, handleErr, closeErr;
  bool partlyBuilt = true;    // a failing consumer creation still hands back a consumer
  bool endsByItself = false;  // consumption ends at once without a stop
  // Run inside their step, after its journal entry, so that a test can look at the service or act
  // on it at that moment.
  std::function<void()> duringKeys, duringStoreShutDown, duringClose;

  // Reports to the FakeSteps it points to, which it doesn't own and which must outlive it.
  class Consumer final : public QueueConsumer {
   public:
    explicit Consumer(FakeSteps* f) : f_(f) {}
    Error Handle(consumer::BatchHandler handler, consumer::BatchPreparer) override {
      f_->journal.push_back(handler ? "handle" : "handle without handler");
      // Reports the end from inside Handle, on the caller's thread and not on a consumption
      // thread. This fixes the order: the wake-up lands in the journal before the wait, and the
      // service learns of the end before it sets the running phase.
      if (f_->endsByItself && ended_) ended_();
      return f_->handleErr;
    }
    void OnUnexpectedEnd(std::function<void()> ended) override { ended_ = std::move(ended); }
    Error Close() override {
      f_->journal.push_back("close");
      if (f_->duringClose) f_->duringClose();
      return f_->closeErr;
    }

   private:
    FakeSteps* f_;
    std::function<void()> ended_;
  };

  // The functions capture this FakeSteps by pointer, so it must stay where it is for as long as
  // the Steps are in use. The prepare step stays empty.
  Steps Make() {
    Steps s;
    s.initKeys = [this] {
      journal.push_back("keys");
      if (duringKeys) duringKeys();
      return keysErr;
    };
    s.initStore = [this] {
      journal.push_back("store");
      return storeErr;
    };
    s.stopStore = [this] { journal.push_back("store stop"); };
    s.shutDownStore = [this] {
      journal.push_back("store shut down");
      if (duringStoreShutDown) duringStoreShutDown();
    };
    s.newConsumer = [this] {
      journal.push_back("new consumer");
      NewConsumerResult r;
      // On failure with partlyBuilt the result carries both a consumer and an error. The service
      // must then keep the consumer without closing it, so "close" may not show up in the journal.
      if (!consumerErr || partlyBuilt) r.consumer = std::make_unique<Consumer>(this);
      r.err = consumerErr;
      return r;
    };
    // Not called by the fake consumer; it is set so that Handle sees a non-empty handler and
    // writes "handle".
    s.handler = [](std::span<const events::Message>) { return Error(); };
    // Returns at once, so Run goes straight on to the shutdown without a signal.
    s.waitForSignal = [this] { journal.push_back("wait"); };
    s.wakeUp = [this] { journal.push_back("wake up"); };
    return s;
  }
};

Endpoints Loopback(int live, int prof) {
  Endpoints e;
  e.livenessHost = "127.0.0.1";
  e.livenessPort = live;
  e.profilingAddress = "127.0.0.1:" + std::to_string(prof);
  return e;
}

TEST(Service, RunsTheStepsInOrderAndShutsDownWhatWasStarted) {
  struct Case {
    const char* name;
    // Picks the error field of FakeSteps to set for this case; null leaves all steps succeeding.
    Error FakeSteps::*fail;
    std::vector<std::string> journal;
    int status;
    const char* logged;
  };
  // A step is undone only if it had succeeded. A failed store step therefore shows no "store shut
  // down", and a failed handler step shows neither "store stop" nor "close", since the consumer
  // counts as prepared only once Handle has returned without error.
  const Case cases[] = {
      {"normal run",
       nullptr,
       {"keys", "store", "new consumer", "handle", "wait", "store stop", "close",
        "store shut down"},
       0,
       nullptr},
      {"service key",
       &FakeSteps::keysErr,
       {"keys"},
       1,
       "level=\"error\" msg=\"Failed to initialize the VESK key\""},
      {"store",
       &FakeSteps::storeErr,
       {"keys", "store"},
       1,
       "msg=\"Failed to initialize DB : boom\""},
      {"consumer creation",
       &FakeSteps::consumerErr,
       {"keys", "store", "new consumer", "store shut down"},
       1,
       "msg=\"Stelvar:Error while creating consumer for Message Queue data: boom\""},
      {"handler",
       &FakeSteps::handleErr,
       {"keys", "store", "new consumer", "handle", "store shut down"},
       1,
       "msg=\"Stelvar:Error while attaching handler to consume Message Queue data: boom\""},
      // A failed close (the last commit of the consumed position) is logged; the stop goes on.
      {"consumer close",
       &FakeSteps::closeErr,
       {"keys", "store", "new consumer", "handle", "wait", "store stop", "close",
        "store shut down"},
       0,
       "msg=\"Error while closing the queue consumer: boom\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    FakeSteps f;
    // The member access binds tighter than the pointer-to-member operator, so this sets the field
    // of f that c.fail names.
    if (c.fail != nullptr) f.*c.fail = Fail("boom");
    const int live = FreePort(), prof = FreePort();
    // Both servers still answer while the store shuts down; they go after it.
    f.duringStoreShutDown = [&] {
      EXPECT_EQ(Request(live, "POST", "/api/v1/stelvar/isalive"), 200);
      EXPECT_EQ(Request(prof, "GET", "/debug/pprof/cmdline"), 200);
    };
    int status;
    {
      Service svc(f.Make(), Loopback(live, prof));
      status = svc.Run();
      // Asked while the Service object still exists, so the silence proves that Run itself stopped
      // the servers and not the destructor.
      EXPECT_EQ(Request(live, "POST", "/api/v1/stelvar/isalive"), -1);
      EXPECT_EQ(Request(prof, "GET", "/debug/pprof/"), -1);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_THAT(f.journal, ElementsAreArray(c.journal));
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1) << log.All();
    }
    EXPECT_THAT(log.All(), Not(HasSubstr("Unable to")));
    // The one error line allowed is the expected one, so a follow-up error logged during the
    // shutdown would fail the case.
    EXPECT_EQ(log.Count("level=\"error\""), c.logged != nullptr ? 1 : 0) << log.All();
  }
}

TEST(Service, ConsumptionThatEndsByItselfStopsTheServiceWithStatusOne) {
  log::testing::LogCapture log;
  FakeSteps f;
  f.endsByItself = true;
  Service svc(f.Make(), Loopback(FreePort(), FreePort()));
  // The wait returns normally here; the status is 1 because the end of consumption was noted in a
  // flag that Run reads last.
  EXPECT_EQ(svc.Run(), 1);
  EXPECT_THAT(f.journal, ElementsAreArray({"keys", "store", "new consumer", "handle", "wake up",
                                           "wait", "store stop", "close", "store shut down"}));
}

// What the readiness page says at each step of the sequence, over HTTP, with the metrics page
// beside it.
TEST(Service, ReadinessFollowsTheSequence) {
  struct Case {
    const char* name;
    bool keyFails;
    bool endsByItself;
    // One entry for each look: the step, the HTTP status and the first line of the page.
    std::vector<std::string> seen;
  };
  // When the key fails, the store was never prepared, so its shutdown step isn't reached and a
  // single entry remains. When consumption ends by itself, Run first sets the running phase and
  // then puts the ended one back, and the shutdown doesn't replace it with "stopping".
  const Case cases[] = {
      {"normal run",
       false,
       false,
       {"keys 503 starting: the service key is not loaded yet",
        "store 503 starting: the store and the consumer are not running yet",
        "new consumer 503 starting: the store and the consumer are not running yet",
        "wait 200 ready", "store shut down 503 stopping"}},
      {"the key cannot be loaded",
       true,
       false,
       {"keys 503 starting: the service key is not loaded yet"}},
      {"consumption ends by itself",
       false,
       true,
       {"keys 503 starting: the service key is not loaded yet",
        "store 503 starting: the store and the consumer are not running yet",
        "new consumer 503 starting: the store and the consumer are not running yet",
        "wait 503 consumption ended", "store shut down 503 consumption ended"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    FakeSteps f;
    if (c.keyFails) f.keysErr = Fail("no key");
    f.endsByItself = c.endsByItself;
    const int live = FreePort();
    std::vector<std::string> seen;
    std::string metricsBody;
    auto look = [&](const char* step) {
      const auto [status, body] = Exchange(live, "GET", "/api/v1/stelvar/ready");
      seen.push_back(std::string(step) + " " + std::to_string(status) + " " +
                     body.substr(0, body.find('\n')));
    };
    Steps steps = f.Make();
    // The capture copies the original step before the assignment replaces it; calling
    // steps.initKeys from inside would make the function call itself. The wrappers below work the
    // same way.
    steps.initKeys = [&, next = steps.initKeys] {
      look("keys");
      return next();
    };
    steps.initStore = [&, next = steps.initStore] {
      look("store");
      return next();
    };
    steps.newConsumer = [&, next = steps.newConsumer] {
      look("new consumer");
      return next();
    };
    steps.waitForSignal = [&, next = steps.waitForSignal] {
      look("wait");
      // Fetched during the run because the server is gone once Run returns.
      metricsBody = Exchange(live, "GET", "/metrics").second;
      next();
    };
    steps.shutDownStore = [&, next = steps.shutDownStore] {
      look("store shut down");
      next();
    };
    // A separate object for each case, so that no phase carries over from the shared default one.
    // It is declared before the service, which keeps a reference to it.
    metrics::Readiness readiness;
    Service svc(std::move(steps), Loopback(live, FreePort()), readiness);
    (void)svc.Run();
    EXPECT_THAT(seen, ElementsAreArray(c.seen));
    if (!c.keyFails) {
      // The leading line break requires the TYPE comment to start a line of its own.
      EXPECT_THAT(metricsBody, HasSubstr("\n# TYPE stelvar_records_consumed_total counter\n"));
    }
  }
}

TEST(Service, ConsumerCreationFailureWithoutAConsumerStillShutsTheStoreDown) {
  log::testing::LogCapture log;
  FakeSteps f;
  f.consumerErr = Fail("no address");
  // The consumer pointer is now null, so the shutdown must pass over it and still reach the store.
  f.partlyBuilt = false;
  Service svc(f.Make(), Loopback(FreePort(), FreePort()));
  EXPECT_EQ(svc.Run(), 1);
  EXPECT_THAT(f.journal, ElementsAre("keys", "store", "new consumer", "store shut down"));
}

TEST(Service, LivenessAnswersDuringTheKeyStepsPauses) {
  log::testing::LogCapture log;
  FakeSteps f;
  const int live = FreePort();
  std::vector<int> answers;
  Steps steps = f.Make();
  // The real retry loop runs here, with requests in place of its one-minute pauses. It works
  // because the servers start before the key step.
  steps.initKeys = [&] {
    return InitVESKKeysWithRetry(
        [] { return Fail("no key"); },
        [&](std::chrono::nanoseconds) {
          answers.push_back(Request(live, "POST", "/api/v1/stelvar/isalive"));
          answers.push_back(Request(live, "GET", "/api/v1/stelvar/isalive"));
        });
  };
  Service svc(std::move(steps), Loopback(live, FreePort()));
  EXPECT_EQ(svc.Run(), 1);
  // Three failed attempts give three pauses, each with a POST answered 200 and a GET refused with
  // 405.
  EXPECT_THAT(answers, ElementsAre(200, 405, 200, 405, 200, 405));
  EXPECT_EQ(log.Count("retrying in 1m0s"), 3);
  EXPECT_EQ(log.Count("Failed to initialize the VESK key"), 1);
}

TEST(Service, ATakenPortIsLoggedOnceAndTheServiceRunsOn) {
  log::testing::LogCapture log;
  Listener heldLive, heldProf;
  FakeSteps f;
  Service svc(f.Make(), Loopback(heldLive.port(), heldProf.port()));
  EXPECT_EQ(svc.Run(), 0);
  EXPECT_THAT(f.journal, ElementsAre("keys", "store", "new consumer", "handle", "wait",
                                     "store stop", "close", "store shut down"));
  EXPECT_EQ(log.Count("msg=\"Unable to Start HTTP server on PORT 8088 : Address already in use\""),
            1)
      << log.All();
  EXPECT_EQ(
      log.Count("msg=\"Unable to Start Debug HTTP server on PORT 6060 : Address already in use\""),
      1)
      << log.All();
  EXPECT_EQ(log.Count("Unable to"), 2);
}

TEST(Service, AnUnusableProfilingAddressIsLoggedAndTheServiceRunsOn) {
  log::testing::LogCapture log;
  FakeSteps f;
  Endpoints e = Loopback(FreePort(), 0);
  // The port is a name and not a number. The match below stops after the colon, so the wording of
  // the reason is left open.
  e.profilingAddress = "127.0.0.1:http-alt";
  Service svc(f.Make(), e);
  EXPECT_EQ(svc.Run(), 0);
  EXPECT_EQ(log.Count("Unable to Start Debug HTTP server on PORT 6060 : "), 1) << log.All();
}

TEST(DefaultEndpoints, ProfilingOnLoopbackUnlessTheVariableNamesAnotherAddress) {
  // Both variables are unset first, so that values from the environment of the test run can't
  // change the defaults checked here.
  base::testing::ScopedEnv addr(kProfilingAddrEnv, std::nullopt);
  base::testing::ScopedEnv live(kLivenessAddrEnv, std::nullopt);
  EXPECT_EQ(DefaultEndpoints().profilingAddress, "127.0.0.1:6060");
  EXPECT_EQ(DefaultEndpoints().livenessHost, "::");
  EXPECT_EQ(DefaultEndpoints().livenessPort, 8088);
  addr.Set("");
  EXPECT_EQ(DefaultEndpoints().profilingAddress, "127.0.0.1:6060");
  addr.Set(":7070");
  // The value is passed on as it stands; it is split into host and port only when the servers
  // start.
  EXPECT_EQ(DefaultEndpoints().profilingAddress, ":7070");
}

// The liveness server listens on port 8088 of every interface unless STELVAR_LIVENESS_ADDR
// names another address; a value that cannot be read leaves the default.
TEST(DefaultEndpoints, LivenessOnEveryInterfaceUnlessTheVariableNamesAnotherAddress) {
  log::testing::LogCapture log;
  base::testing::ScopedEnv live(kLivenessAddrEnv, std::nullopt);
  // A bare host keeps port 8088 and a bare port keeps the host "::". In the last row the host
  // alone would be readable, but the whole value is dropped and both defaults apply.
  const struct {
    std::optional<std::string> value;
    std::string host;
    int port;
  } cases[] = {
      {std::nullopt, "::", 8088},
      {"", "::", 8088},
      {"127.0.0.1:18080", "127.0.0.1", 18080},
      {"10.1.2.3", "10.1.2.3", 8088},
      {":9090", "::", 9090},
      {"127.0.0.1:http-alt", "::", 8088},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    live.Set(c.value);
    const Endpoints e = DefaultEndpoints();
    EXPECT_EQ(e.livenessHost, c.host);
    EXPECT_EQ(e.livenessPort, c.port);
  }
  // DefaultEndpoints runs once per row, so the one unreadable value is logged a single time.
  EXPECT_EQ(log.Count("Ignoring STELVAR_LIVENESS_ADDR=127.0.0.1:http-alt: "), 1) << log.All();
}

// A signal that arrives during start-up waits until the wait step, which then returns at once.
// Run in a child process: the signal mask must be set before any thread starts.
TEST(ServiceDeathTest, ASignalDuringStartUpStopsTheServiceOnceStartedUp) {
  // In this style the child runs the test binary afresh up to this statement instead of going on
  // from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sends itself SIGTERM during the key step. Blocked, the signal stays pending until
  // the real sigwait takes it; unblocked, it would kill the child and there would be no exit code
  // 0. The journal goes through standard error because the parent can't see the child's memory,
  // and it has no "wait" entry since the real wait step replaces the fake one.
  EXPECT_EXIT(
      {
        BlockSignals();
        log::testing::LogCapture log;
        FakeSteps f;
        f.duringKeys = [] { ::kill(::getpid(), SIGTERM); };
        Steps steps = f.Make();
        steps.waitForSignal = DefaultSteps().waitForSignal;
        Service svc(std::move(steps), Loopback(FreePort(), FreePort()));
        const int status = svc.Run();
        std::string all;
        for (const auto& j : f.journal) all += j + ";";
        std::fprintf(stderr, "%s\n", all.c_str());
        std::fflush(stderr);
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0),
      "keys;store;new consumer;handle;store stop;close;store shut down;");
}

}  // namespace
}  // namespace stelvar::service

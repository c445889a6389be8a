// check: the service's start-up steps (tree, service key, credentials, database, Kafka, and what
// the consumer mode reads), each run as the service runs it and bounded in time, one line each.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/config/config_params.h"
#include "src/config/czk.h"
#include "src/config/kafka_setup.h"
#include "src/crypt/service_key.h"
#include "src/kafka/client.h"
#include "src/kafka/kafka.h"
#include "src/service/service.h"
#include "src/store/db.h"
#include "tools/stelvarctl/args.h"
#include "tools/stelvarctl/command.h"
#include "tools/stelvarctl/output.h"

namespace stelvar::ctl {
namespace {

using service::kGroup;
using service::kTopic;

// A store over the service's own sources that remembers what its credential and TLS steps read,
// so that check can tell a credential failure from the database's and name the server it waits
// for. The flags are set on the step's thread and read on the caller's once the step ended, or
// (credsRead alone) while it is still blocked.
struct CheckedStore {
  std::atomic<bool> credsRead = false;
  Error credsErr;
  std::string address;  // the database server's address, once the credentials are read
  bool secure = true;   // dbsecure turns TLS on
  std::unique_ptr<store::sqlDb> db;

  CheckedStore() {
    store::Sources s = store::DefaultSources();
    s.GetDBCreds = [this, read = s.GetDBCreds] {
      store::DBCreds c = read();
      credsErr = c.err;
      address = c.address;
      credsRead.store(true);
      return c;
    };
    s.GetDBSecureInfo = [this, read = s.GetDBSecureInfo] {
      store::DBSecureInfo i = read();
      secure = i.err || store::IsSecure(i.secure);
      return i;
    };
    db = std::make_unique<store::sqlDb>(std::move(s));
  }
};

// How long check waits for one step. A step that reaches a server gives the server's own error
// within this when it can (the Kafka connection waits kKafkaWait for the cluster's metadata);
// one that is still blocked when it is up ends the check.
constexpr auto kStepBound = std::chrono::seconds(10);
constexpr auto kKafkaWait = std::chrono::seconds(8);
// After this long a step says on standard error what it waits for.
constexpr auto kWaitNotice = std::chrono::seconds(1);

// The steps of check, in order; each later one needs the ones before it, Kafka's aside (it needs
// only the tree).
constexpr std::string_view kSteps[] = {"tree",     "service key", "credentials",
                                       "database", "kafka",       "topic"};

void StepLine(std::string_view step, const std::string& text) {
  std::printf("%-12.*s %s\n", static_cast<int>(step.size()), step.data(), text.c_str());
  std::fflush(stdout);
}

// What a step waits for: the step's name (a step may pass into the next while it runs), the
// server, and the steps it has already passed; asked again whenever it is shown.
struct Waiting {
  std::string_view step;
  std::string what;
  std::vector<std::string_view> passed = {};
};

// Runs `fn` on a thread of its own and waits for it: after kWaitNotice it says on standard error
// what it waits for, and after kStepBound it gives up. Giving up prints the step's line and the
// later steps as skipped and ends the process at once: the thread is blocked in a library call
// and may still use the caller's objects, so nothing may be destroyed under it.
template <class Fn>
Error Bounded(const std::function<Waiting()>& waiting, Fn fn) {
  auto done = std::make_shared<std::promise<Error>>();
  std::future<Error> result = done->get_future();
  std::thread worker([done, &fn] { done->set_value(fn()); });
  if (result.wait_for(kWaitNotice) != std::future_status::ready) {
    const Waiting w = waiting();
    std::fprintf(stderr, "stelvarctl: %.*s: waiting for %s (at most %lld s)\n",
                 static_cast<int>(w.step.size()), w.step.data(), w.what.c_str(),
                 static_cast<long long>(kStepBound.count()));
    if (result.wait_for(kStepBound - kWaitNotice) != std::future_status::ready) {
      const Waiting last = waiting();
      for (std::string_view step : last.passed) StepLine(step, "ok");
      StepLine(last.step,
               "no answer within " + std::to_string(kStepBound.count()) + " s from " + last.what);
      bool after = false;
      for (std::string_view later : kSteps) {
        if (after) StepLine(later, "skipped: check gave up waiting at " + std::string(last.step));
        after = after || later == last.step;
      }
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  worker.join();
  return result.get();
}

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The cluster as check sees it: a client made with the service's settings (address, TLS) in
// one attempt that waits kKafkaWait, and the group's committed offset of partition 0 read
// through it. Made and closed on the step threads; `address` is set before `addressRead`.
struct CheckedKafka {
  std::atomic<bool> addressRead = false;
  std::string address;
  std::unique_ptr<kafka::Client> client;

  Error Connect() {
    const config::KafkaConfig cfg = config::getConfig();
    if (cfg.err) return cfg.err;
    address = cfg.address;
    addressRead.store(true);
    std::shared_ptr<const kafka::TLSMaterial> tls;
    if (cfg.secure) {
      config::TLSResult r = config::initTLS();
      if (r.err) return r.err;
      tls = r.tls;
    }
    kafka::ClientConfig cc = config::KafkaClientConfig(std::string(kTopic), cfg.address, tls);
    cc.metadataWait = kKafkaWait;
    kafka::RdKafkaConnector connector;
    kafka::ClientResult r = connector.Connect(cc);
    if (r.err) return r.err;
    client = std::move(r.client);
    kafka::GroupConsumerResult member =
        client->NewGroupConsumer(kafka::GroupConfig{.group = std::string(kGroup)});
    if (member.err) return member.err;
    const kafka::CommittedOffset committed = member.consumer->Committed({std::string(kTopic), 0});
    (void)member.consumer->Close();
    return committed.err;
  }

  ~CheckedKafka() {
    if (client) client->Close();
  }
};

// What the consumer mode reads must exist before the service starts: partition 0 of the topic
// (the default mode), or the topic (the group mode, whose partitions all follow from it).
Error TopicExists(const kafka::Client& client, bool groupMode) {
  const kafka::Watermarks w =
      client.QueryWatermarks(std::string(kTopic), 0, std::chrono::seconds(kKafkaWait));
  if (!w.err) return {};
  if (!kafka::IsUnknownTopicOrPartition(base::PlatformNumber(w.err, kafka::kLibrary))) return w.err;
  const std::string what = groupMode ? "the topic " + std::string(kTopic)
                                     : "partition 0 of the topic " + std::string(kTopic);
  return base::Text(what + " does not exist (" + w.err.text() +
                    "): create the topic, or let the first producer create it, before the "
                    "service starts");
}

// One run of check: prints each step's line and remembers whether any step failed.
class Checker {
 public:
  // Exit status 0 when every step is ok, else 1.
  int Run();

 private:
  void Result(std::string_view step, const Error& err);
  void Skip(std::string_view step, const std::string& reason);
  // The steps after the tree: the service key, then the credentials and the database.
  void KeyAndStore();
  // Kafka, then what the consumer mode reads.
  void KafkaAndTopic();

  const std::string zk_ = "ZooKeeper at " + EnvText("ZK_URI");
  bool failed_ = false;
};

void Checker::Result(std::string_view step, const Error& err) {
  StepLine(step, err ? err.text() : "ok");
  failed_ = failed_ || err;
}

void Checker::Skip(std::string_view step, const std::string& reason) {
  StepLine(step, "skipped: " + reason);
  failed_ = true;
}

int Checker::Run() {
  const Error err = Bounded(
      [this] {
        return Waiting{"tree", zk_};
      },
      [] { return config::InitCZK(); });
  Result("tree", err);
  if (err) {
    for (std::string_view later : std::span(kSteps).subspan(1)) Skip(later, "needs the tree");
    return 1;
  }
  KeyAndStore();
  KafkaAndTopic();
  return failed_ ? 1 : 0;
}

void Checker::KeyAndStore() {
  Error err = Bounded(
      [this] {
        return Waiting{"service key", zk_};
      },
      [] { return crypt::InitVESKKeys(); });
  Result("service key", err);
  CheckedStore checked;
  // The driver's own connect limit would race this step's bound and end it with a less plain
  // error ("Lost connection ... reading initial communication packet"); the bound decides.
  checked.db->connectTimeout = static_cast<int>((kStepBound + kStepBound / 2).count());
  if (err) {
    Skip("credentials", "needs the service key");
    Skip("database", "needs the service key");
    return;
  }
  err = Bounded(
      [&] {
        if (!checked.credsRead) return Waiting{"credentials", zk_};
        Waiting w{"database", "the database server at " + checked.address, {}};
        if (!checked.credsErr) w.passed.push_back("credentials");
        return w;
      },
      [&checked] { return checked.db->Init(); });
  if (!checked.credsRead || checked.credsErr) {
    Result("credentials", checked.credsErr ? checked.credsErr : err);
    Skip("database", "needs the credentials");
    return;
  }
  Result("credentials", {});
  Result("database", err);
  if (!err && !checked.secure) {
    StepLine("warning",
             "the database connection is not encrypted: dbsecure is not \"yes\", so the "
             "password and the records cross the network in clear text");
  }
  checked.db->ShutDown();
}

void Checker::KafkaAndTopic() {
  CheckedKafka kafka;
  Error err = Bounded(
      [&] {
        return kafka.addressRead ? Waiting{"kafka", "Kafka at " + kafka.address}
                                 : Waiting{"kafka", zk_ + " for the Kafka address"};
      },
      [&kafka] { return kafka.Connect(); });
  Result("kafka", err);
  if (err) {
    Skip("topic", "needs kafka");
    return;
  }
  const config::ConfigValue mode = config::GetConfigParam(service::kConsumerModeParam);
  const bool groupMode = !mode.err && mode.value == service::kGroupMode;
  if (!mode.err && !groupMode && mode.value != service::kPartition0Mode) {
    Result("topic", base::Text("the consumer mode \"" + Text(mode.value) + "\" is neither \"" +
                               std::string(service::kPartition0Mode) + "\" nor \"" +
                               std::string(service::kGroupMode) + "\""));
    return;
  }
  const std::string about =
      groupMode ? "the topic " + std::string(kTopic) : "partition 0 of " + std::string(kTopic);
  err = Bounded(
      [&] {
        return Waiting{"topic", "Kafka at " + kafka.address + " about " + about};
      },
      [&kafka, groupMode] { return TopicExists(*kafka.client, groupMode); });
  Result("topic", err);
}

}  // namespace

int Check(const Call& call) {
  if (const Args a = ParseArgs(call.args, {}); !a.problem.empty()) return call.Usage(a.problem);
  return Checker().Run();
}

}  // namespace stelvar::ctl

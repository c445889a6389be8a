// The group consumer over a scripted group member: batches per partition in order, the start of
// an assigned partition, the batch in hand finished and committed before its partition is
// revoked, polling with paused partitions while the handler waits, and a fenced batch read again.

#include "src/consumer/group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "src/config/kafka_setup.h"

namespace stelvar::consumer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Runs the consumer on its real threads against a script. A test queues assignments, revocations,
// records or an end; Script::Poll takes them on the consumption thread, returning a record as its
// result and passing a rebalance to the listener before it returns. Calls made on the member go
// into a journal, and Batches keeps the ranges the handler was given. Tests wait on these two
// rather than sleep, then check their order. Since the test, the consumption thread and the
// handler's worker meet here, Script and Batches each guard their state with a mutex and signal
// changes through a condition variable.
constexpr char kTopic[] = "t";

// What the member was told, in order: "pause 0,1", "resume 1", "commit 0@7", "seek 0@3",
// "assigned 0", "revoking 0" (its listener is being called) and "revoked 0" (it returned),
// "close".
class Script final : public kafka::GroupConsumer {
 public:
  struct Grant {
    std::vector<int32_t> partitions;
  };
  struct Revoke {
    std::vector<int32_t> partitions;
  };
  // Makes Poll report a closed stream although nobody called Close.
  struct End {};
  using Item = std::variant<kafka::Record, Grant, Revoke, End>;

  void Push(Item item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // Both bounds are included, and each value is derived from its offset (offset 5 carries "v5"),
  // so that the handler can check that a record kept its own value.
  void PushRecords(int32_t partition, int64_t from, int64_t to) {
    for (int64_t o = from; o <= to; ++o) {
      Push(kafka::Record{"k", "v" + std::to_string(o), kTopic, o, partition});
    }
  }
  std::vector<std::string> Journal() {
    std::lock_guard lock(mu_);
    return journal_;
  }
  // Searches the whole journal, so an entry written before the call counts too. With a limit of
  // 0ms it only asks whether the entry is there now.
  bool WaitFor(const std::string& entry, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::find(journal_.begin(), journal_.end(), entry) != journal_.end();
    });
  }
  // Written by Poll without the lock. A test reads it once a batch has been seen, which comes
  // after the assignment that filled it.
  std::vector<int64_t> starts;  // what OnAssigned answered, in order

  Error Subscribe(const std::string&, kafka::GroupListener& listener) override {
    listener_ = &listener;
    return {};
  }
  static kafka::PollResult Closed() {
    kafka::PollResult r;
    r.kind = kafka::PollResult::Kind::kClosed;
    return r;
  }
  kafka::PollResult Poll(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    if (closed_) return Closed();
    // The first item not held back by a pause.
    auto ready = [&] {
      // A pause holds back records only; for other items r is null and they pass. With 0 and 1
      // paused, a record of partition 1 is stepped over and the Revoke queued behind it is taken,
      // which is how a rebalance reaches a paused member.
      return std::find_if(items_.begin(), items_.end(), [&](const Item& i) {
        const auto* r = std::get_if<kafka::Record>(&i);
        return r == nullptr || !paused_.contains(r->partition);
      });
    };
    if (!cv_.wait_for(lock, timeout, [&] { return ready() != items_.end() || closed_; })) {
      return {};
    }
    if (closed_) return Closed();
    // The lock is held since the wait, so ready() finds the same item again. It does so even after
    // the move: a moved-from variant keeps its alternative, and the record its partition number.
    Item item = std::move(*ready());
    items_.erase(ready());
    if (auto* r = std::get_if<kafka::Record>(&item)) {
      kafka::PollResult out;
      out.kind = kafka::PollResult::Kind::kRecord;
      out.record = std::move(*r);
      return out;
    }
    if (std::holds_alternative<End>(item)) {
      // The end is lasting: later polls return closed as well, and items still queued are not
      // delivered.
      closed_ = true;
      return Closed();
    }
    std::vector<kafka::TopicPartition> tps;
    const bool assign = std::holds_alternative<Grant>(item);
    for (int32_t p :
         assign ? std::get<Grant>(item).partitions : std::get<Revoke>(item).partitions) {
      tps.push_back({kTopic, p});
    }
    // The listener calls back into this object (OnRevoked commits, which writes to the journal),
    // and mu_ is not recursive, so holding it here would deadlock.
    lock.unlock();
    if (assign) {
      std::vector<int64_t> s = listener_->OnAssigned(tps);
      starts.insert(starts.end(), s.begin(), s.end());
      note("assigned " + List(tps));
    } else {
      note("revoking " + List(tps));
      listener_->OnRevoked(tps, false);
      note("revoked " + List(tps));
    }
    // A rebalance yields no record; the consumer sees an empty result, as after a time-out, and
    // polls again.
    return {};
  }
  Error Assign(const kafka::TopicPartition& tp, int64_t offset) override {
    note("assign " + std::to_string(tp.partition) + "@" + std::to_string(offset));
    return {};
  }
  kafka::CommittedOffset Committed(const kafka::TopicPartition&) override { return {}; }
  Error Pause(std::span<const kafka::TopicPartition> tps) override {
    std::lock_guard lock(mu_);
    for (const auto& tp : tps) paused_.insert(tp.partition);
    journal_.push_back("pause " + List(tps));
    cv_.notify_all();
    return {};
  }
  Error Resume(std::span<const kafka::TopicPartition> tps) override {
    std::lock_guard lock(mu_);
    for (const auto& tp : tps) paused_.erase(tp.partition);
    journal_.push_back("resume " + List(tps));
    cv_.notify_all();
    return {};
  }
  // Only journaled: the queue is not rewound, so a test that expects records to be read again has
  // to push them again.
  Error Seek(const kafka::TopicPartition& tp, int64_t offset) override {
    note("seek " + std::to_string(tp.partition) + "@" + std::to_string(offset));
    return {};
  }
  Error Commit(const kafka::TopicPartition& tp, int64_t next,
               const std::string& metadata) override {
    // Checked here so that it covers each commit in these tests, whichever path made it.
    EXPECT_EQ(metadata, kMarkMetadata);
    note("commit " + std::to_string(tp.partition) + "@" + std::to_string(next));
    return {};
  }
  int64_t HighWatermark(const kafka::TopicPartition&) override { return -1; }
  void Wake() override { cv_.notify_all(); }
  Error Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    // Outside the block above because note takes mu_ itself.
    note("close");
    return {};
  }

 private:
  // Takes no lock, since Pause and Resume call it with mu_ held. Partitions 0 and 1 give "0,1".
  static std::string List(std::span<const kafka::TopicPartition> tps) {
    std::string out;
    for (const auto& tp : tps) out += (out.empty() ? "" : ",") + std::to_string(tp.partition);
    return out;
  }
  void note(std::string entry) {
    std::lock_guard lock(mu_);
    journal_.push_back(std::move(entry));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::set<int32_t> paused_;
  std::vector<std::string> journal_;
  bool closed_ = false;
  kafka::GroupListener* listener_ = nullptr;
};

class ScriptClient final : public kafka::Client {
 public:
  explicit ScriptClient(std::unique_ptr<Script> s) : script_(std::move(s)) {}
  kafka::Watermarks QueryWatermarks(const std::string&, int32_t,
                                    std::chrono::milliseconds) const override {
    return {};
  }
  kafka::GroupConsumerResult NewGroupConsumer(const kafka::GroupConfig&) override {
    // Gives the script away, so a client can make one member only. From here the consumer under
    // test owns it.
    return {std::move(script_), {}};
  }
  void Close() override {}

 private:
  std::unique_ptr<Script> script_;
};

class ScriptConnector final : public kafka::Connector {
 public:
  explicit ScriptConnector(std::unique_ptr<Script> s) : script_(std::move(s)) {}
  kafka::ClientResult Connect(const kafka::ClientConfig&) override {
    return {std::make_unique<ScriptClient>(std::move(script_)), {}};
  }

 private:
  std::unique_ptr<Script> script_;
};

// The batches handed over, as "p:first-last"; a batch may be held until Release, and fail.
class Batches {
 public:
  BatchHandler handler() {
    return [this](std::span<const events::Message> b) -> Error {
      std::unique_lock lock(mu_);
      const std::string name = std::to_string(b.front().Partition) + ":" +
                               std::to_string(b.front().Offset) + "-" +
                               std::to_string(b.back().Offset);
      for (const auto& m : b) {
        EXPECT_EQ(m.Partition, b.front().Partition);
        EXPECT_EQ(m.Value, "v" + std::to_string(m.Offset));
      }
      // Recorded before the wait below, so WaitCount returns while a held batch is still in hand.
      // A batch that then fails stays in the list, and its second reading adds another entry.
      seen_.push_back(name);
      cv_.notify_all();
      // The wait releases mu_, so the test can call Seen and Release meanwhile.
      cv_.wait(lock, [&] { return !hold_; });
      if (failNext_) {
        failNext_ = false;
        // This text is what the fixture's GroupStore::fenced recognises; the two must stay the
        // same.
        return base::Text("fenced");
      }
      return {};
    };
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void FenceNext() {
    std::lock_guard lock(mu_);
    failNext_ = true;
  }
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  bool hold_ = false;
  bool failNext_ = false;
};

// Must outlive the consumer that Start returns, whose handler and store functions point into it.
// Each test therefore declares it first.
struct Fixture {
  Fixture() {
    auto s = std::make_unique<Script>();
    // Ownership passes through connector and client to the consumer, so this pointer is valid only
    // while that consumer lives.
    script = s.get();
    connector = std::make_unique<ScriptConnector>(std::move(s));
  }
  std::unique_ptr<GroupConsumer> Start(std::map<int32_t, int64_t> stored) {
    GroupStore st;
    // Captures the map by value because the consumer calls this after Start has returned. A
    // partition missing from the map has no kept position.
    st.read = [stored](int32_t p) {
      auto it = stored.find(p);
      return it == stored.end() ? KeptPosition{} : KeptPosition{true, it->second, {}};
    };
    st.forget = [this](int32_t p) { forgotten.push_back(p); };
    st.fenced = [](const Error& e) { return e.text() == "fenced"; };
    GroupConsumerResult r =
        NewGroupConsumer(kTopic, kafka::GroupConfig{.group = "g"}, std::move(st), *connector, tree);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_FALSE(r.consumer->HandleBatches(batches.handler()));
    return std::move(r.consumer);
  }

  // The broker address is never dialled, as ScriptConnector ignores its configuration.
  const config::KafkaSetup tree{.readParam = [](std::string_view name) {
    return config::ConfigValue{name == "kafkauri" ? "k:9092" : "no", {}};
  }};
  Script* script = nullptr;
  std::unique_ptr<ScriptConnector> connector;
  Batches batches;
  std::vector<int32_t> forgotten;
};

TEST(GroupConsumer, HandsOverEachPartitionInOrderFromItsStoredPosition) {
  Fixture f;
  f.script->Push(Script::Grant{{0, 1}});
  // Queued before Start so that a run is complete when it is gathered; a queue running short would
  // end the batch early. The change of partition separates 5-6 from 7.
  f.script->PushRecords(0, 5, 6);
  f.script->PushRecords(1, 0, 1);
  f.script->PushRecords(0, 7, 7);
  std::unique_ptr<GroupConsumer> c = f.Start({{0, 5}});
  ASSERT_TRUE(f.batches.WaitCount(3));
  EXPECT_THAT(f.batches.Seen(), ElementsAre("0:5-6", "1:0-1", "0:7-7"));
  // Partition 0 from the stored position, 1 (none stored) from the group's offset; both
  // positions forgotten by the writer first.
  EXPECT_THAT(f.script->starts, ElementsAre(5, kafka::kOffsetStored));
  EXPECT_THAT(f.forgotten, ElementsAre(0, 1));
  EXPECT_THAT(c->Assigned(), ElementsAre(0, 1));
  ASSERT_FALSE(c->Close());
  const std::vector<std::string> j = f.script->Journal();
  // A commit names the next offset to read: 8 after record 7, and 2 after record 1 of partition 1.
  // Looked for after Close, because commits during consumption are spaced out in time.
  EXPECT_NE(std::find(j.begin(), j.end(), "commit 0@8"), j.end());
  EXPECT_NE(std::find(j.begin(), j.end(), "commit 1@2"), j.end());
  EXPECT_EQ(j.back(), "close");
}

TEST(GroupConsumer, ARevokedPartitionsBatchInHandIsFinishedAndCommittedFirst) {
  Fixture f;
  f.script->Push(Script::Grant{{0, 1}});
  f.script->PushRecords(0, 0, 2);
  // Set before Start, otherwise the first batch could finish before the test holds it.
  f.batches.Hold();
  std::unique_ptr<GroupConsumer> c = f.Start({});
  ASSERT_TRUE(f.batches.WaitCount(1));
  // The handler waits: the member pauses its partitions and keeps polling.
  ASSERT_TRUE(f.script->WaitFor("pause 0,1"));
  f.script->PushRecords(1, 0, 0);  // held back by the pause
  f.script->Push(Script::Revoke{{0}});
  // The revocation reaches the member while the batch is in hand; that it waits for the batch
  // shows in the order below: the batch's commit, which comes only after the release, is
  // journaled before the revocation returns.
  ASSERT_TRUE(f.script->WaitFor("revoking 0"));
  EXPECT_FALSE(f.script->WaitFor("revoked 0", 0ms));
  f.batches.Release();
  ASSERT_TRUE(f.script->WaitFor("revoked 0"));
  ASSERT_TRUE(f.batches.WaitCount(2));
  EXPECT_THAT(f.batches.Seen(), ElementsAre("0:0-2", "1:0-0"));
  ASSERT_FALSE(c->Close());
  std::vector<std::string> j = f.script->Journal();
  const auto commit = std::find(j.begin(), j.end(), "commit 0@3");
  const auto revoked = std::find(j.begin(), j.end(), "revoked 0");
  // Also proves that the commit exists: a missing one would be j.end(), which is not before the
  // revocation found.
  EXPECT_LT(commit, revoked);
  // Only the partition still assigned is resumed.
  EXPECT_NE(std::find(j.begin(), j.end(), "resume 1"), j.end());
  EXPECT_THAT(c->Assigned(), ElementsAre(1));
}

TEST(GroupConsumer, AFencedBatchIsReadAgainAndNotCommitted) {
  Fixture f;
  f.script->Push(Script::Grant{{0}});
  f.script->PushRecords(0, 3, 4);
  f.batches.FenceNext();
  std::unique_ptr<GroupConsumer> c = f.Start({{0, 3}});
  ASSERT_TRUE(f.script->WaitFor("seek 0@3"));
  // Pushed only once the seek is journaled, so that these records stand for what the member
  // fetches after it.
  f.script->PushRecords(0, 3, 4);
  ASSERT_TRUE(f.batches.WaitCount(2));
  EXPECT_THAT(f.batches.Seen(), ElementsAre("0:3-4", "0:3-4"));
  ASSERT_FALSE(c->Close());
  // Nothing past the stored position is committed before the batch is stored again.
  const std::vector<std::string> j = f.script->Journal();
  const auto seek = std::find(j.begin(), j.end(), "seek 0@3");
  const auto done = std::find(j.begin(), j.end(), "commit 0@5");
  EXPECT_LT(seek, done);
  // Needed besides the comparison above, which a missing commit would pass, since j.end() lies
  // after the seek.
  EXPECT_NE(done, j.end());
  for (const std::string& e : j) {
    if (e.starts_with("commit")) {
      // 3 is the stored position itself and 5 follows the last record, 4. A commit at 4 would mean
      // that part of the batch was counted as handled.
      EXPECT_TRUE(e == "commit 0@3" || e == "commit 0@5") << e;
    }
  }
}

TEST(GroupConsumer, AStreamThatEndsUnaskedIsReported) {
  Fixture f;
  std::promise<void> ended;
  f.script->Push(Script::End{});
  // The functions stay empty because this script assigns no partition.
  GroupStore st;
  GroupConsumerResult r =
      NewGroupConsumer(kTopic, kafka::GroupConfig{.group = "g"}, st, *f.connector, f.tree);
  ASSERT_FALSE(r.err);
  // Set before HandleBatches, as the consumption thread may meet the end at once. Fixture::Start
  // leaves no room for this, so the consumer is built here.
  r.consumer->OnUnexpectedEnd([&] { ended.set_value(); });
  ASSERT_FALSE(r.consumer->HandleBatches(f.batches.handler()));
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(r.consumer->Close());
}

}  // namespace
}  // namespace stelvar::consumer

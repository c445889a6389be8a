#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "src/kafka/client.h"
#include "src/kafka/group_consumer.h"
#include "src/kafka/testing/broker.h"

namespace stelvar::kafka {
namespace {

using namespace std::chrono_literals;
using testing::Env;

// A group member as the service runs one: it remembers what it consumed, starts every assigned
// partition at the group's committed offset, and commits its position of a partition when the
// partition is taken away, so that the next owner goes on from there.
struct Member : GroupListener {
  std::unique_ptr<GroupConsumer> consumer;
  std::set<TopicPartition> assigned;
  std::vector<TopicPartition> revoked;
  bool lostAny = false;
  std::map<TopicPartition, int64_t> next;  // consumed up to here
  std::vector<Record> records;

  std::vector<int64_t> OnAssigned(std::span<const TopicPartition> added) override {
    assigned.insert(added.begin(), added.end());
    return std::vector<int64_t>(added.size(), kOffsetStored);
  }
  void OnRevoked(std::span<const TopicPartition> gone, bool lost) override {
    lostAny = lostAny || lost;
    for (const auto& tp : gone) {
      revoked.push_back(tp);
      assigned.erase(tp);
      auto it = next.find(tp);
      if (!lost && it != next.end()) {
        Error err = consumer->Commit(tp, it->second, "handover");
        EXPECT_TRUE(err.ok()) << err.text();
      }
    }
  }
  // The offset last read of the partition; -1 before the first.
  int64_t last(int32_t partition) const {
    std::vector<int64_t> o = offsetsOf(partition);
    return o.empty() ? -1 : o.back();
  }
  std::vector<int64_t> offsetsOf(int32_t partition) const {
    std::vector<int64_t> out;
    for (const auto& r : records) {
      if (r.partition == partition) out.push_back(r.offset);
    }
    return out;
  }
};

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = Env("STELVAR_TEST_KAFKA_PLAIN");
    ASSERT_FALSE(plain_.empty())
        << "STELVAR_TEST_KAFKA_PLAIN is not set: start the broker with scripts/services/kafka "
           "(scripts/test does)";
    admin_ = std::make_unique<testing::Admin>(plain_);
    ClientConfig cfg{.clientId = "VESKtestConsumer", .brokers = {plain_}, .tls = nullptr};
    auto r = RdKafkaClient::Connect(cfg);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    client_ = std::move(r.client);
    topic_ = testing::UniqueTopic("grp");
    group_ = topic_ + "-group";
  }
  void TearDown() override {
    for (Member* m : {&a_, &b_}) {
      if (m->consumer) (void)m->consumer->Close();
    }
    if (client_) client_->Close();
    if (admin_ && !topic_.empty()) (void)admin_->DeleteTopic(topic_);
  }

  void join(Member& m) {
    // A short session and metadata refresh keep the rebalances and the discovery of new
    // partitions within seconds; 10 s, so that a member whose heartbeats a busy machine holds up
    // does not lose its session.
    GroupConfig cfg{.group = group_, .sessionTimeout = 10s, .metadataRefresh = 2s};
    auto r = client_->NewGroupConsumer(cfg);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    m.consumer = std::move(r.consumer);
    ASSERT_TRUE(m.consumer->Subscribe(topic_, m).ok());
  }

  // Polls the open members in turn until `done` holds; false after the deadline.
  bool pump(const std::function<bool()>& done, std::chrono::seconds deadline = 30s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      for (Member* m : {&a_, &b_}) {
        if (!m->consumer) continue;
        PollResult r = m->consumer->Poll(50ms);
        EXPECT_NE(r.kind, PollResult::Kind::kError) << r.err.text();
        if (r.kind != PollResult::Kind::kRecord) continue;
        m->next[{r.record.topic, r.record.partition}] = r.record.offset + 1;
        m->records.push_back(std::move(r.record));
      }
    }
    return true;
  }

  GroupMembersResult group() {
    GroupMembersResult r = client_->GroupMembers(group_, 10s);
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    return r;
  }
  int members() { return group().members; }
  // Pumps until the group reports `n` members and no rebalance in progress.
  bool waitMembers(int n) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      GroupMembersResult g = group();
      if (g.members == n && g.state == (n == 0 ? "Empty" : "Stable")) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      (void)pump([] { return false; }, 1s);
    }
  }

  void produce(int32_t partition, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(admin_->Produce(topic_, partition, "k", std::to_string(i)).second.ok());
    }
  }
  size_t total() const { return a_.records.size() + b_.records.size(); }

  std::string plain_;
  std::unique_ptr<testing::Admin> admin_;
  std::unique_ptr<RdKafkaClient> client_;
  std::string topic_;
  std::string group_;
  Member a_;
  Member b_;
};

std::vector<int64_t> iota(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t o = from; o < to; ++o) out.push_back(o);
  return out;
}

TEST_F(GroupTest, MembersShareThePartitionsCooperativelyAndReadEveryRecordOnce) {
  ASSERT_TRUE(admin_->CreateTopic(topic_, 3).ok());
  for (int32_t p = 0; p < 3; ++p) produce(p, 3);
  EXPECT_EQ(members(), 0);  // a group nobody joined yet

  // Alone, the first member gets every partition and reads each from its oldest record.
  join(a_);
  ASSERT_TRUE(pump([&] { return a_.records.size() == 9; }));
  EXPECT_EQ(members(), 1);
  for (int32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(a_.offsetsOf(p), iota(0, 3)) << "partition " << p;
    EXPECT_GE(a_.consumer->HighWatermark({topic_, p}), 3);
  }
  // Commits carry their metadata.
  for (int32_t p = 0; p < 3; ++p) {
    ASSERT_TRUE(a_.consumer->Commit({topic_, p}, 3, "m" + std::to_string(p)).ok());
    testing::Committed c = admin_->ReadCommitted(group_, topic_, p);
    ASSERT_TRUE(c.err.ok()) << c.err.text();
    EXPECT_EQ(c.offset, 3);
    EXPECT_EQ(c.metadata, "m" + std::to_string(p));
  }

  // A second member joins: only what moves to it is revoked from the first, and between them
  // the new records are read exactly once.
  a_.records.clear();
  for (int32_t p = 0; p < 3; ++p) produce(p, 3);
  join(b_);
  ASSERT_TRUE(pump([&] {
    return total() == 9 && !b_.assigned.empty() && a_.assigned.size() + b_.assigned.size() == 3;
  })) << "a has "
      << a_.assigned.size() << ", b " << b_.assigned.size();
  EXPECT_FALSE(a_.lostAny);
  EXPECT_EQ(std::set<TopicPartition>(a_.revoked.begin(), a_.revoked.end()), b_.assigned);
  EXPECT_FALSE(a_.assigned.empty());
  for (int32_t p = 0; p < 3; ++p) {
    std::vector<int64_t> seen = a_.offsetsOf(p);
    for (int64_t o : b_.offsetsOf(p)) seen.push_back(o);
    EXPECT_EQ(seen, iota(3, 6)) << "partition " << p;
  }
  EXPECT_TRUE(waitMembers(2));

  // Pause holds back a partition's records, fetched or not; Resume delivers them in order.
  const TopicPartition held = *a_.assigned.begin();
  const int64_t first = a_.next.count(held) ? a_.next[held] : 3;
  produce(held.partition, 50);
  ASSERT_TRUE(pump([&] { return a_.last(held.partition) >= first; }));
  const int64_t readBeforePause = a_.last(held.partition);
  // Let librdkafka fetch the rest (it fetches without being polled): its cached high watermark
  // comes with the fetched records, so once it is at the end the records wait in the queue.
  for (int i = 0; i < 50 && a_.consumer->HighWatermark(held) < first + 50; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(a_.consumer->HighWatermark(held), first + 50);
  ASSERT_TRUE(a_.consumer->Pause({&held, 1}).ok());
  const size_t before = a_.records.size();
  (void)pump([] { return false; }, 3s);
  EXPECT_EQ(a_.last(held.partition), readBeforePause);
  EXPECT_EQ(a_.records.size(), before);
  if (auto* rd = dynamic_cast<RdKafkaGroupConsumer*>(a_.consumer.get())) {
    // Whether librdkafka handed out records fetched before the pause (the wrapper dropped them).
    RecordProperty("dropped_while_paused", static_cast<int>(rd->droppedWhilePaused()));
  }
  ASSERT_TRUE(a_.consumer->Resume({&held, 1}).ok());
  ASSERT_TRUE(pump([&] { return a_.last(held.partition) == first + 49; }));
  std::vector<int64_t> heldOffsets = a_.offsetsOf(held.partition);
  EXPECT_EQ(heldOffsets, iota(heldOffsets.front(), first + 50));

  // Seek goes back and reads again.
  ASSERT_TRUE(a_.consumer->Seek(held, first).ok());
  a_.records.clear();
  ASSERT_TRUE(pump([&] { return a_.offsetsOf(held.partition).size() == 50; }));
  EXPECT_EQ(a_.offsetsOf(held.partition), iota(first, first + 50));

  // A partition added to the topic is found at the next metadata refresh and assigned.
  Error addErr = admin_->AddPartitions(topic_, 4);
  ASSERT_TRUE(addErr.ok()) << addErr.text();
  produce(3, 1);
  const TopicPartition added{topic_, 3};
  ASSERT_TRUE(pump([&] {
    return (a_.assigned.contains(added) || b_.assigned.contains(added)) &&
           a_.offsetsOf(3).size() + b_.offsetsOf(3).size() == 1;
  }));

  // Leaving: the second member's partitions go back to the first; after both closed the group
  // is empty and Poll reports the end.
  // The new partition started another rebalance: let it finish, so that the second member's
  // commits on leaving belong to the group's current generation.
  EXPECT_TRUE(waitMembers(2));
  ASSERT_TRUE(b_.consumer->Close().ok());
  EXPECT_TRUE(b_.assigned.empty());
  EXPECT_EQ(b_.consumer->Poll(10ms).kind, PollResult::Kind::kClosed);
  ASSERT_TRUE(pump([&] { return a_.assigned.size() == 4; }));
  EXPECT_TRUE(waitMembers(1));
  ASSERT_TRUE(a_.consumer->Close().ok());
  EXPECT_TRUE(a_.assigned.empty());
  EXPECT_EQ(a_.consumer->Poll(10ms).kind, PollResult::Kind::kClosed);
  EXPECT_FALSE(a_.consumer->Commit(added, 1, "").ok());
  EXPECT_TRUE(waitMembers(0));
}

// The default mode's member: partition 0 assigned by hand, offsets committed with their metadata
// on the same handle, and the group never joined.
TEST_F(GroupTest, AMemberAssignedByHandConsumesFromItsOffsetCommitsAndNeverJoins) {
  ASSERT_TRUE(admin_->CreateTopic(topic_, 1).ok());
  produce(0, 5);
  GroupConfig cfg{.group = group_, .reportOutOfRange = true};
  auto made = client_->NewGroupConsumer(cfg);
  ASSERT_TRUE(made.err.ok()) << made.err.text();
  std::unique_ptr<GroupConsumer> member = std::move(made.consumer);
  const TopicPartition tp{topic_, 0};

  CommittedOffset none = member->Committed(tp);
  ASSERT_TRUE(none.err.ok()) << none.err.text();
  EXPECT_EQ(none.next, kOffsetNewest);
  EXPECT_EQ(none.metadata, "");

  // Reads until a record or an error arrives.
  auto next = [&member] {
    const auto end = std::chrono::steady_clock::now() + 30s;
    PollResult r;
    while (r.kind == PollResult::Kind::kNone && std::chrono::steady_clock::now() < end) {
      r = member->Poll(100ms);
    }
    return r;
  };
  ASSERT_TRUE(member->Assign(tp, 2).ok());
  std::vector<int64_t> got;
  for (int i = 0; i < 3; ++i) {
    PollResult r = next();
    ASSERT_EQ(r.kind, PollResult::Kind::kRecord) << r.err.text();
    got.push_back(r.record.offset);
  }
  EXPECT_EQ(got, iota(2, 5));
  ASSERT_TRUE(member->Commit(tp, 5, "Next Offset to consume").ok());
  CommittedOffset five = member->Committed(tp);
  ASSERT_TRUE(five.err.ok()) << five.err.text();
  EXPECT_EQ(five.next, 5);
  EXPECT_EQ(five.metadata, "Next Offset to consume");
  EXPECT_EQ(members(), 0);

  // Beyond the end: reported, and fetching goes on only where the next Assign says.
  ASSERT_TRUE(member->Assign(tp, 40).ok());
  PollResult refused = next();
  ASSERT_EQ(refused.kind, PollResult::Kind::kError);
  EXPECT_EQ(base::PlatformNumber(refused.err, kLibrary), kErrAutoOffsetReset) << refused.err.text();
  ASSERT_TRUE(member->Assign(tp, 4).ok());
  PollResult again = next();
  ASSERT_EQ(again.kind, PollResult::Kind::kRecord) << again.err.text();
  EXPECT_EQ(again.record.offset, 4);
  EXPECT_TRUE(member->Close().ok());
}

TEST_F(GroupTest, WakeEndsAWaitingPoll) {
  ASSERT_TRUE(admin_->CreateTopic(topic_).ok());
  join(a_);
  std::jthread waker([&] {
    std::this_thread::sleep_for(300ms);
    a_.consumer->Wake();
  });
  const auto start = std::chrono::steady_clock::now();
  // Nothing to read: only the wake-up ends this wait early.
  for (;;) {
    PollResult r = a_.consumer->Poll(60s);
    ASSERT_NE(r.kind, PollResult::Kind::kError) << r.err.text();
    if (r.kind == PollResult::Kind::kNone) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace stelvar::kafka

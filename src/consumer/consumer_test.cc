#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "src/base/mutex.h"
#include "src/base/testing/scoped_env.h"
#include "src/config/kafka_setup.h"
#include "src/consumer/group.h"
#include "src/consumer/testing/recording_handler.h"
#include "src/consumer/undeliverable.h"
#include "src/kafka/testing/fake_cluster.h"
#include "src/log/testing/log_capture.h"

namespace stelvar::consumer {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using kafka::testing::Journal;
using testing::RecordingHandler;

TEST(NewConsumer, InvalidDetailsStopBeforeAnyClient) {
  log::testing::LogCapture log;
  const config::KafkaSetup tree{.readParam = [](std::string_view) {
    return config::ConfigValue{"", base::Text("unreachable")};
  }};
  ScopedEnv uri("KAFKA_URI", "127.0.0.1:1");
  ScopedEnv mode("KAFKA_SECURE_MODE", "");
  GroupConsumerResult r = NewPartitionConsumer("t", "stelvar", {}, tree);
  EXPECT_EQ(r.err.text(), "ErrInvalidInput: Invalid Kafka details, unreachable");
  EXPECT_EQ(log.Count("Error while getting configured Kafka details, ErrInvalidInput"), 1)
      << log.All();
}

TEST(Handle, WithoutHandler) {
  GroupConsumer c("t", {}, {}, /*byHand=*/true);
  EXPECT_EQ(c.Handle(nullptr).text(), "Empty Message Handler");
}

TEST(LowerOffset, StepsDownToWhereThePartitionAccepts) {
  struct Case {
    int64_t o, low, high, want;
  } cases[] = {
      {42, 0, 100, 42},    // inside
      {100, 0, 100, 100},  // at the end: the next record
      {150, 0, 3, 3},      // beyond the end (topic made anew)
      {5, 0, 0, 0},        // beyond the end of an empty partition
      {3, 8, 10, 8},       // below the oldest kept: up to the oldest kept, nothing skipped
      {0, 8, 10, 8},       // the same from 0
      {8, 8, 10, 8},       // the oldest kept itself
      {-1, 8, 10, -1},     // the newest is always accepted
      {-2, 8, 10, -2},     // and so is the oldest
      {-7, 8, 10, -1},     // below -2: taken as the newest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.o << " in [" << c.low << "," << c.high << "]");
    EXPECT_EQ(internal::clampOffset(c.o, c.low, c.high), c.want);
  }
}

// ---- The consumer over the fake cluster --------------------------------------------------------

// The tree names two brokers without TLS, so NewConsumer goes straight to the connector.
config::ConfigValue fakeTree(std::string_view name) {
  if (name == "kafkauri") return {"a:1,b:2", {}};
  return {"no", {}};
}

// The consumer of partition 0 of topic "t" on `cluster` in the group "stelvar", starting at the
// position `kept` gives (none: the group's); no pause between client attempts.
GroupConsumerResult build(kafka::testing::FakeCluster& cluster,
                          std::function<KeptPosition()> kept = nullptr) {
  GroupStore store;
  if (kept) store.read = [kept](int32_t) { return kept(); };
  return NewPartitionConsumer("t", "stelvar", std::move(store), cluster,
                              {.readParam = fakeTree, .pause = 0ms});
}

// The last offset committed for the group, with its metadata (after Close: the last commit).
std::optional<Journal::Mark> lastMark(const kafka::testing::FakeCluster& cluster) {
  const Journal j = cluster.journal();
  if (j.marks.empty()) return std::nullopt;
  return j.marks.back();
}
Journal::Mark markOf(int64_t next) { return {next, std::string(kMarkMetadata)}; }

void push(kafka::testing::FakeCluster& cluster, const std::vector<int64_t>& offsets) {
  for (int64_t o : offsets) cluster.PushRecord("t", o, "v" + std::to_string(o));
}

TEST(NewConsumer, ConnectsInUpToThreeAttemptsThenReadsWhereToStart) {
  const Error refused = base::Platform("kafka", -195, "connection refused");
  const Error noMember = base::Platform("kafka", -186, "no group client");
  const Error noOffsets = base::Platform("kafka", 16, "not coordinator");
  struct Case {
    const char* name;
    kafka::testing::Setup setup;
    size_t attempts;
    Error want;
    const char* logged;  // the failure's log line, or null
  } cases[] = {
      {"the first attempt connects", {}, 1, {}, nullptr},
      {"the third attempt connects", {.connectErrors = {refused, refused}}, 3, {}, nullptr},
      {"three refusals",
       {.connectErrors = {refused, refused, refused}},
       3,
       refused,
       "Error while initializing new Kafka client, connection refused\\n"},
      {"the group client can't be made",
       {.memberError = noMember},
       1,
       noMember,
       "Error while initializing offset manager , no group client\\n"},
      {"the committed offset can't be read",
       {.committedError = noOffsets},
       1,
       noOffsets,
       "Error while initializing partition offset manager for topic t, not coordinator\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    kafka::testing::FakeCluster cluster(c.setup);
    GroupConsumerResult r = build(cluster);
    EXPECT_EQ(r.err.get(), c.want.get()) << r.err.text();
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1) << log.All();
    }
    const Journal j = cluster.journal();
    ASSERT_EQ(j.connects.size(), c.attempts);
    for (const kafka::ClientConfig& cc : j.connects) {
      EXPECT_EQ(cc.clientId, "VESKtConsumer");
      EXPECT_EQ(cc.brokers, (std::vector<std::string>{"a:1", "b:2"}));
      EXPECT_EQ(cc.tls, nullptr);
      EXPECT_EQ(cc.metadataWait, 10s);
    }
  }
}

TEST(Handle, OpensThePartitionWhereTheLoweringRuleSays) {
  struct Case {
    const char* name;
    int64_t committed;
    int64_t low, high;
    int64_t start;  // the offset the partition is assigned at
  } cases[] = {
      {"nothing committed: the newest", -1, 0, 5, 5},
      {"inside", 42, 0, 100, 42},
      {"at the end: the next record", 100, 0, 100, 100},
      {"beyond the end (topic made anew)", 150, 0, 3, 3},
      {"beyond the end of an empty partition", 5, 0, 0, 0},
      {"below the oldest kept: the oldest kept", 3, 8, 10, 8},
      {"the oldest", -2, 8, 10, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    kafka::testing::FakeCluster cluster({.watermarks = {c.low, c.high, {}},
                                         .committed = c.committed,
                                         .committedMetadata = "Next Offset to consume"});
    GroupConsumerResult r = build(cluster);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.consumer->StartOffset(), c.committed);
    EXPECT_EQ(log.Count("Next offset to consume Next Offset to consume: " +
                        std::to_string(c.committed) + "\\n"),
              1)
        << log.All();
    RecordingHandler h("t");
    ASSERT_TRUE(r.consumer->Handle(h.handler()).ok());
    EXPECT_EQ(cluster.journal().starts, std::vector<int64_t>{c.start});
    EXPECT_EQ(
        log.Count("Consuming topic t partition 0 from offset " + std::to_string(c.start) + "\\n"),
        1)
        << log.All();
    const bool lost = c.committed >= 0 && c.committed < c.low;
    EXPECT_EQ(log.Count("5 offsets of topic t were deleted before they were read (3 to 7); going "
                        "on from the oldest record kept, 8\\n"),
              lost ? 1 : 0)
        << log.All();
    EXPECT_TRUE(r.consumer->Close().ok());
    // Nothing handled, nothing committed.
    EXPECT_EQ(lastMark(cluster), std::nullopt);
  }
}

TEST(NewConsumer, TheKeptPositionWinsOverTheGroupsAndItsAbsenceLeavesTheGroups) {
  const Error unreadable = base::Text("table gone");
  struct Case {
    const char* name;
    KeptPosition kept;
    int64_t start;  // the offset the partition is assigned at
    Error want;
  } cases[] = {
      {"kept", {true, 30, {}}, 30, {}},
      {"kept behind the group's (the group commit came after the rows)", {true, 12, {}}, 12, {}},
      {"none kept: the group's", {false, 0, {}}, 20, {}},
      {"kept below the oldest record: the oldest", {true, 2, {}}, 8, {}},
      {"unreadable", {false, 0, unreadable}, -1, unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    kafka::testing::FakeCluster cluster({.watermarks = {8, 100, {}}, .committed = 20});
    GroupConsumerResult r = build(cluster, [&] { return c.kept; });
    EXPECT_EQ(r.err.get(), c.want.get()) << r.err.text();
    if (c.want) {
      EXPECT_EQ(log.Count("Error while reading the stored position of topic t, table gone\\n"), 1)
          << log.All();
      continue;
    }
    RecordingHandler h("t");
    ASSERT_TRUE(r.consumer->Handle(h.handler()).ok());
    EXPECT_EQ(cluster.journal().starts, std::vector<int64_t>{c.start});
    EXPECT_TRUE(r.consumer->Close().ok());
  }
}

TEST(Handle, ReturnsTheErrorOfReadingWatermarksOrAssigningThePartition) {
  const Error timedOut = base::Platform("kafka", -185, "query watermarks timed out");
  const Error unknown = base::Platform("kafka", 3, "unknown topic");
  struct Case {
    const char* name;
    kafka::testing::Setup setup;
    Error want;
  } cases[] = {
      {"watermarks", {.watermarks = {0, 0, timedOut}}, timedOut},
      {"assigning the partition", {.assignError = unknown}, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kafka::testing::FakeCluster cluster(c.setup);
    GroupConsumerResult r = build(cluster);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    RecordingHandler h("t");
    EXPECT_EQ(r.consumer->Handle(h.handler()).get(), c.want.get());
    EXPECT_TRUE(cluster.journal().starts.empty());
  }
}

TEST(ConsumeLoop, ARecordTheHandlerRefusesIsNotCommittedAndIsReadAgain) {
  struct Case {
    const char* name;
    std::vector<int64_t> failOn;  // refused the first time each is handed over
    std::vector<int64_t> handed;
    std::vector<int64_t> starts;  // where the partition was read from
  } cases[] = {
      {"all handled", {}, {5, 6, 7}, {5}},
      {"the middle one refused", {6}, {5, 6, 6, 7}, {5, 6}},
      {"the last one refused", {7}, {5, 6, 7, 7}, {5, 7}},
      {"the first two refused", {5, 6}, {5, 5, 6, 6, 7}, {5, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    kafka::testing::FakeCluster cluster(
        {.watermarks = {5, 5, {}}, .committed = 5, .log = {{5, 5, 0}, {6, 6, 0}, {7, 7, 0}}});
    GroupConsumerResult r = build(cluster);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    RecordingHandler h("t", c.failOn);
    ASSERT_TRUE(r.consumer->Handle(h.handler()).ok());
    // The consumer polls for the next record while the handler works, so the fake is idle
    // before the last record's handler returns: wait for every hand-over.
    for (int i = 0; i < 2000 && h.Offsets().size() < c.handed.size(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(cluster.WaitIdle());
    EXPECT_TRUE(r.consumer->Close().ok());
    EXPECT_EQ(h.Offsets(), c.handed);
    EXPECT_EQ(cluster.journal().starts, c.starts);
    EXPECT_EQ(lastMark(cluster), markOf(8));
    EXPECT_EQ(log.Count("error in topic t handler\\n"), static_cast<int>(c.failOn.size()))
        << log.All();
  }
}

TEST(ConsumeLoop, AStoppedHandlersRecordIsNotCommittedAndNotLoggedAsAnError) {
  log::testing::LogCapture log;
  kafka::testing::FakeCluster cluster({.watermarks = {0, 5, {}}});
  GroupConsumerResult r = build(cluster);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  RecordingHandler seen("t");
  MessageHandler record = seen.handler();
  ASSERT_TRUE(r.consumer
                  ->Handle([&](const events::Message& m) {
                    (void)record(m);
                    return base::Of(events::kHandlerStopped);
                  })
                  .ok());
  push(cluster, {5});
  ASSERT_TRUE(seen.WaitFor(5));
  ASSERT_TRUE(cluster.WaitIdle());
  EXPECT_TRUE(r.consumer->Close().ok());
  EXPECT_TRUE(cluster.journal().marks.empty());
  EXPECT_EQ(log.Count("error in topic"), 0) << log.All();
}

// The offsets of each batch handed over, in order.
class BatchLog {
 public:
  std::vector<int64_t> Add(std::span<const events::Message> batch) {
    std::vector<int64_t> offsets;
    for (const events::Message& m : batch) offsets.push_back(m.Offset);
    base::MutexLock lock(mu_);
    batches_.push_back(offsets);
    return offsets;
  }
  // Waits until the last batch handed over ends at `offset`. (The drain's zero wait counts as a
  // waiting poll to the fake, so a test waits for the handler instead.)
  bool Handed(int64_t offset) {
    for (int i = 0; i < 2000; ++i) {
      {
        base::MutexLock lock(mu_);
        if (!batches_.empty() && batches_.back().back() == offset) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::vector<int64_t>> All() {
    base::MutexLock lock(mu_);
    return batches_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::vector<int64_t>> batches_ GUARDED_BY(mu_);
};

TEST(ConsumeLoop, BatchesHoldWhatIsFetchedUpToTheLimitAndEndBeforeAnError) {
  log::testing::LogCapture log;
  kafka::testing::FakeCluster cluster({.watermarks = {0, 5, {}}});
  GroupConsumerResult r = build(cluster);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  // Fetched before consumption starts: 7 records, an error, one more record.
  push(cluster, {5, 6, 7, 8, 9, 10, 11});
  cluster.PushError(-185, -1001);
  push(cluster, {12});

  BatchLog batches;
  ASSERT_TRUE(r.consumer
                  ->HandleBatches(
                      [&](std::span<const events::Message> batch) -> Error {
                        (void)batches.Add(batch);
                        return {};
                      },
                      BatchLimits{.records = 3, .first = 2})
                  .ok());
  ASSERT_TRUE(batches.Handed(12));
  // A record arriving alone is a batch of one.
  push(cluster, {13});
  ASSERT_TRUE(batches.Handed(13));
  ASSERT_TRUE(cluster.WaitIdle());
  // Two at first, doubled after a full batch up to the limit; the error ends the batch before
  // it and is logged once.
  EXPECT_EQ(batches.All(),
            (std::vector<std::vector<int64_t>>{{5, 6}, {7, 8, 9}, {10, 11}, {12}, {13}}));
  EXPECT_EQ(cluster.journal().starts, (std::vector<int64_t>{5}));
  EXPECT_EQ(log.Count("fake consumption error -185"), 1) << log.All();
  EXPECT_TRUE(r.consumer->Close().ok());
  EXPECT_EQ(lastMark(cluster), markOf(14));
}

// The client fetches only a little ahead, so a batch in a backlog often ends when its queue runs
// short: the next may still hold twice what that one took, not only `first` again.
TEST(ConsumeLoop, TheNextBatchMayHoldTwiceWhatTheLastOneTook) {
  kafka::testing::FakeCluster cluster({.watermarks = {0, 5, {}}});
  GroupConsumerResult r = build(cluster);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  push(cluster, {5, 6, 7, 8, 9, 10});

  BatchLog batches;
  // The handler holds the batch that ends at `hold` until the test has pushed what comes next,
  // so that the next batch finds all of it fetched.
  std::atomic<int64_t> hold{10};
  ASSERT_TRUE(r.consumer
                  ->HandleBatches(
                      [&](std::span<const events::Message> batch) -> Error {
                        const int64_t last = batches.Add(batch).back();
                        for (int i = 0; i < 2000 && hold.load() == last; ++i) {
                          std::this_thread::sleep_for(5ms);
                        }
                        return {};
                      },
                      BatchLimits{.records = 8, .first = 2})
                  .ok());
  ASSERT_TRUE(batches.Handed(10));
  push(cluster, {11, 12, 13});
  hold = 13;
  ASSERT_TRUE(batches.Handed(13));
  push(cluster, {14, 15, 16, 17, 18, 19, 20, 21});
  hold = -1;
  ASSERT_TRUE(batches.Handed(21));
  // 2, then 4 after a full batch; 8 after a full one, which finds 3 fetched; then 6.
  EXPECT_EQ(batches.All(),
            (std::vector<std::vector<int64_t>>{
                {5, 6}, {7, 8, 9, 10}, {11, 12, 13}, {14, 15, 16, 17, 18, 19}, {20, 21}}));
  EXPECT_TRUE(r.consumer->Close().ok());
}

// While the handler works on a batch, the next one is gathered and given to the preparer, and
// the handler then gets those very records. A batch gathered behind a refused one is dropped (the
// preparer is told) and read again with it, so no record is skipped or handled twice.
TEST(ConsumeLoop, TheNextBatchIsPreparedWhileTheHandlerWorksAndDroppedWhenTheOneBeforeFails) {
  struct Case {
    const char* name;
    int64_t refuse;  // the first batch starting here is refused
    std::vector<std::vector<int64_t>> handed, prepared;
    std::vector<bool> asPrepared;  // per batch handed: the records prepared
    std::vector<int64_t> starts;
  } cases[] = {
      {"all handled", -1, {{5, 6}, {7, 8}, {9}}, {{7, 8}, {9}}, {false, true, true}, {5}},
      {"the first refused",
       5,
       {{5, 6}, {5, 6}, {7, 8}, {9}},
       {{7, 8}, {}, {7, 8}, {9}},
       {false, false, true, true},
       {5, 5}},
      {"the second refused",
       7,
       {{5, 6}, {7, 8}, {7, 8}, {9}},
       {{7, 8}, {9}, {}, {9}},
       {false, true, false, true},
       {5, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    // A log, which a seek reads again.
    kafka::testing::FakeCluster cluster(
        {.watermarks = {5, 5, {}},
         .committed = 5,
         .log = {{5, 5, 0}, {6, 6, 0}, {7, 7, 0}, {8, 8, 0}, {9, 9, 0}}});
    GroupConsumerResult r = build(cluster);
    ASSERT_TRUE(r.err.ok()) << r.err.text();

    base::Mutex mu;
    base::CondVar changed(mu);
    std::vector<std::vector<int64_t>> prepared;
    std::vector<const events::Message*> preparedAt;
    std::vector<bool> asPrepared;
    bool refused = false;
    BatchLog batches;
    auto offsets = [](std::span<const events::Message> b) {
      std::vector<int64_t> o;
      for (const events::Message& m : b) o.push_back(m.Offset);
      return o;
    };
    BatchHandler handler = [&](std::span<const events::Message> batch) -> Error {
      const std::vector<int64_t> mine = batches.Add(batch);
      base::MutexLock lock(mu);
      // The preparer may have been given the next batch already: look back to the last drop.
      bool seen = false;
      for (size_t i = prepared.size(); i-- > 0 && !prepared[i].empty();) {
        if (prepared[i] == mine) {
          seen = preparedAt[i] == batch.data();
          break;
        }
      }
      asPrepared.push_back(seen);
      // Every batch but the last is held until the next one is prepared.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (mine.back() != 9 &&
             (prepared.empty() || prepared.back().empty() || prepared.back()[0] <= mine.back())) {
        if (!changed.WaitUntil(deadline)) break;
      }
      if (mine.front() == c.refuse && !refused) {
        refused = true;
        return base::Text("refused");
      }
      return {};
    };
    BatchPreparer preparer = [&](std::span<const events::Message> batch) {
      base::MutexLock lock(mu);
      prepared.push_back(offsets(batch));
      preparedAt.push_back(batch.data());
      changed.SignalAll();
    };
    ASSERT_TRUE(
        r.consumer->HandleBatches(handler, BatchLimits{.records = 2, .first = 2}, preparer).ok());
    ASSERT_TRUE(batches.Handed(9));
    ASSERT_TRUE(cluster.WaitIdle());
    EXPECT_TRUE(r.consumer->Close().ok());
    EXPECT_EQ(batches.All(), c.handed);
    base::MutexLock lock(mu);
    EXPECT_EQ(prepared, c.prepared);
    EXPECT_EQ(asPrepared, c.asPrepared);
    EXPECT_EQ(cluster.journal().starts, c.starts);
    EXPECT_EQ(lastMark(cluster), markOf(10));
  }
}

// Records of more than 2 MiB are not gathered ahead: they wait undecoded until their batch is
// handed over, so that two of them are not held decoded at once.
TEST(ConsumeLoop, ALargeRecordIsNotPreparedAhead) {
  kafka::testing::FakeCluster cluster({.watermarks = {0, 5, {}}});
  GroupConsumerResult r = build(cluster);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  cluster.PushRecord("t", 5, "v5");
  cluster.PushRecord("t", 6, std::string(3 << 20, 'x'));
  cluster.PushRecord("t", 7, "v7");

  BatchLog batches;
  base::Mutex mu;
  std::vector<std::vector<int64_t>> prepared;
  ASSERT_TRUE(r.consumer
                  ->HandleBatches(
                      [&](std::span<const events::Message> batch) -> Error {
                        (void)batches.Add(batch);
                        std::this_thread::sleep_for(20ms);  // time to gather ahead
                        return {};
                      },
                      BatchLimits{.records = 2, .first = 1},
                      [&](std::span<const events::Message> batch) {
                        std::vector<int64_t> o;
                        for (const events::Message& m : batch) o.push_back(m.Offset);
                        base::MutexLock lock(mu);
                        prepared.push_back(o);
                      })
                  .ok());
  ASSERT_TRUE(batches.Handed(7));
  EXPECT_TRUE(r.consumer->Close().ok());
  EXPECT_EQ(batches.All(), (std::vector<std::vector<int64_t>>{{5}, {6, 7}}));
  base::MutexLock lock(mu);
  EXPECT_TRUE(prepared.empty()) << prepared.size();
}

TEST(ConsumeLoop, OffsetOutOfRangeRestartsThePartitionWhereTheLoweringRuleSays) {
  struct Case {
    const char* name;
    long long code;
    int64_t refused;  // the offset the error is about
    int64_t low, high;
    std::vector<int64_t> starts;  // Handle's, then the restart's
    int errorLines;               // "Partition consumer error in topic t, "
  } cases[] = {
      {"beyond the end of an empty partition (topic made anew)", -140, 5, 0, 0, {0, 0}, 1},
      {"beyond the end", -140, 9, 0, 3, {3, 3}, 1},
      {"inside the partition", -140, 4, 0, 9, {9, 4}, 1},
      {"below the oldest kept: the oldest kept", -140, 3, 8, 10, {10, 8}, 1},
      {"another error: logged, no restart", -195, 5, 0, 0, {0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    kafka::testing::FakeCluster cluster({
        .watermarks = {c.low, c.high, {}},
    });
    GroupConsumerResult r = build(cluster);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    RecordingHandler h("t");
    ASSERT_TRUE(r.consumer->Handle(h.handler()).ok());
    cluster.PushError(c.code, c.refused);
    push(cluster, {20});
    ASSERT_TRUE(h.WaitFor(20));
    ASSERT_TRUE(cluster.WaitIdle());
    EXPECT_EQ(cluster.journal().starts, c.starts);
    EXPECT_EQ(h.Offsets(), std::vector<int64_t>{20});
    EXPECT_EQ(log.Count("Partition consumer error in topic t, "), c.errorLines) << log.All();
    EXPECT_EQ(log.Count("Partition consumer error in topic t, fake consumption error " +
                        std::to_string(c.code) + "\\n"),
              1)
        << log.All();
    EXPECT_TRUE(r.consumer->Close().ok());
  }
}

// librdkafka reports a compressed batch it cannot deliver once, at the batch's first offset, and
// again at every fetch inside the batch. The fake's log behaves so.
TEST(ConsumeLoop, AnUndeliverableBatchIsHandedOverWholeOnceAndConsumptionGoesOnAfterIt) {
  using Entry = kafka::testing::Setup::Entry;
  constexpr long long kBadCompression = -198;
  constexpr long long kTooLarge = 10;
  struct Case {
    const char* name;
    std::vector<Entry> log;           // the partition from offset 5 on
    std::vector<std::string> handed;  // "first-last" for an undeliverable batch, else the offset
    int64_t next;                     // committed last: after the last record or batch
    int64_t resumedAt;                // where consumption went on after the last batch
  } cases[] = {
      {"several records reported at the first offset, a record after",
       {{5, 9, kBadCompression}, {10, 10, 0}},
       {"5-9", "10"},
       11,
       10},
      {"a batch of one at the partition's end", {{5, 5, kBadCompression}}, {"5-5"}, 6, 6},
      {"two batches back to back, failing differently",
       {{5, 7, kBadCompression}, {8, 12, kTooLarge}, {13, 13, 0}},
       {"5-7", "8-12", "13"},
       14,
       13},
      {"a gap after the batch (compaction)",
       {{5, 20, kBadCompression}, {30, 30, 0}},
       {"5-20", "30"},
       31,
       21},
      {"a batch of a thousand records",
       {{5, 1004, kBadCompression}, {1005, 1005, 0}},
       {"5-1004", "1005"},
       1006,
       1005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    const int64_t high = c.log.back().last + 1;
    kafka::testing::FakeCluster cluster(
        {.watermarks = {0, high, {}}, .committed = 5, .log = c.log});
    GroupConsumerResult r = build(cluster);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    base::Mutex mu;
    std::vector<std::string> handed;
    std::vector<events::Message> undeliverable;
    ASSERT_TRUE(r.consumer
                    ->HandleBatches([&](std::span<const events::Message> batch) {
                      base::MutexLock lock(mu);
                      for (const events::Message& m : batch) {
                        if (m.Undeliverable.empty()) {
                          handed.push_back(std::to_string(m.Offset));
                        } else {
                          handed.push_back(fmt::format("{}-{}", m.Offset, m.LastOffset));
                          undeliverable.push_back(m);
                        }
                      }
                      return Error();
                    })
                    .ok());
    ASSERT_TRUE(cluster.WaitFor([&](const Journal&) {
      base::MutexLock lock(mu);
      return handed.size() >= c.handed.size();
    })) << log.All();
    ASSERT_TRUE(cluster.WaitIdle());
    {
      base::MutexLock lock(mu);
      EXPECT_EQ(handed, c.handed);
      for (const events::Message& m : undeliverable) {
        EXPECT_EQ(m.Topic, "t");
        EXPECT_EQ(m.Partition, 0);
        EXPECT_TRUE(m.Key.empty() && m.Value.empty());
        EXPECT_NE(m.Undeliverable.find("fake undeliverable batch at " + std::to_string(m.Offset)),
                  std::string::npos)
            << m.Undeliverable;
      }
    }
    EXPECT_TRUE(r.consumer->Close().ok());
    EXPECT_EQ(lastMark(cluster), markOf(c.next));
    const Journal j = cluster.journal();
    // Consumption goes on right after the last batch; each batch takes a confirming fetch, then
    // about two per doubling of its length.
    EXPECT_EQ(j.starts.back(), c.resumedAt);
    size_t bound = 1;
    for (const Entry& e : c.log) {
      if (e.code != 0)
        bound += 3 + 2 * static_cast<size_t>(
                             std::bit_width(static_cast<uint64_t>(e.last - e.first + 1)));
    }
    EXPECT_LE(j.starts.size(), bound);
    EXPECT_EQ(log.Count("finding where its batch ends"),
              static_cast<int>(std::count_if(c.log.begin(), c.log.end(),
                                             [](const Entry& e) { return e.code != 0; })))
        << log.All();
    EXPECT_EQ(log.Count("Partition consumer error"), 0) << log.All();
  }
}

TEST(ConsumeLoop, AnUndeliverableErrorBehindThePositionOrOneTheHandlerRefusesLeavesItsPlace) {
  // Met again after the position moved past it: nothing happens.
  {
    log::testing::LogCapture log;
    kafka::testing::FakeCluster cluster(
        {.watermarks = {0, 8, {}}, .committed = 5, .log = {{5, 5, 0}, {6, 6, 0}, {7, 7, 0}}});
    GroupConsumerResult r = build(cluster);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    RecordingHandler h("t");
    ASSERT_TRUE(r.consumer->Handle(h.handler()).ok());
    ASSERT_TRUE(h.WaitFor(7));
    cluster.PushError(-198, 6);
    ASSERT_TRUE(cluster.WaitIdle());
    EXPECT_EQ(cluster.journal().starts, std::vector<int64_t>{5});
    EXPECT_EQ(log.Count("finding where its batch ends"), 0) << log.All();
    EXPECT_TRUE(r.consumer->Close().ok());
  }
  // The handler refuses it: nothing is marked and the batch is fetched again.
  {
    log::testing::LogCapture log;
    kafka::testing::FakeCluster cluster(
        {.watermarks = {0, 10, {}}, .committed = 5, .log = {{5, 8, -198}, {9, 9, 0}}});
    GroupConsumerResult r = build(cluster);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    std::atomic<int> calls{0};
    std::atomic<bool> other{false};  // anything but the batch 5-8 handed over
    ASSERT_TRUE(r.consumer
                    ->HandleBatches([&](std::span<const events::Message> batch) {
                      ++calls;
                      if (batch.size() != 1 || batch[0].Offset != 5 || batch[0].LastOffset != 8) {
                        other = true;
                      }
                      return base::Text("refused");
                    })
                    .ok());
    // Refused, it is found and handed over again.
    ASSERT_TRUE(cluster.WaitFor([&](const Journal&) { return calls.load() >= 2; }));
    EXPECT_TRUE(r.consumer->Close().ok());
    EXPECT_FALSE(other.load());
    EXPECT_TRUE(cluster.journal().marks.empty());
    EXPECT_GE(log.Count("error in topic t handler"), 2) << log.All();
  }
}

TEST(FindBatchEnd, AnErrorThatDoesNotRepeatOrAFetchWithoutAnswerFindsNoBatch) {
  using Entry = kafka::testing::Setup::Entry;
  using Outcome = internal::BatchEnd::Outcome;
  struct Case {
    const char* name;
    std::vector<Entry> log;
    Outcome outcome;
  } cases[] = {
      {"the fetch at the offset brings its record", {{5, 5, 0}, {6, 6, 0}}, Outcome::kDelivered},
      {"the fetch brings nothing", {}, Outcome::kUnknown},
      {"the fetch meets only other errors", {{5, 5, -185}}, Outcome::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kafka::testing::FakeCluster cluster({.log = c.log});
    kafka::ClientResult client = cluster.Connect({});
    ASSERT_TRUE(client.err.ok());
    kafka::GroupConsumerResult member = client.client->NewGroupConsumer({});
    ASSERT_TRUE(member.err.ok());
    internal::MemberFetch fetch(*member.consumer, {"t", 0});
    std::stop_source stop;
    const internal::BatchEnd end = internal::FindBatchEnd(fetch, 5, 7, stop.get_token(), 300ms);
    EXPECT_EQ(end.outcome, c.outcome);
    EXPECT_EQ(end.probes, 1);
  }
}

TEST(Close, EndsTheLoopWhileAPollWaits) {
  log::testing::LogCapture log;
  // Polls wait far longer than the loop's own timeout: only Close can end this one.
  kafka::testing::FakeCluster cluster({.pollWait = 60s});
  GroupConsumerResult r = build(cluster);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  RecordingHandler h("t");
  ASSERT_TRUE(r.consumer->Handle(h.handler()).ok());
  ASSERT_TRUE(cluster.WaitFor([](const Journal& j) { return j.waitingPolls > 0; }));

  EXPECT_TRUE(r.consumer->Close().ok());
  EXPECT_EQ(cluster.journal().closes, (std::vector<std::string>{"member", "client"}));
  EXPECT_EQ(log.Count("Partition consumer message channel closed.\\n"), 1) << log.All();
}

// A stop while a record is being handled waits for the handler, so that the record's offset is
// committed by the last commit, before the member closes.
TEST(Close, WaitsForTheRecordInHandAndCommitsItsMarkLast) {
  log::testing::LogCapture log;
  kafka::testing::FakeCluster cluster({});
  GroupConsumerResult r = build(cluster);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(r.consumer
                  ->Handle([&entered, released](const events::Message&) {
                    entered.set_value();
                    released.wait();
                    return Error();
                  })
                  .ok());
  push(cluster, {7});
  entered.get_future().wait();

  auto closed = std::async(std::launch::async, [&] { return r.consumer->Close(); });
  // The member stays open while the handler holds the record.
  EXPECT_TRUE(cluster.journal().closes.empty());
  EXPECT_TRUE(cluster.journal().marks.empty());

  release.set_value();
  EXPECT_TRUE(closed.get().ok());
  EXPECT_EQ(cluster.journal().marks, std::vector<Journal::Mark>{markOf(8)});
  EXPECT_EQ(cluster.journal().closes, (std::vector<std::string>{"member", "client"}));
}

// A stream that ends by itself must not leave a process that consumes nothing: the end is
// logged and reported, so that the service can stop and be restarted. An end Close asked for
// is neither.
TEST(ConsumeLoop, AnEndThatCloseDidNotAskForIsLoggedAndReported) {
  for (const bool byItself : {true, false}) {
    SCOPED_TRACE(byItself ? "the stream ends by itself" : "Close ends it");
    log::testing::LogCapture log;
    kafka::testing::FakeCluster cluster({});
    GroupConsumerResult r = build(cluster);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    std::promise<void> reported;
    std::atomic<int> ends{0};
    r.consumer->OnUnexpectedEnd([&] {
      if (ends.fetch_add(1) == 0) reported.set_value();
    });
    RecordingHandler h("t");
    ASSERT_TRUE(r.consumer->Handle(h.handler()).ok());
    ASSERT_TRUE(cluster.WaitFor([](const Journal& j) { return j.waitingPolls > 0; }));
    if (byItself) {
      cluster.EndStream();
      reported.get_future().wait();
    }
    EXPECT_TRUE(r.consumer->Close().ok());
    r.consumer.reset();
    EXPECT_EQ(ends.load(), byItself ? 1 : 0);
    EXPECT_EQ(log.Count("Consumption of topic t ended while the service was not stopping\\n"),
              byItself ? 1 : 0)
        << log.All();
  }
}

}  // namespace
}  // namespace stelvar::consumer

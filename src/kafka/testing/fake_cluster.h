#pragma once

// An in-memory implementation of the interfaces in kafka.h, for unit tests of the code above
// them: one partition taken by hand (GroupConsumer::Assign) with scripted records and errors, a
// group's committed offset, failures injected per call, and a journal of what the code under
// test did. Not for the service.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/kafka/kafka.h"

namespace stelvar::kafka::testing {

// What the code under test meets. Every Error here is returned as is by the call it names.
struct Setup {
  // Successive Connect calls fail with these, then succeed.
  std::vector<Error> connectErrors{};
  // The partition's; their err fails QueryWatermarks.
  Watermarks watermarks{};
  Error memberError{};     // fails NewGroupConsumer
  Error committedError{};  // fails Committed
  Error assignError{};     // fails Assign
  // The group's committed offset and its metadata.
  int64_t committed = kOffsetNewest;
  std::string committedMetadata{};
  // The group's members, as GroupMembers reports them.
  int members = 0;
  // How long a Poll waits for an item before it answers kNone; unset: the timeout it is given.
  std::optional<std::chrono::milliseconds> pollWait{};
  // The partition's log, in offset order, for consumption that starts somewhere: every Assign and
  // Seek at offset x queues what a fetch from x brings, the records at x and after, up to the
  // first undeliverable batch that holds x or follows it, which comes as one error at the batch's
  // first offset (as librdkafka reports it), and nothing after it. Empty: only what is pushed.
  struct Entry {
    int64_t first = 0;
    int64_t last = 0;    // a record: first
    long long code = 0;  // 0: a record at `first`; else an undeliverable batch with this error
  };
  std::vector<Entry> log{};
};

// What the code under test did.
struct Journal {
  struct Mark {
    int64_t offset;
    std::string metadata;
    friend bool operator==(const Mark&, const Mark&) = default;
  };
  std::vector<ClientConfig> connects;  // every Connect call
  std::vector<int64_t> starts;         // offsets consumption started at: every Assign and Seek
  std::vector<Mark> marks;             // commits made while the member was open
  // Close calls in order: "member", "client".
  std::vector<std::string> closes;
  int members = 0;       // group members made (NewGroupConsumer), probes included
  int waitingPolls = 0;  // Polls waiting now
  int closedPolls = 0;   // Polls answered kClosed
  size_t pending = 0;    // pushed items no Poll has taken yet
};

// The cluster and the connector to it. It must outlive everything made through it. Every
// member function may be called from any thread.
class FakeCluster final : public Connector {
 public:
  explicit FakeCluster(Setup setup) : setup_(std::move(setup)) {}

  ClientResult Connect(const ClientConfig& config) override;

  // Queues a record of `topic` (key "k") or a consumption error with librdkafka's `code` about
  // `offset`, for the next Poll.
  void PushRecord(const std::string& topic, int64_t offset, std::string value);
  void PushError(long long code, int64_t offset);
  // Ends the partition's stream as if the client had lost it: every Poll from now on answers
  // kClosed, although nobody closed the member.
  void EndStream();

  Journal journal() const;
  // Waits up to `limit` until `done` holds for the journal; returns whether it did.
  bool WaitFor(const std::function<bool(const Journal&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until every pushed item was taken and a Poll waits for the next: the consumption
  // thread has finished with everything pushed before.
  bool WaitIdle() const;

 private:
  friend class FakeClient;
  friend class FakeMember;

  // Appends to the journal and wakes waiters.
  void closedLocked(const char* what) REQUIRES(mu_);
  // Replaces the queued items with what a fetch from `offset` brings out of setup_.log.
  void fetchFromLocked(int64_t offset) REQUIRES(mu_);

  const Setup setup_;

  mutable base::Mutex mu_;
  mutable base::CondVar cv_{mu_};  // any change of the state below
  Journal journal_ GUARDED_BY(mu_);
  std::deque<PollResult> items_ GUARDED_BY(mu_);
  size_t connectCalls_ GUARDED_BY(mu_) = 0;
  bool streamEnded_ GUARDED_BY(mu_) = false;
  std::string topic_ GUARDED_BY(mu_);  // the last Assign's, for records of the log
};

}  // namespace stelvar::kafka::testing

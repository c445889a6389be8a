// position: the consumer's stored position (the row of consumerOffsetTable), beside the group's
// committed offset and the partition's offsets; set and reset move it while no service on this
// host answers.

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/base/fd.h"
#include "src/base/strings.h"
#include "src/config/kafka_setup.h"
#include "src/http/server.h"
#include "src/kafka/client.h"
#include "src/kafka/kafka.h"
#include "src/service/service.h"
#include "src/sql/sql.h"
#include "src/store/db.h"
#include "src/store/writer.h"
#include "tools/stelvarctl/args.h"
#include "tools/stelvarctl/command.h"
#include "tools/stelvarctl/output.h"
#include "tools/stelvarctl/tree_store.h"

namespace stelvar::ctl {
namespace {

using service::kGroup;
using service::kTopic;

std::string OffsetText(int64_t offset) {
  return offset < 0 ? std::string("none") : std::to_string(offset);
}

// The cluster as the service sees it, for reading offsets: a client made with the service's
// settings (address, TLS) and a client of the group that never joins it. Nothing is consumed,
// marked or committed.
class ClusterView {
 public:
  ClusterView() {
    kafka::ClientResult c = config::ConnectKafka(std::string(kTopic));
    err_ = c.err;
    if (err_) return;
    client_ = std::move(c.client);
    kafka::GroupConsumerResult member =
        client_->NewGroupConsumer(kafka::GroupConfig{.group = std::string(kGroup)});
    err_ = member.err;
    offsets_ = std::move(member.consumer);
  }
  ~ClusterView() {
    if (offsets_) (void)offsets_->Close();
    if (client_) client_->Close();
  }
  ClusterView(const ClusterView&) = delete;
  ClusterView& operator=(const ClusterView&) = delete;

  const Error& err() const { return err_; }

  // The group's committed offset of `partition` (kafka::kOffsetNewest: none).
  Error Committed(int32_t partition, int64_t& next) {
    const kafka::CommittedOffset c = offsets_->Committed({std::string(kTopic), partition});
    if (c.err) return c.err;
    next = c.next;
    return {};
  }

  kafka::Watermarks Marks(int32_t partition) const {
    return client_->QueryWatermarks(std::string(kTopic), partition, std::chrono::seconds(10));
  }

 private:
  std::unique_ptr<kafka::Client> client_;
  std::unique_ptr<kafka::GroupConsumer> offsets_;  // never joins: reads committed offsets
  Error err_;
};

std::string Behind(int64_t high, int64_t next) {
  return std::to_string(std::max<int64_t>(0, high - next));
}

// One partition in full: the stored position first (it is shown even when Kafka can't be
// reached), then the group's committed offset and the partition's offsets.
int ShowOnePosition(int32_t partition, std::optional<int64_t> stored) {
  std::printf("stored position:  %s\n",
              stored ? std::to_string(*stored).c_str()
                     : "none (the service starts at the group's committed offset)");
  ClusterView cluster;
  if (cluster.err()) return Fail("cannot reach Kafka: " + cluster.err().text());
  int64_t committed = kafka::kOffsetNewest;
  if (Error err = cluster.Committed(partition, committed)) {
    return Fail("cannot read the group's committed offset: " + err.text());
  }
  std::printf("group %s offset: %s\n", std::string(kGroup).c_str(), OffsetText(committed).c_str());
  const kafka::Watermarks marks = cluster.Marks(partition);
  if (marks.err) return Fail("cannot read the partition's offsets: " + marks.err.text());
  const std::string label = "partition " + std::to_string(partition) + ":";
  std::printf("%-17s records %lld to %lld kept, next written %lld\n", label.c_str(),
              static_cast<long long>(marks.low), static_cast<long long>(marks.high - 1),
              static_cast<long long>(marks.high));
  const int64_t next = stored ? *stored : committed;
  if (next >= 0) std::printf("behind:           %s\n", Behind(marks.high, next).c_str());
  return 0;
}

// Every partition with a stored position, one line each.
int ShowPositionList(const std::map<int32_t, int64_t>& stored) {
  ClusterView cluster;
  if (cluster.err()) {
    for (const auto& [partition, next] : stored) {
      std::printf("partition %d: stored %lld\n", partition, static_cast<long long>(next));
    }
    return Fail("cannot reach Kafka: " + cluster.err().text());
  }
  for (const auto& [partition, next] : stored) {
    int64_t committed = kafka::kOffsetNewest;
    if (Error err = cluster.Committed(partition, committed)) {
      return Fail("cannot read the group's committed offset of partition " +
                  std::to_string(partition) + ": " + err.text());
    }
    const kafka::Watermarks marks = cluster.Marks(partition);
    if (marks.err) {
      return Fail("cannot read the offsets of partition " + std::to_string(partition) + ": " +
                  marks.err.text());
    }
    std::printf(
        "partition %d: stored %lld, group %s offset %s, records %lld to %lld kept, "
        "next written %lld, behind %s\n",
        partition, static_cast<long long>(next), std::string(kGroup).c_str(),
        OffsetText(committed).c_str(), static_cast<long long>(marks.low),
        static_cast<long long>(marks.high - 1), static_cast<long long>(marks.high),
        Behind(marks.high, next).c_str());
  }
  return 0;
}

constexpr const char* kNoStore = "cannot reach the database (stelvarctl check tells why)";

// `partition` set: that partition in full. Unset: every partition with a stored position, one
// line each; when at most one has one, that one in full (partition 0 when none has one).
int ShowPosition(std::optional<int32_t> partition) {
  const std::unique_ptr<store::sqlDb> db = OpenStore();
  if (!db) return Fail(kNoStore);
  const store::StoredPositions stored = store::RecordWriter(*db).ReadPositions(kTopic);
  db->ShutDown();
  if (stored.err) return Fail("cannot read the stored position: " + stored.err.text());
  if (!partition && stored.next.size() > 1) return ShowPositionList(stored.next);
  if (!partition) partition = stored.next.empty() ? store::kPartition : stored.next.begin()->first;
  const auto found = stored.next.find(*partition);
  return ShowOnePosition(*partition, found == stored.next.end()
                                         ? std::nullopt
                                         : std::optional<int64_t>(found->second));
}

constexpr const char* kStoppedWarning =
    "stelvarctl: the service reads the position only when it starts and writes its own with "
    "every batch: stop it first (systemctl stop stelvar) and start it afterwards\n";

bool Wildcard(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

// Whether a connection to `host`:`port` is accepted within 2 s.
bool Answers(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return false;
  }
  bool answers = false;
  for (const addrinfo* a = found; a != nullptr && !answers; a = a->ai_next) {
    base::Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) continue;
    const timeval wait{2, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    answers = ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0;
  }
  ::freeaddrinfo(found);
  return answers;
}

// Whether something listens on the liveness address of this host: a service that runs here.
// A service on every interface is looked for on the loopback addresses.
bool ServiceAnswersHere(const http::HostPort& where) {
  if (Wildcard(where.host)) return Answers("127.0.0.1", where.port) || Answers("::1", where.port);
  return Answers(where.host, where.port);
}

// Before the position moves: a service running on this host would overwrite it with its next
// batch, so it is refused unless forced; one on another host cannot be seen.
Error MayMovePosition(bool force) {
  std::fputs(kStoppedWarning, stderr);
  if (force) return {};
  // Read as the service reads it; a value that it ignores is ignored here too.
  const http::HostPort where = service::LivenessAddress();
  if (!ServiceAnswersHere(where)) return {};
  const std::string at = Wildcard(where.host) ? "port " + std::to_string(where.port)
                                              : where.host + " port " + std::to_string(where.port);
  return base::Text("the service answers on " + at +
                    " of this host: stop it first, or pass --force");
}

int SetPosition(int32_t partition, int64_t next, bool force) {
  if (Error err = MayMovePosition(force)) return Fail(err.text());
  const std::unique_ptr<store::sqlDb> opened = OpenStore();
  if (!opened) return Fail(kNoStore);
  store::sqlDb& db = *opened;
  sql::ExecResult r =
      db.positionSaveStmt->Exec({sql::Value{kTopic}, sql::Value{int64_t{partition}},
                                 sql::Value{next}, sql::Value{store::kPositionMetadata}});
  db.ShutDown();
  if (r.err) return Fail("cannot store the position: " + r.err.text());
  return Done("the stored position of " + std::string(kTopic) + " partition " +
              std::to_string(partition) + " is now " + std::to_string(next) +
              "; the service starts there");
}

int ResetPosition(int32_t partition, bool force) {
  if (Error err = MayMovePosition(force)) return Fail(err.text());
  const std::unique_ptr<store::sqlDb> opened = OpenStore();
  if (!opened) return Fail(kNoStore);
  store::sqlDb& db = *opened;
  sql::Prepared del =
      db.db->Prepare("DELETE FROM consumerOffsetTable WHERE topicname = ? AND partitionid = ?");
  Error err = del.err;
  if (!err) {
    err = del.stmt->Exec({sql::Value{kTopic}, sql::Value{int64_t{partition}}}).err;
    del.stmt->Close();
  }
  db.ShutDown();
  if (err) return Fail("cannot remove the stored position: " + err.text());
  return Done("removed the stored position of " + std::string(kTopic) + " partition " +
              std::to_string(partition) + "; the service starts at the group's committed offset");
}

}  // namespace

int Position(const Call& call) {
  const Args a = ParseArgs(
      call.args, {.options = {"--partition"}, .force = true, .minWords = 0, .maxWords = 2});
  if (!a.problem.empty()) return call.Usage(a.problem);
  std::optional<int32_t> partition;
  if (const std::string* text = a.Find("--partition")) {
    int32_t n = -1;
    if (!base::ParseWhole(*text, n) || n < 0) {
      return call.Usage("--partition must be a partition number (0 or more), not \"" + Text(*text) +
                        "\"");
    }
    partition = n;
  }
  if (a.words.empty()) return ShowPosition(partition);
  const int32_t which = partition.value_or(store::kPartition);
  if (a.words[0] == "reset" && a.words.size() == 1) return ResetPosition(which, a.force);
  if (a.words[0] != "set" || a.words.size() != 2) {
    return call.Usage("expected \"set OFFSET\" or \"reset\"");
  }
  int64_t next = -1;
  if (!base::ParseWhole(a.words[1], next) || next < 0) {
    return call.Usage("OFFSET must be a record offset (0 or more), not \"" + Text(a.words[1]) +
                      "\"");
  }
  return SetPosition(which, next, a.force);
}

}  // namespace stelvar::ctl

// Hostile records mixed into the paced stream (see fault_test.cc for how to run one case). Each
// generator below makes records of one sort and says what the record rules make of them: the
// one row of chunkEventTable that the rules give (odd-case keys match, invalid UTF-8 becomes
// U+FFFD, a value of the wrong type leaves its field at zero, null leaves it alone, the last of
// duplicate keys wins, unknown members are skipped whatever they hold), or no row and the
// record kept once in rejectedEventTable (not one JSON text, no known kind, or a value that its
// column cannot hold, which the server refuses).

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/base/error.h"
#include "src/kafka/testing/broker.h"
#include "tests/faults/fault_harness.h"
#include "tests/integration/service_fixture.h"

namespace stelvar::faults {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr int kHostile = 10000;
// Records are measured after this many hostile records and at the end.
constexpr int kWarmUp = 2000;
// How much the service's resident memory may grow from the first measurement to the second.
constexpr long kRssGrowthKiB = 16 * 1024;
// A string of almost 1 MB: the most a record may hold under the producer's limit of 1,000,000
// bytes a record.
constexpr std::size_t kBig = 999000;

const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD

// A row of chunkEventTable as Query gives it, columns in table order.
std::string Row(const std::string& chunkid, const std::string& objectid = "",
                const std::string& targetname = "", const std::string& target = "0",
                const std::string& bucket = "", const std::string& size = "0",
                const std::string& usecount = "0", const std::string& timestamp = "",
                const std::string& isupload = "0") {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", chunkid, objectid, targetname, target, bucket,
                     size, usecount, timestamp, isupload);
}

std::string Marker(int k) { return fmt::format("h{}", k); }

std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string OddCaseRecord(int k) {
  return fmt::format(
      R"({{"CHUNKID":"{}","ObjectID":"o","TARGETID":3,"TargetName":"tn","BucketName":"b",)"
      R"("SIZE":5,"UseCount":2,"ISUPLOAD":true,"TimeStamp":"t"}})",
      Marker(k));
}

// One sort of hostile record: how many of the mix, the record of hostile number k, and the row
// it gives (nullptr: none, the record is rejected).
struct Generator {
  const char* name;
  int count;
  std::string (*record)(int k);
  std::string (*row)(int k);
};

const Generator kGenerators[] = {
    // ---- records that give a row
    {"keys in odd case", 1200, OddCaseRecord,
     [](int k) { return Row(Marker(k), "o", "tn", "3", "b", "5", "2", "t", "1"); }},
    {"values of the wrong type", 1200,
     [](int k) {
       return fmt::format(R"({{"chunkid":"{}","objectid":5,"targetid":"3","targetname":["x"],)"
                          R"("bucketname":{{"a":1}},"size":1.5,"usecount":"2","isupload":"true",)"
                          R"("timestamp":false}})",
                          Marker(k));
     },
     [](int k) { return Row(Marker(k)); }},
    {"integers outside their field's range or written with an exponent", 600,
     [](int k) {
       return fmt::format(
           R"({{"chunkid":"{}","objectid":"o","targetid":4294967296,"size":-1,"usecount":1e2,)"
           R"("isupload":1}})",
           Marker(k));
     },
     [](int k) { return Row(Marker(k), "o"); }},
    {"a chunkid of the wrong type", 300,
     [](int k) { return fmt::format(R"({{"chunkid":["{0}"],"objectid":"{0}"}})", Marker(k)); },
     [](int k) { return Row("", Marker(k)); }},
    {"invalid UTF-8 in values and keys", 1200,
     [](int k) {
       return R"({"chunkid":")" + Marker(k) +
              "\",\"objectid\":\"a\xff"
              "b\",\"targetname\":\"\xc3(\",\"bucketname\":\"x\x80\",\"timestamp\":\"\xfe\","
              "\"n\xff"
              "te\":\"\xc0\"}";
     },
     [](int k) {
       return Row(Marker(k), "a" + kReplacement + "b", kReplacement + "(", "0", "x" + kReplacement,
                  "0", "0", kReplacement);
     }},
    {"NUL characters written as escapes", 600,
     [](int k) {
       return fmt::format(R"({{"chunkid":"{}","objectid":"a\u0000b","timestamp":"\u0000"}})",
                          Marker(k));
     },
     [](int k) { return Row(Marker(k), std::string("a\0b", 3), "", "0", "", "0", "0", "\0"s); }},
    {"deep nesting in members", 300,
     [](int k) {
       return fmt::format(R"({{"chunkid":"{}","deep":{}{}{},"size":{}1{}}})", Marker(k),
                          Repeat("[", 5000), "1", Repeat("]", 5000), Repeat(R"({"a":)", 2000),
                          Repeat("}", 2000));
     },
     [](int k) { return Row(Marker(k)); }},
    {"a string of almost 1 MB in an unknown member", 20,
     [](int k) {
       return fmt::format(R"({{"chunkid":"{}","padding":"{}"}})", Marker(k),
                          std::string(kBig, 'x'));
     },
     [](int k) { return Row(Marker(k)); }},
    {"duplicate keys and nulls", 600,
     [](int k) {
       return fmt::format(
           R"({{"chunkid":"x","chunkid":"{}","objectid":"o","objectid":null,"size":9,)"
           R"("size":null,"usecount":null}})",
           Marker(k));
     },
     [](int k) { return Row(Marker(k), "o", "", "0", "", "9"); }},

    // ---- records that are rejected
    {"truncated JSON", 1740,
     [](int k) {
       const std::string full = OddCaseRecord(k);
       return full.substr(0, 1 + static_cast<std::size_t>(k) % (full.size() - 1));
     },
     nullptr},
    {"an empty record", 100, [](int) { return std::string(); }, nullptr},
    {"raw NUL bytes", 500,
     [](int k) {
       return k % 2 ? R"({"chunkid":")" + Marker(k) + "\0\"}"s
                    : R"({"chunkid":")" + Marker(k) + "\"}\0"s;
     },
     nullptr},
    {"no known kind", 1000,
     [](int k) {
       switch (k % 6) {
         case 0:
           return fmt::format(R"({{"kind":"disk","name_":"{}","object_id":1,"chunk":2}})",
                              Marker(k));
         case 1:
           return std::string("{}");
         case 2:
           return std::string("null");
         case 3:
           return fmt::format(R"([{{"chunkid":"{}"}}])", Marker(k));
         case 4:
           return fmt::format(R"("{}")", Marker(k));
         default:
           return std::to_string(k);
       }
     },
     nullptr},
    {"deep nesting at the top", 20, [](int) { return Repeat("[", 20000) + Repeat("]", 20000); },
     nullptr},
    {"a string of almost 1 MB in a column", 20,
     [](int k) {
       return fmt::format(R"({{"chunkid":"{}-{}"}})", Marker(k), std::string(kBig, 'x'));
     },
     nullptr},
    {"a value that its column cannot hold", 600,
     [](int k) {
       switch (k % 4) {
         case 0:
           return fmt::format(R"({{"chunkid":"{}","size":4294967296}})", Marker(k));
         case 1:
           return fmt::format(R"({{"chunkid":"{}","usecount":-1}})", Marker(k));
         case 2:
           return fmt::format(R"({{"chunkid":"{}","targetid":2147483648}})", Marker(k));
         default:
           return fmt::format(R"({{"chunkid":"{}","targetname":"{}"}})", Marker(k),
                              std::string(51, 'n'));
       }
     },
     nullptr},
};

// One hostile record of the mix, once produced.
struct Hostile {
  const Generator* gen;
  int k;
  std::size_t length = 0;
  int64_t offset = -1;  // -1 until its delivery was confirmed
};

// The mix: every generator's records, shuffled with a fixed seed; hostile number k is the
// record's place in the mix.
std::vector<Hostile> Mix() {
  std::vector<const Generator*> gens;
  for (const Generator& g : kGenerators) gens.insert(gens.end(), g.count, &g);
  std::shuffle(gens.begin(), gens.end(), std::mt19937(20240611));
  std::vector<Hostile> mix;
  for (std::size_t i = 0; i < gens.size(); ++i) mix.push_back({gens[i], static_cast<int>(i) + 1});
  return mix;
}

// Produces mix[from, to) on four threads (a record is produced and its delivery awaited before
// the thread's next), at most kPerSecond records a second over all four, so that the run spans
// about five minutes. Before the service kept large buffers out of the allocator's heaps, its
// resident memory grew with the pace of this mix (1 MB at this pace, 18–21 MB at 200 a second,
// where several records near 1 MB meet in a batch); now it grows by under 1 MB at either pace.
constexpr int kPerSecond = 35;

void ProduceRange(std::vector<Hostile>& mix, std::size_t from, std::size_t to) {
  constexpr int kThreads = 4;
  constexpr auto kGap = std::chrono::microseconds(1000000 * kThreads / kPerSecond);
  std::atomic<std::size_t> next{from};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      kafka::testing::Admin admin(e2e::Env("STELVAR_TEST_KAFKA_PLAIN"));
      auto slot = std::chrono::steady_clock::now();
      for (std::size_t i; (i = next++) < to;) {
        std::this_thread::sleep_until(slot += kGap);
        const std::string value = mix[i].gen->record(mix[i].k);
        mix[i].length = value.size();
        auto [offset, err] = admin.Produce(e2e::kTopic, "", value);
        if (!err) mix[i].offset = offset;
      }
    });
  }
}

// Shows a row's text with its control and non-ASCII bytes escaped, cut short.
std::string Shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 160)) {
    out +=
        c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  }
  return s.size() > 160 ? out + "..." : out;
}

class HostileRecordsTest : public FaultTest {
 protected:
  // The rows of a query; a missing table (MySQL error 1146) gives none, other failures are
  // tried again for a while.
  sql::Rows Select(const std::string& query) {
    sql::Rows r;
    for (int i = 0; i < 20; ++i) {
      r = server_->Query(query);
      if (!r.err) return r;
      if (base::PlatformNumber(r.err, "mysql") == 1146) return {};
      std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << "cannot read the tables: " << r.err.text();
    return {};
  }

  // Produces a marker record and waits until the service has stored it: every record produced
  // before it has then been read.
  bool AwaitMarker(const std::string& id) {
    Produce(fmt::format(R"({{"chunkid":"{}"}})", id));
    return e2e::Eventually(
        [&] {
          sql::Rows r = server_->Query(
              "SELECT COUNT(*) FROM VESKReporting.chunkEventTable WHERE chunkid = '" + id + "'");
          return !r.err && !r.rows.empty() && r.rows[0][0] && *r.rows[0][0] != "0";
        },
        180s);
  }

  // The rows of chunkEventTable that are not the stream's or a marker, as texts.
  std::map<std::string, int> HostileRows() {
    sql::Rows r = Select(
        "SELECT * FROM VESKReporting.chunkEventTable WHERE chunkid NOT LIKE 'n-%' AND chunkid "
        "NOT LIKE 'm-%'");
    std::map<std::string, int> out;
    for (const sql::Row& row : r.rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        line += (i ? "|" : "") + (row[i] ? *row[i] : std::string("NULL"));
      }
      ++out[line];
    }
    return out;
  }

  // Offset -> rawlength of rejectedEventTable; empty while the table does not exist.
  std::map<int64_t, int64_t> Rejected() {
    sql::Rows r = Select(
        "SELECT recordoffset, rawlength FROM VESKReporting.rejectedEventTable WHERE topicname = "
        "'ReportingEvents' AND partitionid = 0");
    std::map<int64_t, int64_t> out;
    for (const sql::Row& row : r.rows) {
      if (row.size() == 2 && row[0] && row[1]) out[std::stoll(*row[0])] = std::stoll(*row[1]);
    }
    return out;
  }
};

TEST_F(HostileRecordsTest, EveryRecordEndsAsItsRowsOrOnceRejectedAndTheServiceLivesOn) {
  std::vector<Hostile> mix = Mix();
  ASSERT_EQ(mix.size(), static_cast<std::size_t>(kHostile));
  ASSERT_NO_FATAL_FAILURE(Begin());
  const pid_t pid = supervisor_->run().pid();

  // Liveness answers throughout.
  std::atomic<int> probes{0}, failedProbes{0};
  std::jthread prober([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      ++probes;
      if (Liveness() != 200) ++failedProbes;
      std::this_thread::sleep_for(500ms);
    }
  });

  ProduceRange(mix, 0, kWarmUp);
  ASSERT_TRUE(AwaitMarker("m-1")) << supervisor_->ErrorLines();
  const long rssWarm = ResidentKiB(pid);
  ProduceRange(mix, kWarmUp, mix.size());
  ASSERT_TRUE(AwaitMarker("m-2")) << supervisor_->ErrorLines();
  const long rssEnd = ResidentKiB(pid);
  prober.request_stop();
  prober.join();

  // Every hostile record against what its generator says.
  std::map<std::string, int> rows = HostileRows();
  const std::map<int64_t, int64_t> rejected = Rejected();
  struct CaseFigures {
    int records = 0, wrong = 0;
    std::string example;
  };
  std::map<std::string, CaseFigures> cases;
  Tally hostile;
  int unproduced = 0, badLength = 0;
  for (const Hostile& h : mix) {
    if (h.offset < 0) {
      ++unproduced;
      continue;
    }
    ++hostile.sent;
    CaseFigures& c = cases[h.gen->name];
    ++c.records;
    auto wrong = [&](const std::string& what) {
      if (c.wrong++ == 0) c.example = fmt::format("offset {}: {}", h.offset, what);
    };
    const auto r = rejected.find(h.offset);
    if (h.gen->row != nullptr) {
      const std::string want = h.gen->row(h.k);
      auto it = rows.find(want);
      if (it == rows.end() || it->second == 0) {
        ++hostile.lost;
        wrong(fmt::format("no row {}", Shown(want)));
      } else {
        --it->second;
      }
      if (r != rejected.end()) {
        ++hostile.doubled;
        wrong("kept in rejectedEventTable as well");
      }
    } else if (r == rejected.end()) {
      ++hostile.lost;
      wrong("not in rejectedEventTable");
    } else if (r->second != static_cast<int64_t>(h.length)) {
      ++badLength;
      wrong(fmt::format("rawlength {} for a record of {} bytes", r->second, h.length));
    }
  }
  // Rows that no record should have given: a second copy, or a row of a rejected record.
  std::string unexpected;
  for (const auto& [row, left] : rows) {
    if (left <= 0) continue;
    hostile.doubled += left;
    if (unexpected.size() < 2000) unexpected += "  " + Shown(row) + "\n";
  }
  std::string perCase;
  for (const auto& [name, c] : cases) {
    if (c.wrong > 0) {
      perCase += fmt::format("  {}: {} of {} not as the rules say, e.g. {}\n", name, c.wrong,
                             c.records, c.example);
    }
  }

  const bool samePid = supervisor_->unaskedEnds() == 0 && supervisor_->run().pid() == pid &&
                       !supervisor_->run().Ended();
  EXPECT_TRUE(samePid) << supervisor_->Endings();
  EXPECT_EQ(failedProbes.load(), 0) << "of " << probes.load() << " liveness probes";
  EXPECT_EQ(unproduced, 0) << "hostile records whose produce failed";
  EXPECT_EQ(badLength, 0) << "rejected records with a wrong rawlength";
  EXPECT_LT(rssEnd - rssWarm, kRssGrowthKiB)
      << "VmRSS " << rssWarm << " KiB after " << kWarmUp << " hostile records, " << rssEnd
      << " KiB after " << kHostile;
  EXPECT_TRUE(perCase.empty()) << "hostile records not as the rules say:\n" << perCase;
  EXPECT_TRUE(unexpected.empty()) << "rows no record should have given:\n" << unexpected;

  Finish("hostile-records",
         fmt::format("; of them {} hostile; {} rows in rejectedEventTable; VmRSS {} KiB after {} "
                     "hostile records, {} KiB at the end; {} failed liveness probes of {}; {}",
                     hostile.sent, rejected.size(), rssWarm, kWarmUp, rssEnd, failedProbes.load(),
                     probes.load(),
                     samePid ? "one process throughout" : "the process did not live on"),
         hostile);
}

// A compressed batch that the Kafka client cannot deliver (120 MiB of zeros once decompressed,
// beyond the client's 100,000,000-byte limit; 12 KB to 0.5 MB on the wire), then a record: the
// batch is kept once in rejectedEventTable and the position moves past the whole batch, although
// the client names only its first offset; the record lands; readiness comes back. Each codec the
// broker passes at this size (a snappy batch of it is beyond the broker's 1 MB), in both
// consumer modes.
struct UndeliverableCase {
  const char* mode;
  const char* codec;
};

class UndeliverableBatchTest : public e2e::ServiceFixture,
                               public ::testing::WithParamInterface<UndeliverableCase> {
 protected:
  void SetUp() override {
    e2e::ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    SetParams({{"consumermode", GetParam().mode}});
  }
  void TearDown() override {
    SetParams({{"consumermode", "partition0"}});
    e2e::ServiceFixture::TearDown();
  }

  static double Sample(const std::string& page, const std::string& series) {
    const std::string key = "\n" + series + " ";
    const size_t at = page.find(key);
    return at == std::string::npos ? -1 : std::stod(page.substr(at + key.size()));
  }
};

TEST_P(UndeliverableBatchTest, IsKeptAsRejectedAndTheRecordAfterItIsStored) {
  auto svc = Start();
  auto ready = [&] { return LivenessRequest("GET", "/api/v1/stelvar/ready").status == 200; };
  ASSERT_TRUE(e2e::Eventually(ready, 60s)) << svc->Log();

  std::vector<int64_t> bomb;
  {
    const std::vector<std::string> zeros(3, std::string(std::size_t{40} << 20, '\0'));
    auto [offsets, err] = admin_->ProduceCompressed(e2e::kTopic, 0, zeros, GetParam().codec);
    ASSERT_FALSE(err) << err.text();
    bomb = offsets;
  }
  ASSERT_EQ(bomb.size(), 3u);
  ASSERT_EQ(bomb.back(), bomb.front() + 2);
  const int64_t after = Produce(R"({"chunkid":"after-the-batch"})");
  ASSERT_EQ(after, bomb.back() + 1);

  ASSERT_TRUE(e2e::Eventually([&] { return Rows("chunkEventTable").size() == 1; }, 120s))
      << svc->Log();
  EXPECT_THAT(Rows("chunkEventTable")[0], ::testing::StartsWith("after-the-batch|"));
  const std::vector<std::string> rejected = Rows("rejectedEventTable");
  ASSERT_EQ(rejected.size(), 1u) << svc->Log();
  // topicname|partitionid|recordoffset|errortext|rawvalue|rawlength|rejecttime
  EXPECT_THAT(rejected[0],
              ::testing::StartsWith(fmt::format(
                  "ReportingEvents|0|{}|the Kafka client could not deliver offsets {} to {}: ",
                  bomb.front(), bomb.front(), bomb.back())));
  EXPECT_THAT(rejected[0], ::testing::HasSubstr("||0|"));  // no raw bytes
  EXPECT_THAT(
      Rows("consumerOffsetTable"),
      ::testing::Contains(::testing::StartsWith(fmt::format("ReportingEvents|0|{}|", after + 1))));
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        const std::string page = MetricsPage();
        return Sample(page, "stelvar_records_rejected_total{reason=\"undeliverable\"}") == 1;
      },
      30s))
      << MetricsPage();
  ASSERT_TRUE(e2e::Eventually(ready, 60s)) << LivenessRequest("GET", "/api/v1/stelvar/ready").body;
  const std::string log = svc->Log();
  EXPECT_EQ(e2e::Count(log, fmt::format("The record at offset {} of topic ReportingEvents "
                                        "partition 0 was rejected and kept in rejectedEventTable",
                                        bomb.front())),
            1)
      << log;

  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->AwaitExit(30s), 0) << svc->Log();
}

INSTANTIATE_TEST_SUITE_P(Modes, UndeliverableBatchTest,
                         ::testing::Values(UndeliverableCase{"partition0", "zstd"},
                                           UndeliverableCase{"group", "zstd"},
                                           UndeliverableCase{"partition0", "gzip"},
                                           UndeliverableCase{"group", "lz4"}),
                         [](const ::testing::TestParamInfo<UndeliverableCase>& info) {
                           return std::string(info.param.mode) + "_" + info.param.codec;
                         });

}  // namespace
}  // namespace stelvar::faults

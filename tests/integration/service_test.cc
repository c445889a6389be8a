// The built stelvar binary end to end (see service_fixture.h for the servers, the tree, the key
// material and how each run of the service is isolated).

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "src/kafka/testing/broker.h"
#include "src/sql/sql.h"
#include "src/sql/testing/test_server.h"
#include "tests/integration/service_fixture.h"

namespace stelvar {
namespace {

using namespace std::chrono_literals;
using e2e::Answer;
using e2e::Count;
using e2e::Env;
using e2e::Eventually;
using e2e::kGroup;
using e2e::kTopic;
using e2e::Sample;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using ServiceTest = e2e::ServiceFixture;

// The timestamp is free text, not a date: "t-1" comes back from the table unchanged. The expected
// row below lists the columns in table order, so isupload (true, stored as 1) is the last value,
// after the timestamp.
const char* const kChunk =
    R"({"chunkid":"c-1","objectid":"o-1","targetid":4,"targetname":"east","bucketname":"b1",)"
    R"("size":2048,"usecount":1,"isupload":true,"timestamp":"t-1"})";
// One record, three rows: each of the two entries in chunkids becomes a row of fileChunkInfoTable
// (f-1 with c-1 at 0, f-1 with c-2 at 512) beside the single row in fileEventTable. The two flags
// differ on purpose of the check: is_upload false and is_delete true must read back as 0 then 1,
// so swapped columns would show.
const char* const kFile =
    R"({"file_id":"f-1","chunkids":[{"chunkid":"c-1","offset":0},{"chunkid":"c-2","offset":512}],)"
    R"("tier_id":1,"target_id":4,"agentname":"ag","vol_name":"v1","target_name":"east",)"
    R"("bucket_name":"b1","file_size":2560,"file_job_id":7,"jobstarttime":"s","jobendtime":"e",)"
    R"("is_upload":false,"is_delete":true,"time_stamp":"t-2"})";
const char* const kMeta =
    R"({"fileid":"f-1","parentid":"d-1","name":"report.pdf","meta_job_id":7,"isfile":true})";
// The three times carry different offsets but mean nearly the same instant: 08:00:00.25 at -05:00
// and 14:00:00 at +01:00 are both 13:00 UTC, the first with a quarter second more. The empty
// ErrorDetails shows up as nothing between two bars in the expected row.
const char* const kJob =
    R"({"ID":7,"Instance":1,"ClTierID":2,"StartTime":"2025-03-01T08:00:00.25-05:00",)"
    R"("EndTime":"2025-03-01T14:00:00+01:00","Status":"done","ErrorDetails":"",)"
    R"("TriggerSource":"cron","FilesMigrated":3,"DataSize":4096,)"
    R"("LastUpdateTime":"2025-03-01T13:00:00Z","PolicyID":9})";

// Offsets carry this test: the first run handles records 0 to 3, record 4 is sent while nothing
// runs, and record 5 follows during the second run. The committed offsets checked are therefore 4
// and then 6.
TEST_F(ServiceTest, RecordsLandShutdownIsOrderlyAndARestartResumes) {
  auto svc = Start();
  ASSERT_TRUE(svc->AwaitLog("Stelvar: Initialized and starting to listen", 60s)) << svc->Log();
  EXPECT_EQ(Liveness(), 200);
  // A 405 shows that the path is known but does not take GET.
  EXPECT_EQ(LivenessRequest("GET", "/api/v1/stelvar/isalive").status, 405);
  EXPECT_EQ(ProfilingRequest("GET", "/debug/pprof/").status, 200);

  // The job goes last, so its row serves as the marker for all four records: once it is there, the
  // other tables are read without a wait of their own.
  for (const char* r : {kChunk, kFile, kMeta, kJob}) Produce(r);
  ASSERT_TRUE(Eventually([&] { return Rows("jobEventTable").size() == 1; }, 30s)) << svc->Log();
  EXPECT_THAT(Rows("chunkEventTable"), ElementsAre("c-1|o-1|east|4|b1|2048|1|t-1|1"));
  EXPECT_THAT(Rows("fileChunkInfoTable"), ElementsAre("f-1|c-1|0", "f-1|c-2|512"));
  EXPECT_THAT(Rows("fileEventTable"), ElementsAre("f-1|1|ag|v1|east|4|b1|2560|7|s|e|0|1|t-2"));
  EXPECT_THAT(Rows("metadataEventTable"), ElementsAre("f-1|d-1|report.pdf|7|1"));
  // Stored times are in UTC, with the fraction kept only where there is one: .25 for the start,
  // none for the end.
  EXPECT_THAT(Rows("jobEventTable"),
              ElementsAre("7|1|2|2025-03-01 13:00:00.25|2025-03-01 13:00:00|done||cron|3|4096|"
                          "2025-03-01 13:00:00"));

  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->AwaitExit(10s), 0) << svc->Log();
  // Read only after the exit, so the text holds every line the run wrote.
  const std::string log = svc->Log();
  // Consumer, then store; the servers are down once the process has ended.
  const auto consumerClosed = log.find("Partition consumer message channel closed.");
  // Only storeDown needs a check against npos. Were the consumer's line missing, its npos, the
  // largest value of the type, would fail the less-than check by itself; a missing store line
  // would let that check pass.
  const auto storeDown = log.find("Collector DB Connection has gone down");
  ASSERT_NE(storeDown, std::string::npos) << log;
  EXPECT_LT(consumerClosed, storeDown) << log;
  EXPECT_THAT(log, Not(HasSubstr("Unable to")));
  // Here -1 is the wanted result: nothing answers on the ports any more.
  EXPECT_EQ(Liveness(), -1);
  EXPECT_EQ(ProfilingRequest("GET", "/debug/pprof/").status, -1);
  EXPECT_THAT(log, Not(HasSubstr(Env("STELVAR_TEST_MYSQL_PASSWORD"))));
  EXPECT_THAT(log, Not(HasSubstr(Env("STELVAR_TEST_ZK_DIGEST_PASSWORD"))));

  // A committed offset names the next record to read, not the last one handled, so four records at
  // 0 to 3 give 4.
  kafka::testing::Committed c = admin_->ReadCommitted(kGroup, kTopic);
  ASSERT_FALSE(c.err) << c.err.text();
  EXPECT_EQ(c.offset, 4);
  EXPECT_EQ(c.metadata, "Next Offset to consume");

  // Records sent while the service is down are the first it handles after a restart; none of
  // the earlier ones is handled again.
  Produce(R"({"chunkid":"c-3","objectid":"o-3","targetname":"west","bucketname":"b2",)"
          R"("timestamp":"t-3"})");
  // The second run listens on the same endpoints_ as the first, which works only because the first
  // has already exited.
  auto again = Start();
  // At least two rather than exactly two: a record handled twice then ends the wait and shows up
  // in the exact comparison below, instead of running into the time limit.
  ASSERT_TRUE(Eventually([&] { return Rows("chunkEventTable").size() >= 2; }, 60s)) << again->Log();
  // A second marker record. When its row arrives, whatever the restarted service read before it
  // has been handled, so a replay of older records would be visible in the counts below.
  Produce(kMeta);
  ASSERT_TRUE(Eventually([&] { return Rows("metadataEventTable").size() >= 2; }, 30s))
      << again->Log();
  // Fields left out of the c-3 record (targetid, size, usecount, isupload) are stored as 0, not as
  // NULL.
  EXPECT_THAT(Rows("chunkEventTable"),
              ElementsAre("c-1|o-1|east|4|b1|2048|1|t-1|1", "c-3|o-3|west|0|b2|0|0|t-3|0"));
  EXPECT_EQ(Rows("fileEventTable").size(), 1u);
  EXPECT_EQ(Rows("jobEventTable").size(), 1u);
  EXPECT_EQ(Rows("metadataEventTable").size(), 2u);
  // SIGINT this time, which must lead to the same orderly exit with status 0 as SIGTERM did.
  again->Signal(SIGINT);
  EXPECT_EQ(again->AwaitExit(10s), 0) << again->Log();
  EXPECT_EQ(admin_->ReadCommitted(kGroup, kTopic).offset, 6);
}

// The same records through the service in each dialect give the same rows: one run stores a
// table of record kinds and value kinds (non-ASCII text, 64-bit integers, date-times with
// offsets, booleans) and rejects what cannot be stored, and the rows of each case read back
// alike from MariaDB and the T-SQL server.
class DialectServiceTest : public e2e::ServiceFixture,
                           public ::testing::WithParamInterface<sql::testing::Dialect> {
 protected:
  // Set in the constructor because SetUp, which runs after it, picks the database server by
  // dialect_.
  DialectServiceTest() { dialect_ = GetParam(); }
};

TEST_P(DialectServiceTest, TheSameRecordsGiveTheSameRows) {
  // Either pointer may be null: a case without a record checks further rows of records sent by
  // other cases, and one without a query only sends its record.
  struct Case {
    const char* name;
    const char* record;
    // {t} stands for table t, [raw] for the raw value's bytes in hexadecimal; rows in a fixed
    // order
    const char* query;
    // Compared as a whole and in order, so each query that can return several rows needs an ORDER
    // BY.
    std::vector<std::string> rows;
  };
  // The order of the cases fixes the offsets. Cases with a record take 0 to 5, so the two rejected
  // ones sit at 4 and 5 and the position ends at 6. Values are chosen at edges: the largest signed
  // 32-bit and 64-bit integers, 9007199254740993 (2^53 + 1, which a double cannot hold), and a
  // start time of 23:30 at -02:00 that becomes 01:30 of the next year in UTC. The rejected ü takes
  // two bytes, c3bc, so rawlength is 16 for 15 characters.
  const Case cases[] = {
      {"chunk, non-ASCII names, an upload",
       R"({"chunkid":"c-ü","objectid":"o-1","targetid":4,"targetname":"östra 東京 😀",)"
       R"("bucketname":"bücket-β","size":2147483647,"usecount":1,"isupload":true,"timestamp":"t-1"})",
       "SELECT * FROM {chunkEventTable} ORDER BY chunkid",
       {"c-ü|o-1|östra 東京 😀|4|bücket-β|2147483647|1|t-1|1"}},
      {"file with chunk references, a 64-bit size, booleans",
       R"({"file_id":"f-1","chunkids":[{"chunkid":"c-1","offset":0},{"chunkid":"c-2",)"
       R"("offset":2147483647}],"tier_id":1,"target_id":4,"agentname":"agent ñ","vol_name":"v1",)"
       R"("target_name":"east","bucket_name":"b1","file_size":9223372036854775807,)"
       R"("file_job_id":7,"jobstarttime":"s","jobendtime":"e","is_upload":false,)"
       R"("is_delete":true,"time_stamp":"t-2"})",
       "SELECT * FROM {fileEventTable} ORDER BY fileid",
       {"f-1|1|agent ñ|v1|east|4|b1|9223372036854775807|7|s|e|0|1|t-2"}},
      {"the file's chunk references",
       nullptr,
       "SELECT * FROM {fileChunkInfoTable} ORDER BY chunkoffset",
       {"f-1|c-1|0", "f-1|c-2|2147483647"}},
      {"metadata, a non-ASCII name, not a file",
       R"({"fileid":"f-1","parentid":"d-1","name":"Größe – отчёт 報告.pdf","meta_job_id":7,)"
       R"("isfile":false})",
       "SELECT * FROM {metadataEventTable} ORDER BY fileid",
       {"f-1|d-1|Größe – отчёт 報告.pdf|7|0"}},
      {"job run, date-times with offsets, 64-bit counts",
       R"({"ID":7,"Instance":1,"ClTierID":2,"StartTime":"2024-12-31T23:30:00.25-02:00",)"
       R"("EndTime":"2025-03-01T14:00:00+01:00","Status":"done","ErrorDetails":"ü",)"
       R"("TriggerSource":"cron","FilesMigrated":9007199254740993,)"
       R"("DataSize":9223372036854775807,"LastUpdateTime":"2025-03-01T13:00:00Z","PolicyID":9})",
       "SELECT * FROM {jobEventTable} ORDER BY jobid",
       {"7|1|2|2025-01-01 01:30:00.25|2025-03-01 13:00:00|done|ü|cron|9007199254740993|"
        "9223372036854775807|2025-03-01 13:00:00"}},
      {"rejected records",
       "not json",
       "SELECT recordoffset, [raw], rawlength FROM {rejectedEventTable} ORDER BY recordoffset",
       {"4|6e6f74206a736f6e|8", "5|7b22756e6b6e6f776e223a22c3bc227d|16"}},
      {"", R"({"unknown":"ü"})", nullptr, {}},
      {"the position",
       nullptr,
       "SELECT topicname, partitionid, nextoffset, metadata FROM {consumerOffsetTable}",
       {"ReportingEvents|0|6|Next Offset to consume"}},
  };
  auto svc = Start();
  ASSERT_TRUE(svc->AwaitLog("Next offset to consume", 60s)) << svc->Log();
  // All records go out before the first check, since the rejected rows and the position depend on
  // the full sequence.
  for (const Case& c : cases) {
    if (c.record) Produce(c.record);
  }
  // The row checks that follow do not wait, so they rely on the rows being visible once the stored
  // position reads 6. A query that fails gives an empty list, which counts as not there yet and is
  // polled again.
  ASSERT_TRUE(Eventually(
      [&] {
        return QueryRows("SELECT nextoffset FROM " + Table("consumerOffsetTable")) ==
               std::vector<std::string>{"6"};
      },
      30s))
      << svc->Log();
  for (const Case& c : cases) {
    if (!c.query) continue;
    SCOPED_TRACE(c.name);
    std::string query = c.query;
    // Each query must hold one name in braces. The replaced range includes both braces, the inner
    // substring leaves them out: {chunkEventTable} becomes VESKReporting.chunkEventTable for MySQL
    // and VESKReporting.dbo.chunkEventTable for SQL Server.
    const auto open = query.find('{'), close = query.find('}');
    query.replace(open, close - open + 1, Table(query.substr(open + 1, close - open - 1)));
    // The SQL Server driver gives binary columns as lower-case hexadecimal.
    if (const auto raw = query.find("[raw]"); raw != std::string::npos) {
      // The 5 is the length of "[raw]". HEX gives upper-case digits, so LOWER brings the MariaDB
      // result into the form that the expected rows use for both servers.
      query.replace(
          raw, 5,
          GetParam() == sql::testing::Dialect::kMySQL ? "LOWER(HEX(rawvalue))" : "rawvalue");
    }
    EXPECT_EQ(QueryRows(query), c.rows);
  }
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->AwaitExit(10s), 0) << svc->Log();
  EXPECT_THAT(svc->Log(), Not(HasSubstr(DBPassword())));
}

INSTANTIATE_TEST_SUITE_P(Dialects, DialectServiceTest,
                         ::testing::Values(sql::testing::Dialect::kMySQL,
                                           sql::testing::Dialect::kMSSQL),
                         [](const auto& info) {
                           // The returned text becomes part of the test's name, so it has to be
                           // unique per dialect and made of characters GoogleTest accepts there.
                           return std::string(sql::testing::DialectName(info.param));
                         });

// The exit may take up to 10 s before AwaitExit gives up, twice the limit under test. A shutdown
// of 7 s thus still reports its real status and fails only the time check.
TEST_F(ServiceTest, SigtermEndsTheServiceWithinFiveSeconds) {
  auto svc = Start();
  ASSERT_TRUE(svc->AwaitLog("Next offset to consume", 60s)) << svc->Log();
  Produce(kChunk);
  // Waiting for the row makes sure the signal meets a service that is already consuming and
  // storing, not one still starting.
  ASSERT_TRUE(Eventually([&] { return Rows("chunkEventTable").size() == 1; }, 30s)) << svc->Log();
  // Taken before the signal is sent, so the measured time covers the whole shutdown.
  const auto sent = std::chrono::steady_clock::now();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->AwaitExit(10s), 0) << svc->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
}

TEST_F(ServiceTest, TheTraceShowsRecordsInsertsAndOffsetCommits) {
  auto svc = Start();
  ASSERT_TRUE(svc->AwaitLog("Next offset to consume", 60s)) << svc->Log();
  // Atomic because the taker thread sets it while the loop below reads it. The answer itself needs
  // no lock: it is read only after the join.
  std::atomic<bool> done{false};
  Answer trace;
  // The request blocks for the three seconds of the trace, hence a thread of its own. A request
  // that fails also returns, with status -1, and sets done, so the loop ends in either case.
  std::thread taker([&] {
    trace = ProfilingRequest("GET", "/debug/pprof/trace?seconds=3");
    done = true;
  });
  // Records keep coming for as long as the trace is taken.
  while (!done) {
    // A file record with two chunk references causes both kinds of insert that the trace is
    // searched for.
    Produce(kFile);
    std::this_thread::sleep_for(100ms);
  }
  taker.join();
  EXPECT_EQ(trace.status, 200);
  for (const char* span : {"record handled", "insert file", "insert file chunk", "offset commit"}) {
    // The closing quote belongs to the pattern: without it, "insert file" would also be found
    // inside "insert file chunk" and prove nothing.
    EXPECT_THAT(trace.body, HasSubstr(std::string("\"name\":\"") + span + "\"")) << span;
  }
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->AwaitExit(10s), 0) << svc->Log();
}

// Records that cannot become rows are kept in rejectedEventTable, in offset order between the
// stored ones; a CPU profile is taken over the same time.
TEST_F(ServiceTest, RejectedRecordsAreKeptWhileACpuProfileIsTaken) {
  auto svc = Start();
  ASSERT_TRUE(svc->AwaitLog("Next offset to consume", 60s)) << svc->Log();
  Answer profile;
  std::thread taker([&] { profile = ProfilingRequest("GET", "/debug/pprof/profile?seconds=2"); });
  // The unusable records take offsets 0 and 2, between good ones at 1 and 3. The metadata record
  // comes last and marks the end of the sequence.
  const char* const records[] = {"not json", kChunk, R"({"unknown":1})", kMeta};
  for (const char* r : records) Produce(r);
  // Joined ahead of the next ASSERT, which returns from the test when it fails: destroying a
  // thread that is still joinable would terminate the whole test program.
  taker.join();
  ASSERT_TRUE(Eventually([&] { return Rows("metadataEventTable").size() == 1; }, 30s))
      << svc->Log();
  EXPECT_EQ(Rows("chunkEventTable").size(), 1u);
  // The table name is written out in its MySQL form, as this test runs only with the fixture's
  // default dialect.
  sql::Rows rejected = server_->Query(
      "SELECT recordoffset, rawvalue FROM VESKReporting.rejectedEventTable ORDER BY recordoffset");
  ASSERT_FALSE(rejected.err) << rejected.err.text();
  std::vector<std::string> kept;
  for (const auto& row : rejected.rows)
    kept.push_back(row[0].value_or("NULL") + "|" + row[1].value_or("NULL"));
  EXPECT_THAT(kept, ElementsAre("0|not json", R"(2|{"unknown":1})"));
  EXPECT_EQ(profile.status, 200);
  EXPECT_FALSE(profile.body.empty());
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->AwaitExit(10s), 0) << svc->Log();
}

// promtool's complaints about a metrics page; empty when it passes.
std::string Promtool(const std::string& page) {
  const std::string path = ::testing::TempDir() + "/stelvar-metrics.txt";
  {
    // The inner scope closes the stream, so the page is fully written before promtool opens the
    // file.
    std::ofstream out(path);
    out << page;
  }
  // Standard error is merged in, so that a message from the shell, such as promtool not being
  // found, also ends up in the output.
  FILE* p = ::popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r");
  if (p == nullptr) return "promtool could not be started";
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  const int status = ::pclose(p);
  // A failing exit adds text even when promtool printed nothing, which keeps an empty result
  // reserved for success.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "(promtool failed)";
  return output;
}

// The metrics page counts what was sent, and readiness drops while the database refuses the
// batch in hand and comes back once it is stored.
TEST_F(ServiceTest, MetricsCountWhatWasSentAndReadinessFollowsTheDatabase) {
  auto svc = Start();
  ASSERT_TRUE(svc->AwaitLog("Next offset to consume", 60s)) << svc->Log();
  ASSERT_TRUE(Eventually(
      [&] { return LivenessRequest("GET", "/api/v1/stelvar/ready").status == 200; }, 30s))
      << svc->Log();
  EXPECT_EQ(LivenessRequest("GET", "/api/v1/stelvar/ready").body, "ready\n");

  const char* const records[] = {"not json", kChunk, kFile, kMeta, kJob, R"({"unknown":1})"};
  // A double, to compare directly with what Sample returns; the small whole numbers used here are
  // exact in it.
  const double sent = std::size(records);
  for (const char* r : records) Produce(r);
  // The position is the next offset to read. The topic is fresh for each test, so after six
  // records at 0 to 5 it equals the number sent.
  ASSERT_TRUE(Eventually(
      [&] { return Sample(MetricsPage(), "stelvar_consumer_position{partition=\"0\"}") == sent; },
      30s))
      << svc->Log();
  // The high watermark comes with the client's next fetch.
  ASSERT_TRUE(Eventually(
      [&] {
        // Both samples come from one page, so the watermark and the lag belong to the same answer.
        const std::string page = MetricsPage();
        return Sample(page, "stelvar_partition_high_watermark{partition=\"0\"}") == sent &&
               Sample(page, "stelvar_consumer_lag_records{partition=\"0\"}") == 0;
      },
      30s))
      << MetricsPage();

  const std::string page = MetricsPage();
  EXPECT_EQ(Promtool(page), "");
  // The counts add up: four records stored and two rejected make the six consumed. The file's two
  // chunk references give fileChunkInfoTable two rows. The retry count of 0 holds only because
  // this page is fetched before the table is renamed below.
  const struct {
    const char* series;
    double value;
  } expected[] = {
      {"stelvar_records_consumed_total", sent},
      {"stelvar_database_unencrypted", 1},  // dbsecure = no
      {"stelvar_records_stored_total{kind=\"chunk\"}", 1},
      {"stelvar_records_stored_total{kind=\"file\"}", 1},
      {"stelvar_records_stored_total{kind=\"metadata\"}", 1},
      {"stelvar_records_stored_total{kind=\"job\"}", 1},
      {"stelvar_records_rejected_total{reason=\"no_kind\"}", 2},
      {"stelvar_records_rejected_total{reason=\"too_large\"}", 0},
      {"stelvar_records_rejected_total{reason=\"refused\"}", 0},
      {"stelvar_rows_inserted_total{table=\"chunkEventTable\"}", 1},
      {"stelvar_rows_inserted_total{table=\"fileChunkInfoTable\"}", 2},
      {"stelvar_rows_inserted_total{table=\"fileEventTable\"}", 1},
      {"stelvar_rows_inserted_total{table=\"metadataEventTable\"}", 1},
      {"stelvar_rows_inserted_total{table=\"jobEventTable\"}", 1},
      {"stelvar_rows_inserted_total{table=\"rejectedEventTable\"}", 2},
      {"stelvar_db_retries_total", 0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.series);
    // An expected 0 also requires the series to be printed, because Sample gives -1 for one that
    // is absent.
    EXPECT_EQ(Sample(page, e.series), e.value) << page;
  }
  // Every record went through a batch and a committed transaction.
  EXPECT_GE(Sample(page, "stelvar_batch_records_sum"), 6) << page;
  // How the records are split into batches depends on timing, so only a lower bound is checked.
  EXPECT_GE(Sample(page, "stelvar_transaction_duration_seconds_count"), 1) << page;
  // Two rejections, each with its error line.
  EXPECT_GE(Sample(page, "stelvar_log_lines_total{level=\"error\"}"), 2) << page;
  EXPECT_GT(Sample(page, "stelvar_process_resident_memory_bytes"), 1 << 20) << page;
  // More than the three standard streams, as the service holds sockets and its connections too.
  EXPECT_GT(Sample(page, "stelvar_process_open_fds"), 3) << page;
  EXPECT_GT(Sample(page, "stelvar_process_threads"), 1) << page;

  // A table gone is not the record's fault: the batch is tried again until the table is back.
  ASSERT_FALSE(server_
                   ->Exec("RENAME TABLE VESKReporting.jobEventTable TO "
                          "VESKReporting.jobEventTableAway")
                   .err);
  // The earlier job row moved away with the renamed table. This record has no table to go to until
  // the rename is undone.
  Produce(kJob);
  ASSERT_TRUE(Eventually(
      [&] { return LivenessRequest("GET", "/api/v1/stelvar/ready").status == 503; }, 30s))
      << svc->Log();
  EXPECT_THAT(LivenessRequest("GET", "/api/v1/stelvar/ready").body,
              ::testing::MatchesRegex("waiting for the database since "
                                      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\n"));
  // Waiting for the database affects readiness alone; liveness must keep answering 200.
  EXPECT_EQ(Liveness(), 200);
  ASSERT_TRUE(
      Eventually([&] { return Sample(MetricsPage(), "stelvar_db_retries_total") >= 1; }, 30s));
  ASSERT_FALSE(server_
                   ->Exec("RENAME TABLE VESKReporting.jobEventTableAway TO "
                          "VESKReporting.jobEventTable")
                   .err);
  // Two rows: the first job, which came back with the table, and the one held in the meantime.
  // Both have the same contents, so the table must accept a repeated job.
  ASSERT_TRUE(Eventually([&] { return Rows("jobEventTable").size() == 2; }, 60s)) << svc->Log();
  ASSERT_TRUE(Eventually(
      [&] { return LivenessRequest("GET", "/api/v1/stelvar/ready").status == 200; }, 10s));
  const std::string after = MetricsPage();
  // Exactly 2, so the failed attempts at the second job were not counted as stored.
  EXPECT_EQ(Sample(after, "stelvar_records_stored_total{kind=\"job\"}"), 2) << after;
  EXPECT_GT(Sample(after, "stelvar_db_wait_seconds_total"), 0) << after;

  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->AwaitExit(10s), 0) << svc->Log();
}

// The socket is bound but never put into the listening state. That reserves the port against other
// programs while connections to it are refused.
TEST_F(ServiceTest, AStoreThatCannotStartEndsTheServiceWithStatusOneWithoutShutDown) {
  // A port on which nothing listens.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from the initialisation, which lets the system pick a free port;
  // getsockname then reads the choice back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  SetParams({{"dburi", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))}});

  auto svc = Start();
  // The socket is closed only after this wait, so the port stays reserved during all of the
  // service's attempts to connect.
  EXPECT_EQ(svc->AwaitExit(120s), 1) << svc->Log();
  ::close(fd);
  const std::string log = svc->Log();
  EXPECT_EQ(Count(log, "level=\"error\" msg=\"Failed to initialize DB : "), 1) << log;
  // A store that never came up must not report that it went down.
  EXPECT_THAT(log, Not(HasSubstr("Collector DB Connection has gone down")));
  EXPECT_THAT(log, Not(HasSubstr("Stelvar: Initialized and starting to listen")));
  EXPECT_EQ(Liveness(), -1);
}

TEST_F(ServiceTest, AConsumerThatCannotBeCreatedShutsTheStoreDownAndEndsWithStatusOne) {
  // Both settings change together: plain connections instead of TLS, to a loopback port where no
  // broker is expected to answer.
  SetParams({{"kafkasecuremode", "no"}, {"kafkauri", "127.0.0.1:1"}});
  auto svc = Start();
  EXPECT_EQ(svc->AwaitExit(180s), 1) << svc->Log();
  const std::string log = svc->Log();
  const auto failed = log.find("Stelvar:Error while creating consumer for Message Queue data: ");
  const auto storeDown = log.find("Collector DB Connection has gone down");
  // Both positions are checked first, since npos on the right-hand side would let the order check
  // pass.
  ASSERT_NE(failed, std::string::npos) << log;
  ASSERT_NE(storeDown, std::string::npos) << log;
  EXPECT_LT(failed, storeDown);
}

// The real three-minute path, once: three attempts 60 s apart, liveness answering throughout,
// and a SIGTERM sent during the pauses that waits for the end of start-up.
TEST_F(ServiceTest, AKeyThatCannotBeLoadedGivesThreeRetryLinesAndStatusOne) {
  auto svc = Start("etc-opt-nokey");
  // The count in the message starts at 0, so this is the line of the first failed attempt, written
  // before the first pause.
  ASSERT_TRUE(svc->AwaitLog(", retrying in 1m0s for the 0 time", 60s)) << svc->Log();
  EXPECT_EQ(Liveness(), 200);
  const Answer ready = LivenessRequest("GET", "/api/v1/stelvar/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "starting: the service key is not loaded yet\n");
  // Sent in the first pause. The next retry line and the process still running after it show that
  // the signal did not cut start-up short.
  svc->Signal(SIGTERM);
  // The limit is the 60 s pause plus 30 s of margin.
  ASSERT_TRUE(svc->AwaitLog(", retrying in 1m0s for the 1 time", 90s)) << svc->Log();
  EXPECT_FALSE(svc->Ended());
  EXPECT_EQ(Liveness(), 200);
  ASSERT_TRUE(svc->AwaitLog(", retrying in 1m0s for the 2 time", 90s)) << svc->Log();
  EXPECT_EQ(Liveness(), 200);
  // The third failure is followed by a pause as well, so the exit comes up to a minute after its
  // line. The status is 1 for the failed start, not the 0 of an orderly stop nor 143 (128 + 15)
  // for a death by SIGTERM.
  EXPECT_EQ(svc->AwaitExit(90s), 1) << svc->Log();
  // Three pauses of 60 s each make 180 s the shortest possible run.
  EXPECT_GE(svc->Lifetime(), 180s);
  const std::string log = svc->Log();
  EXPECT_EQ(Count(log, "retrying in 1m0s for the"), 3) << log;
  EXPECT_EQ(Count(log, "level=\"error\" msg=\"Failed to initialize the VESK key\""), 1) << log;
  EXPECT_LT(log.find("for the 2 time"), log.find("Failed to initialize the VESK key"));
  // The key comes before the database in start-up, so without a key no attempt to open the store
  // may be logged as failed.
  EXPECT_THAT(log, Not(HasSubstr("Failed to initialize DB")));
}

}  // namespace
}  // namespace stelvar

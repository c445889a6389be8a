// stelvarctl against the real servers, run as an operator runs it on the service's host: in the
// service's working directory, with the service's environment and its key folder (see
// service_fixture.h for how a run is isolated).

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/config/config_params.h"
#include "src/config/czk.h"
#include "src/config/testing/zk_env.h"
#include "tests/integration/service_fixture.h"

namespace stelvar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Env;
using e2e::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kChunk =
    R"({"chunkid":"c-1","objectid":"o-1","targetname":"east","bucketname":"b1",)"
    R"("timestamp":"t-1"})";

class CtlTest : public e2e::ServiceFixture {
 protected:
  struct Outcome {
    int status = -1;
    std::string output;  // standard output and error together
  };

  // stelvarctl with `args`, with the key folder `etcOpt`, the server UUID `uuid` and the
  // service's liveness address, and `env` set over the tree settings for this run.
  Outcome Ctl(const fs::path& etcOpt, const std::string& uuid, std::vector<std::string> args,
              const std::vector<std::pair<const char*, std::string>>& env = {}) {
    HandOverTreeSettings();
    for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
    args.insert(args.begin(), e2e::Program("stelvarctl"));
    const fs::path log = root_ / ("ctl-" + std::to_string(++ctlRuns_) + ".log");
    e2e::ServiceProcess p(etcOpt, work_, uuid, log, args, endpoints_.Env());
    const int status = p.AwaitExit(120s);
    return {status, p.Log()};
  }
  Outcome Ctl(std::vector<std::string> args) {
    return Ctl(root_ / "etc-opt", uuid_, std::move(args));
  }

  // No secret of the test servers in a text.
  static void ExpectNoSecret(const std::string& text) {
    EXPECT_THAT(text, Not(HasSubstr(Env("STELVAR_TEST_MYSQL_PASSWORD"))));
    EXPECT_THAT(text, Not(HasSubstr(Env("STELVAR_TEST_ZK_DIGEST_PASSWORD"))));
  }

  int ctlRuns_ = 0;
};

// The first installation as the operator guide gives it: a parameters file, `init`, the key
// material, `check`, then the service starts and stores records. Then the position moves.
TEST_F(CtlTest, FirstInstallIsInitCheckAndStartAndThePositionMoves) {
  // The suite's encrypted password, put back for the tests after this one.
  const config::ConfigValue suiteCred = config::GetConfigParam("db_cred");
  ASSERT_FALSE(suiteCred.err);
  struct Restore {
    std::string value;
    ~Restore() { EXPECT_FALSE(config::SetConfigParam("db_cred", value)); }
  } restore{suiteCred.value};
  {
    base::Error err;
    std::unique_ptr<zk::Client> admin = czkEnv_->AdminClient(&err);
    ASSERT_FALSE(err) << err.text();
    for (const config::ConfigParam& p : config::configParams) {
      ASSERT_FALSE(
          config::testing::DeleteTree(*admin, config::configPath + "/" + std::string(p.name)));
    }
  }
  const fs::path first = root_ / "first";
  const fs::path etcOpt = first / "etc-opt";
  fs::create_directories(etcOpt / "ambrel/vesk/certs");
  e2e::WriteFile(first / "stelvar.params",
                 "# plain parameters\n"
                 "kafkauri        = " +
                     Env("STELVAR_TEST_KAFKA_SSL") +
                     "\n"
                     "kafkasecuremode = yes\n"
                     "dburi           = " +
                     Env("STELVAR_TEST_MYSQL_ADDR") +
                     "\n"
                     "dbuser          = " +
                     Env("STELVAR_TEST_MYSQL_USER") +
                     "\n"
                     "dbsecure        = no\n"
                     "loglevel        = info\n");
  Outcome o = Ctl(etcOpt, "", {"init", (first / "stelvar.params").string()});
  ASSERT_EQ(o.status, 0) << o.output;
  EXPECT_THAT(o.output, HasSubstr("with 6 values from"));

  const std::string uuid = e2e::RandomUUID();
  const fs::path secrets = first / "secrets";
  fs::create_directories(secrets);
  e2e::WriteFile(secrets / "db-password", Env("STELVAR_TEST_MYSQL_PASSWORD"));
  const std::vector<std::vector<std::string>> keySteps = {
      {"genrsa", "--bits", "2048", "--private",
       (etcOpt / "ambrel/vesk/certs/eprivatekey.pem").string(), "--public",
       (secrets / "public.pem").string()},
      {"genkey", "--out", (secrets / "service.key").string()},
      {"wrap", "--public", (secrets / "public.pem").string(), "--service-key",
       (secrets / "service.key").string(), "--zk-server-key", uuid},
      {"encrypt", "--service-key", (secrets / "service.key").string(), "--password",
       (secrets / "db-password").string(), "--zk-param", "db_cred"},
  };
  for (const auto& step : keySteps) {
    o = Ctl(etcOpt, uuid, step);
    ASSERT_EQ(o.status, 0) << step[0] << ": " << o.output;
  }
  fs::remove_all(secrets);

  o = Ctl(etcOpt, uuid, {"check"});
  EXPECT_EQ(o.status, 0) << o.output;
  for (const char* line : {"tree         ok\n", "service key  ok\n", "credentials  ok\n",
                           "database     ok\n", "kafka        ok\n", "topic        ok\n"}) {
    EXPECT_THAT(o.output, HasSubstr(line));
  }
  // dbsecure = no: said once, by check's own line.
  EXPECT_EQ(e2e::Count(o.output, "not encrypted"), 1) << o.output;
  EXPECT_THAT(o.output, HasSubstr("warning      the database connection is not encrypted"));
  ExpectNoSecret(o.output);

  auto svc = std::make_unique<e2e::ServiceProcess>(etcOpt, work_, uuid, root_ / "first-1.log",
                                                   std::vector<std::string>{}, endpoints_.Env());
  Produce(kChunk);
  ASSERT_TRUE(Eventually([&] { return Rows("chunkEventTable").size() == 1; }, 60s)) << svc->Log();
  // While the service runs here, moving the position is refused.
  o = Ctl(etcOpt, uuid, {"position", "set", "0"});
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_THAT(o.output, HasSubstr("the service answers on 127.0.0.1 port " +
                                  std::to_string(endpoints_.liveness) + " of this host"));
  svc->Signal(SIGTERM);
  ASSERT_EQ(svc->AwaitExit(10s), 0) << svc->Log();

  o = Ctl(etcOpt, uuid, {"position"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_THAT(o.output, Not(HasSubstr("not encrypted")));
  EXPECT_THAT(o.output, HasSubstr("stored position:  1\n"));
  EXPECT_THAT(o.output, HasSubstr("group stelvar offset: 1\n"));
  EXPECT_THAT(o.output, HasSubstr("partition 0:      records 0 to 0 kept, next written 1\n"));
  EXPECT_THAT(o.output, HasSubstr("behind:           0\n"));

  // Back to the first record: the next start stores it again.
  o = Ctl(etcOpt, uuid, {"position", "set", "0"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_THAT(o.output, HasSubstr("stop it first"));
  EXPECT_THAT(o.output, HasSubstr("partition 0 is now 0; the service starts there\n"));
  EXPECT_THAT(Ctl(etcOpt, uuid, {"position"}).output, HasSubstr("stored position:  0\n"));
  svc = std::make_unique<e2e::ServiceProcess>(etcOpt, work_, uuid, root_ / "first-2.log",
                                              std::vector<std::string>{}, endpoints_.Env());
  ASSERT_TRUE(Eventually([&] { return Rows("chunkEventTable").size() == 2; }, 60s)) << svc->Log();
  svc->Signal(SIGTERM);
  ASSERT_EQ(svc->AwaitExit(10s), 0) << svc->Log();

  o = Ctl(etcOpt, uuid, {"position", "reset"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_THAT(o.output, HasSubstr("removed the stored position of ReportingEvents partition 0"));
  o = Ctl(etcOpt, uuid, {"position"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_THAT(o.output, HasSubstr("stored position:  none"));
  EXPECT_THAT(Rows("consumerOffsetTable"), ::testing::IsEmpty());
}

// In group mode each partition has its own position: position lists every stored one, and
// --partition shows and moves one alone.
TEST_F(CtlTest, PositionOfEachPartition) {
  ASSERT_FALSE(admin_->AddPartitions(e2e::kTopic, 3));
  Produce(kChunk);
  Produce(kChunk);
  Outcome o = Ctl({"position", "set", "1"});
  ASSERT_EQ(o.status, 0) << o.output;
  ASSERT_FALSE(server_
                   ->Exec("INSERT INTO VESKReporting.consumerOffsetTable (topicname, partitionid, "
                          "nextoffset, metadata, updatetime) VALUES ('" +
                          std::string(e2e::kTopic) + "', 2, 0, 'Next Offset to consume', NOW(6))")
                   .err);

  o = Ctl({"position"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_THAT(o.output, HasSubstr("partition 0: stored 1, group stelvar offset 0, records 0 to 1 "
                                  "kept, next written 2, behind 1\n"));
  EXPECT_THAT(o.output, HasSubstr("partition 2: stored 0, group stelvar offset none, records 0 "
                                  "to -1 kept, next written 0, behind 0\n"));
  EXPECT_THAT(o.output, Not(HasSubstr("partition 1:")));

  o = Ctl({"position", "--partition", "2", "set", "5"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_THAT(o.output, HasSubstr("partition 2 is now 5; the service starts there\n"));
  o = Ctl({"position", "--partition", "2"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_THAT(o.output, HasSubstr("stored position:  5\n"));
  EXPECT_THAT(o.output, HasSubstr("partition 2:      records 0 to -1 kept, next written 0\n"));
  o = Ctl({"position", "--partition", "0"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_THAT(o.output, HasSubstr("stored position:  1\n"));
  EXPECT_THAT(o.output, HasSubstr("partition 0:      records 0 to 1 kept, next written 2\n"));
}

// check names the step that fails and shows the steps that cannot run after it as skipped, with
// the reason; a server that never answers holds it up for a bounded time only. Its output holds
// the service code's errors at most: no debug line, whatever the tree's level (the fixture's is
// debug).
TEST_F(CtlTest, CheckNamesTheStepThatFailsAndSkipsWhatCannotRun) {
  // Accepts connections (the kernel does, into the backlog) and never says a word.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silentAddr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct CloseSilent {
    int fd;
    ~CloseSilent() { ::close(fd); }
  } closeSilent{silent};

  const struct {
    const char* name;
    const char* etcOpt;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::pair<const char*, std::string>> env;
    bool deleteTopic;
    std::vector<std::string> lines;  // what the output holds, each a whole line or its start
  } cases[] = {
      {"no ZooKeeper",
       "etc-opt",
       {},
       {{"ZK_URI", "127.0.0.1:1"}},
       false,
       // The later steps say why they were skipped: the tree's error ("needs the tree") or,
       // when its three attempts and their pauses outlast check's bound of a step (a slow
       // build), that check gave up waiting at the tree.
       {"tree         ", "service key  skipped: ", "credentials  skipped: ",
        "database     skipped: ", "kafka        skipped: ", "topic        skipped: "}},
      {"no private key",
       "etc-opt-nokey",
       {},
       {},
       false,
       {"tree         ok\n", "service key  ", "credentials  skipped: needs the service key\n",
        "database     skipped: needs the service key\n", "kafka        ok\n", "topic        ok\n"}},
      {"no database server",
       "etc-opt",
       {{"dburi", "127.0.0.1:1"}},
       {},
       false,
       {"tree         ok\n", "service key  ok\n", "credentials  ok\n", "database     ",
        "kafka        ok\n", "topic        ok\n"}},
      {"a database server that never answers",
       "etc-opt",
       {{"dburi", silentAddr}},
       {},
       false,
       {"credentials  ok\n",
        "database     no answer within 10 s from the database server at " + silentAddr + "\n",
        "kafka        skipped: check gave up waiting at database\n",
        "topic        skipped: check gave up waiting at database\n"}},
      {"no Kafka broker",
       "etc-opt",
       {{"kafkauri", "127.0.0.1:1"}},
       {},
       false,
       {"database     ok\n", "kafka        ", "topic        skipped: needs kafka\n"}},
      {"no topic",
       "etc-opt",
       {},
       {},
       true,
       {"database     ok\n", "kafka        ok\n",
        "topic        partition 0 of the topic ReportingEvents does not exist ("}},
      {"no topic in the group mode",
       "etc-opt",
       {{"consumermode", "group"}},
       {},
       true,
       {"kafka        ok\n", "topic        the topic ReportingEvents does not exist ("}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.deleteTopic) {
      ASSERT_FALSE(admin_->DeleteTopic(e2e::kTopic));
    }
    SetParams(c.params);
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = Ctl(root_ / c.etcOpt, uuid_, {"check"}, c.env);
    const auto took = std::chrono::steady_clock::now() - started;
    HandOverTreeSettings();  // this process's own tree settings back, ZK_URI among them
    EXPECT_EQ(o.status, 1) << o.output;
    // Each line at the start of a line; one given by its start only is the failing step's, which
    // says why, and not "ok".
    const std::string output = "\n" + o.output;
    for (const std::string& line : c.lines) {
      const std::size_t at = output.find("\n" + line);
      ASSERT_NE(at, std::string::npos) << line << "\n" << o.output;
      if (line.back() == '\n') continue;
      const std::size_t from = at + 1 + line.size();
      const std::string rest = output.substr(from, output.find('\n', from) - from);
      EXPECT_FALSE(rest.empty() || rest.starts_with("ok") || rest.starts_with("skipped"))
          << line << rest;
    }
    EXPECT_THAT(o.output, Not(HasSubstr("level=\"debug\""))) << o.output;
    EXPECT_THAT(o.output, Not(HasSubstr("Configured Kafka URI")));
    // Held up by one step at most, for at most its bound (and the process's start).
    EXPECT_LT(took, 25s) << o.output;
    ExpectNoSecret(o.output);
    // Back to the fixture's state for the next case.
    SetParams({{"dburi", Env("STELVAR_TEST_MYSQL_ADDR")},
               {"kafkauri", Env("STELVAR_TEST_KAFKA_SSL")},
               {"consumermode", "partition0"}});
    if (c.deleteTopic) {
      ASSERT_FALSE(admin_->CreateTopic(e2e::kTopic));
    }
  }
}

}  // namespace
}  // namespace stelvar

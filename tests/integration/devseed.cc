// stelvar-devseed: prepares a local stack for the service (scripts/run-local).
//
//   stelvar-devseed params NAME=VALUE...   sets configuration parameters in the tree
//   stelvar-devseed topic BROKERS TOPIC GROUP
//                                         creates a one-partition topic (plaintext listener) and
//                                         commits offset 0 for GROUP, so that a consumer of the
//                                         group starts at the topic's first record
//
// Only for values that are no secret (addresses, user names, the log level): they come from the
// command line. Secrets are written with stelvarctl. Tree writes use the service's own
// settings (ZK_URI, the digest password, the certificate files below the working directory).
// Exit status: 0 done, 1 failed, 2 usage.

#include <cstdio>
#include <string>

#include "src/config/config_params.h"
#include "src/kafka/testing/broker.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  stelvar-devseed params NAME=VALUE...\n"
    "  stelvar-devseed topic BROKERS TOPIC GROUP\n";

int Params(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "stelvar-devseed: %s is not NAME=VALUE\n%s", arg.c_str(), kUsage);
      return 2;
    }
    const std::string name = arg.substr(0, eq);
    if (stelvar::config::IsValidParamName(name) == nullptr) {
      std::fprintf(stderr, "stelvar-devseed: no configuration parameter %s\n", name.c_str());
      return 1;
    }
    if (stelvar::Error err = stelvar::config::SetConfigParam(name, arg.substr(eq + 1))) {
      std::fprintf(stderr, "stelvar-devseed: setting %s: %s\n", name.c_str(), err.text().c_str());
      return 1;
    }
  }
  return 0;
}

int Topic(const std::string& brokers, const std::string& topic, const std::string& group) {
  stelvar::kafka::testing::Admin admin(brokers);
  stelvar::Error err = admin.CreateTopic(topic);
  if (!err) err = admin.Commit(group, topic, 0, "Next Offset to consume");
  if (err) {
    std::fprintf(stderr, "stelvar-devseed: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "params" && argc > 2) return Params(argc, argv);
  if (cmd == "topic" && argc == 5) return Topic(argv[2], argv[3], argv[4]);
  std::fputs(kUsage, stderr);
  return 2;
}

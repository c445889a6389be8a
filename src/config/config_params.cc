/*
 * Reads and writes named settings as ZooKeeper nodes, and follows the log-level node from a
 * detached thread. Get and Set go through prepareParam, which obtains the session, looks the name
 * up in the table and creates the node with its default, so that the read or write after it finds
 * a node. GetLogLevelW arms the first watch and hands it to watchLogLevel, which sends what it
 * re-reads into the channel the caller received. GetServerKeyConfig runs czkZavezederInitCheck
 * first, so a missing key node is told apart from a missing subtree.
 */
#include "src/config/config_params.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "src/config/czk.h"

namespace stelvar::config {

const std::array<ConfigParam, 29> configParams = {{
    {"loglevel", "error"},
    {"throttleenabled", "false"},
    {"throttleduration", "60"},
    {"throttlefilelimit", "100"},
    {"dbuser", ""},
    {"dburi", ""},
    {"dbsecure", "no"},
    {"dbclientca", ""},
    {"dbclientcert", ""},
    {"dbclientkey", ""},
    {"dbconnparam", ""},
    {"osuri", ""},
    {"ossecuremode", "yes"},
    {"esuri", ""},
    {"essecuremode", "yes"},
    {"zkuri", ""},
    {"kafkauri", ""},
    {"kafkasecuremode", "yes"},
    {"clusterenabled", "no"},
    {"cbvprefix", "_CBV"},
    {"veskkey", "", /*secret=*/true},
    {"ldapadmin", ""},
    {"ldapserverctx", ""},
    {"ldaphost", ""},
    {"db_cred", "", /*secret=*/true},
    {"domainnames", ""},
    {"hostaddress", ""},
    {"rsa", "", /*secret=*/true},
    {"consumermode", "partition0"},
}};

namespace {

// Pause before the log-level watch reads the node again after a failed read.
constexpr std::chrono::seconds kWatchRetryPause{1};

std::string paramPath(const ConfigParam& p) { return fmt::format("{}/{}", configPath, p.name); }

// The open session, opening it first when there is none.
zk::Client* session(Error* err) {
  if (zk::Client* c = zkConn()) return c;
  // The assignment is the test: a set Error means the session could not be opened, and the caller
  // gets it through `err` along with null.
  if ((*err = InitCZK())) return nullptr;
  return zkConn();
}

// Session, name check and default creation shared by Get and Set.
const ConfigParam* prepareParam(std::string_view name, zk::Client** conn, Error* err) {
  *conn = session(err);
  if (!*conn) return nullptr;
  const ConfigParam* row = IsValidParamName(name);
  if (!row) {
    *err = base::Text("Invalid config parameter");
    return nullptr;
  }
  if ((*err = initConfigParam(*row))) return nullptr;
  return row;
}

void watchLogLevel(std::shared_ptr<zk::Watch> watch, std::shared_ptr<log::LevelChannel> changes) {
  for (;;) {
    const zk::Event ev = watch->Wait();
    // Only a test closes the session on purpose; its watches end with it.
    if (zk::ErrorCode(ev.err) == zk::kClosing) return;
    // A ZooKeeper watch fires once, so each notification needs a new read that arms a new watch; a
    // failed read is tried again here.
    for (;;) {
      zk::Client* conn = zkConn();
      if (!conn) return;
      zk::GetWResult r = conn->GetW(logLevelPath);
      if (!r.err) {
        // Stored before Send, which may block: a change made meanwhile fires this new watch, and
        // the next Wait picks it up.
        watch = std::move(r.watch);
        if (!changes->Send(r.data.value_or(std::string()))) return;  // the receiver closed it
        break;
      }
      std::this_thread::sleep_for(kWatchRetryPause);
    }
  }
}

}  // namespace

const ConfigParam* IsValidParamName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    // ASCII only and independent of the locale: 'D' becomes 'd' while '_' stays, so "DB_CRED"
    // finds "db_cred".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const ConfigParam& p : configParams) {
    if (p.name == lower) return &p;
  }
  return nullptr;
}

Error initConfigParam(const ConfigParam& param) {
  Error err;
  zk::Client* conn = session(&err);
  if (!conn) return err;
  return initzNode(*conn, paramPath(param), std::string(param.defaultValue));
}

ConfigValue GetConfigParam(std::string_view name) {
  zk::Client* conn = nullptr;
  Error err;
  const ConfigParam* row = prepareParam(name, &conn, &err);
  if (!row) return {{}, err};
  zk::GetResult r = conn->Get(paramPath(*row));
  if (r.err) return {{}, r.err};
  return {r.data.value_or(std::string()), {}};
}

Error SetConfigParam(std::string_view name, std::string_view value) {
  zk::Client* conn = nullptr;
  Error err;
  const ConfigParam* row = prepareParam(name, &conn, &err);
  if (!row) return err;
  const std::string path = paramPath(*row);
  zk::ExistsResult ex = conn->Exists(path);
  if (ex.err) return ex.err;
  // Passing the version just read makes this a compare-and-set: a node fresh from its default has
  // version 0 and this write makes it 1, unless another write came in between.
  return conn->Set(path, std::string(value), ex.stat.version).err;
}

LogLevelW GetLogLevelW() {
  Error err;
  zk::Client* conn = session(&err);
  if (!conn) return {{}, nullptr, err};
  zk::GetWResult r = conn->GetW(logLevelPath);
  if (r.err) return {{}, nullptr, r.err};
  // Reached only after a successful read, so a failure starts no thread. The returned text and the
  // watch come from the same read, so a change right after it still fires.
  auto changes = std::make_shared<log::LevelChannel>();
  // Lives until the process ends, like the session it watches.
  std::thread(watchLogLevel, std::move(r.watch), changes).detach();
  return {r.data.value_or(std::string()), std::move(changes), {}};
}

Error czkZavezederInitCheck() {
  Error err;
  zk::Client* conn = session(&err);
  if (!conn) return err;
  // Parents first: ZooKeeper refuses to create a node whose parent is missing.
  for (const std::string* path :
       {&zavezederPath, &dataServersPath, &dataGatewaysPath, &serverKeyPath}) {
    zk::ExistsResult ex = conn->Exists(*path);
    if (ex.err) {
      return base::New("ErrCreateFailed", "Error while creating root zavezeder node", ex.err);
    }
    if (ex.exists) continue;
    if (Error e = czkCreateNode(*path, std::nullopt)) {
      // Made meanwhile by another client starting at the same time: there now, as wanted.
      if (conn->Exists(*path).exists) continue;
      return base::New("ErrCreateFailed", "Error while creating root agent config object", e);
    }
  }
  return {};
}

ServerKeyConfig GetServerKeyConfig(std::string_view uuid) {
  ServerKeyConfig out;
  if ((out.err = czkZavezederInitCheck())) return out;
  zk::Client* conn = zkConn();
  const std::string path = fmt::format("{}/{}", serverKeyPath, uuid);
  zk::ExistsResult ex = conn->Exists(path);
  out.stat = ex.stat;
  if (ex.err) {
    out.err = base::New("ErrConfigWriteFailed", fmt::format("Error while checking object {}", uuid),
                        ex.err);
    return out;
  }
  if (!ex.exists) return out;
  zk::GetResult r = conn->Get(path);
  out.found = true;
  // A node with null data gives an empty string here, so `found` is what tells it from an absent
  // node.
  out.data = r.data.value_or(std::string());
  out.stat = r.stat;
  out.err = r.err;
  return out;
}

}  // namespace stelvar::config

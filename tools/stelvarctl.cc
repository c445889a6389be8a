// stelvarctl: the operator's command line for stelvar. It makes what the service reads for its
// credentials (genrsa, genkey, wrap, encrypt), reads and writes the plain configuration
// parameters (get, set, list, init), walks the service's start-up steps (check) and shows or
// moves the consumer's stored position (position). `stelvarctl --help` lists the commands.
//
// Secrets are read from files or standard input ("-"), never from the command line, and never
// printed: a secret parameter is shown as set or not set only. Files are written with mode 0600,
// under a temporary name beside the target that is then renamed over it, so a target holds its
// old content or all of the new. An existing file is replaced only with --force; without it the
// command refuses before it generates, reads or writes anything. The tree, the database and
// Kafka are reached with the service's own settings and code.
//
// A confirmation goes to standard output; messages and the service code's log lines go to
// standard error. Exit status: 0 done, 1 failed, 2 usage.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/fd.h"
#include "src/base/strings.h"
#include "src/base/wipe.h"
#include "src/config/config_params.h"
#include "src/config/czk.h"
#include "src/consumer/consumer.h"
#include "src/crypt/db_creds.h"
#include "src/crypt/gcm.h"
#include "src/crypt/rsa_key.h"
#include "src/crypt/secret.h"
#include "src/crypt/service_key.h"
#include "src/http/server.h"
#include "src/kafka/client.h"
#include "src/kafka/kafka.h"
#include "src/log/log.h"
#include "src/service/service.h"
#include "src/sql/sql.h"
#include "src/store/db.h"
#include "src/store/writer.h"
#include "src/zk/errors.h"

namespace stelvar::ctl {
namespace {

using crypt::SecretString;
using Opts = std::map<std::string, std::string>;

constexpr std::string_view kTopic = "ReportingEvents";
constexpr std::string_view kGroup = "stelvar";

int Fail(const std::string& message) {
  std::fprintf(stderr, "stelvarctl: %s\n", message.c_str());
  return 1;
}

// The one-line confirmation of a command that succeeded.
int Done(const std::string& message) {
  std::printf("%s\n", message.c_str());
  return 0;
}

// The largest value written to a tree node. ZooKeeper refuses a request larger than its
// jute.maxbuffer (1 MiB less one byte unless the ensemble is configured otherwise) and drops the
// connection; the node's path and the request's framing take the rest.
constexpr std::size_t kMaxNodeValue = 1000000;
// The largest key, public key or password file (a 16384-bit RSA key in PEM is about 13 KB).
constexpr std::size_t kMaxKeyFile = 64 * 1024;
// The largest parameter file for init: all the values, each below kMaxNodeValue in practice far
// below it, fit with room to spare.
constexpr std::size_t kMaxParamFile = 2 * 1024 * 1024;

// A path, a name or a value from the command line, a file or the tree, as a message shows it:
// control bytes escaped; a name or value also shortened, a path not.
std::string PathText(std::string_view path) {
  return base::Printable(path, std::string_view::npos);
}
std::string Text(std::string_view nameOrValue) { return base::Printable(nameOrValue); }

// Whether `value` fits a tree node; the refusal names `name` and the sizes, never the value.
Error FitsANode(std::string_view name, std::string_view value) {
  if (value.size() <= kMaxNodeValue) return {};
  return base::Text("the value of " + Text(name) + " is " + std::to_string(value.size()) +
                    " bytes; a configuration node holds at most " + std::to_string(kMaxNodeValue));
}

struct Read {
  SecretString data;
  Error err;
  bool tooLarge = false;  // the error is the size bound's
};

// The whole file, or standard input for "-", when it holds at most `limit` bytes; a larger one
// is refused with `what` (what the file is meant to hold) after reading no more than `limit` + 1
// bytes, a regular file by its size before any read. The buffer is allocated once, so with
// `secret` no copy of the content is left behind in released memory: the buffers are wiped.
Read ReadBounded(const std::string& path, std::size_t limit, const char* what) {
  const std::string name = path == "-" ? "standard input" : PathText(path);
  base::Fd opened(path == "-" ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (path != "-" && !opened.valid()) return {{}, base::FromErrno(errno, "open " + name)};
  const int fd = path == "-" ? STDIN_FILENO : opened.get();
  const auto tooLarge = [&] {
    return base::Text(name + " is larger than " + std::to_string(limit) + " bytes, more than " +
                      what + " holds");
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    return {{}, tooLarge(), true};
  }
  std::string data(limit + 1, '\0');
  std::size_t used = 0;
  Error err;
  while (used < data.size()) {
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::FromErrno(errno, "read " + name);
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (err || used > limit) {
    base::Wipe(data);
    return {{}, err ? err : tooLarge(), !err};
  }
  data.resize(used);  // keeps the buffer, which the SecretString wipes whole
  return {SecretString(std::move(data)), {}};
}

Read ReadSecret(const std::string& path) {
  return ReadBounded(path, kMaxKeyFile, "a key or password file");
}

// Whether anything (a file, a folder, a link even when dangling) is at `path`.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Error ExistsError(const std::string& path) {
  return base::Text(PathText(path) + " exists; pass --force to replace it");
}

struct [[nodiscard]] OpenedFolder {
  base::Fd fd;  // open for reading, so that it can be flushed
  Error err;
};

// The folder `folder` (a relative one from the working folder), walked one name at a time
// without letting the kernel follow a symbolic link on the way: a link is followed only when it
// belongs to root or to this user, as anyone else's may have been planted to send a key file
// where its owner can read or replace it. Once open, the folder stays the one checked whatever
// happens to its path.
OpenedFolder OpenFolder(const std::string& folder) {
  constexpr int kMaxLinks = 40;   // as many as the kernel's own walk follows
  std::vector<std::string> todo;  // the names still to walk, the next one last
  const auto push = [&todo](std::string_view path) {
    std::vector<std::string> names = base::SplitList(path, '/');
    for (auto n = names.rbegin(); n != names.rend(); ++n) {
      if (!n->empty() && *n != ".") todo.push_back(std::move(*n));
    }
  };
  const auto openAt = [](int at, const char* name, int flags) {
    return base::Fd(::openat(at, name, flags | O_CLOEXEC));
  };
  bool absolute = folder.starts_with('/');
  base::Fd dir = openAt(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY);
  if (!dir.valid()) return {{}, base::FromErrno(errno, absolute ? "open /" : "open .")};
  push(folder);
  // The path walked so far, for messages: the given one with each followed link's target in
  // place of the link's name.
  std::string walked;
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    const std::size_t parentEnd = walked.size();
    walked += (walked.empty() && !absolute ? "" : "/") + name;
    const std::string shown = PathText(walked);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return {{}, base::FromErrno(errno, shown)};
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return {
            {},
            base::Text(shown + " is a symbolic link owned by user " + std::to_string(st.st_uid) +
                       "; only links owned by root or by the user running stelvarctl are "
                       "followed to a file it writes")};
      }
      if (++links > kMaxLinks) return {{}, base::FromErrno(ELOOP, shown)};
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return {{}, base::FromErrno(errno, "read the link " + shown)};
      target.resize(static_cast<std::size_t>(n));
      walked.resize(parentEnd);
      if (target.starts_with('/')) {
        absolute = true;
        walked.clear();
        dir = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
        if (!dir.valid()) return {{}, base::FromErrno(errno, "open /")};
      }
      push(target);
      continue;
    }
    // O_NOFOLLOW: a link put in place since the check above is refused, not followed.
    base::Fd next = openAt(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!next.valid()) return {{}, base::FromErrno(errno, shown)};
    dir = std::move(next);
  }
  base::Fd readable = openAt(dir.get(), ".", O_RDONLY | O_DIRECTORY);
  if (!readable.valid()) return {{}, base::FromErrno(errno, "open " + PathText(folder))};
  return {std::move(readable), {}};
}

// Six random characters for a temporary file's name.
std::string RandomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(now >> (8 * i));
    }
  }
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

// One output file, written in two steps: Write opens the target's folder (OpenFolder), puts the
// data in a new temporary file there and flushes it to the disk; Commit renames it to the target
// and flushes the folder. Both act on the folder opened by Write, not on its path again. The
// temporary file has mode 0600 from its creation and is removed if the object goes before a
// successful Commit, so a failure leaves the target as it was.
class StagedFile {
 public:
  explicit StagedFile(std::string target) : target_(std::move(target)) {
    const std::filesystem::path path(target_);
    folder_ = path.parent_path().string();
    if (folder_.empty()) folder_ = ".";
    name_ = path.filename().string();
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (!temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
  }

  Error Write(std::string_view data) {
    const std::string shown = PathText(target_);
    if (name_.empty() || name_ == "." || name_ == "..") {
      return base::Text(shown + " names a folder, not a file");
    }
    OpenedFolder folder = OpenFolder(folder_);
    if (folder.err) return base::Text("cannot write " + shown + ": " + folder.err.text());
    dir_ = std::move(folder.fd);
    base::Fd fd;
    std::string temp;
    for (int attempt = 0; !fd.valid(); ++attempt) {
      temp = "." + name_ + "." + RandomSuffix();
      // Created with mode 0600; O_EXCL and O_NOFOLLOW: never a file or link already there.
      fd = base::Fd(::openat(dir_.get(), temp.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid() && (errno != EEXIST || attempt == 100)) {
        return base::FromErrno(errno, "create a temporary file for " + shown);
      }
    }
    temp_ = std::move(temp);
    const std::string tempShown = PathText(folder_ + "/" + temp_);
    // Exactly 0600 whatever the umask took away; never wider at any moment.
    if (::fchmod(fd.get(), 0600) != 0) return base::FromErrno(errno, "chmod " + tempShown);
    if (Error err = base::WriteAll(fd.get(), data, "write " + tempShown)) return err;
    if (::fsync(fd.get()) != 0) return base::FromErrno(errno, "fsync " + tempShown);
    if (::close(fd.release()) != 0) return base::FromErrno(errno, "close " + tempShown);
    return {};
  }

  // Without `replace` an existing target is kept and the call fails with ExistsError, also when
  // the target appeared after the command's first check.
  Error Commit(bool replace) {
    const int dir = dir_.get();
    int rc = ::renameat2(dir, temp_.c_str(), dir, name_.c_str(), replace ? 0 : RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL && !replace) {
      // File systems that cannot rename without replacing (NFS among them) can link.
      rc = ::linkat(dir, temp_.c_str(), dir, name_.c_str(), 0);
      if (rc == 0) ::unlinkat(dir, temp_.c_str(), 0);
    }
    if (rc != 0) {
      if (errno == EEXIST) return ExistsError(target_);
      return base::FromErrno(
          errno, "rename " + PathText(folder_ + "/" + temp_) + " to " + PathText(target_));
    }
    temp_.clear();
    if (::fsync(dir) != 0) return base::FromErrno(errno, "fsync " + PathText(folder_));
    return {};
  }

  // Removes the target that Commit put in place.
  void Remove() { ::unlinkat(dir_.get(), name_.c_str(), 0); }

 private:
  // Constant after construction
  std::string target_;
  std::string folder_;
  std::string name_;  // the target's name in its folder

  base::Fd dir_;      // the folder, once Write opened it
  std::string temp_;  // the written temporary file not yet renamed, if any
};

// Writes the file with mode 0600; an existing one is replaced only when `replace` is set.
Error WriteFile0600(const std::string& path, std::string_view data, bool replace) {
  StagedFile file(path);
  if (Error err = file.Write(data)) return err;
  return file.Commit(replace);
}

bool Force(const Opts& opts) { return opts.count("--force") > 0; }

// Stores raw bytes as a configuration parameter or as a server's key node.
Error WriteToTree(const Opts& opts, std::string_view data) {
  if (auto p = opts.find("--zk-param"); p != opts.end()) {
    if (Error err = FitsANode(p->second, data)) return err;
    return config::SetConfigParam(p->second, data);
  }
  const std::string& uuid = opts.at("--zk-server-key");
  if (Error err = FitsANode("the key node of server " + uuid, data)) return err;
  config::ServerKeyConfig existing = config::GetServerKeyConfig(uuid);
  if (existing.err) return existing.err;
  const std::string path = config::serverKeyPath + "/" + uuid;
  if (!existing.found) return config::czkCreateNode(path, std::string(data));
  return config::zkConn()->Set(path, std::string(data), existing.stat.version).err;
}

// Where WriteOutput puts the data, for the confirmation.
std::string Destination(const Opts& opts) {
  if (auto out = opts.find("--out"); out != opts.end()) return PathText(out->second);
  if (auto p = opts.find("--zk-param"); p != opts.end()) {
    return "the parameter " + std::string(config::IsValidParamName(p->second)->name);
  }
  return "the key node of server " + Text(opts.at("--zk-server-key"));
}

Error WriteOutput(const Opts& opts, std::string_view data) {
  if (auto out = opts.find("--out"); out != opts.end()) {
    return WriteFile0600(out->second, data, Force(opts));
  }
  return WriteToTree(opts, data);
}

bool OneOutput(const Opts& opts, bool serverKeyAllowed) {
  const int n = static_cast<int>(opts.count("--out")) + static_cast<int>(opts.count("--zk-param")) +
                (serverKeyAllowed ? static_cast<int>(opts.count("--zk-server-key")) : 0);
  return n == 1;
}

int GenRsa(const Opts& opts) {
  const int bits = opts.count("--bits") ? std::atoi(opts.at("--bits").c_str()) : 3072;
  if (bits < 2048 || bits > 16384) return Fail("--bits must be between 2048 and 16384");
  crypt::KeyPairPem pair = crypt::GenerateRsaKeyPair(bits);
  if (pair.err) return Fail(pair.err.text());
  // Both files are written out before either is renamed into place, the public one first: when
  // the private key cannot follow, the old private key is still there to derive the public one
  // from, and a public file that was not there before is taken away again.
  const std::string& publicPath = opts.at("--public");
  const bool publicExisted = Exists(publicPath);
  StagedFile privateFile(opts.at("--private"));
  StagedFile publicFile(publicPath);
  if (Error e = privateFile.Write(pair.privatePem.str())) return Fail(e.text());
  if (Error e = publicFile.Write(pair.publicPem)) return Fail(e.text());
  if (Error e = publicFile.Commit(Force(opts))) return Fail(e.text());
  if (Error e = privateFile.Commit(Force(opts))) {
    if (!publicExisted) publicFile.Remove();
    return Fail(e.text());
  }
  return Done("wrote the public key to " + PathText(publicPath) + " and the private key to " +
              PathText(opts.at("--private")));
}

int GenKey(const Opts& opts) {
  const int bytes = opts.count("--bytes") ? std::atoi(opts.at("--bytes").c_str()) : 32;
  if (bytes != 16 && bytes != 24 && bytes != 32) return Fail("--bytes must be 16, 24 or 32");
  crypt::NewKeyResult key = crypt::NewServiceKey(static_cast<std::size_t>(bytes));
  if (key.err) return Fail(key.err.text());
  if (Error e = WriteFile0600(opts.at("--out"), key.key.str(), Force(opts))) return Fail(e.text());
  return Done("wrote a " + std::to_string(bytes) + "-byte service key to " +
              PathText(opts.at("--out")));
}

int Wrap(const Opts& opts) {
  Read pub = ReadSecret(opts.at("--public"));
  if (pub.err) return Fail(pub.err.text());
  Read key = ReadSecret(opts.at("--service-key"));
  if (key.err) return Fail(key.err.text());
  if (key.data.size() != 16 && key.data.size() != 24 && key.data.size() != 32) {
    return Fail("the service key must be 16, 24 or 32 bytes");
  }
  crypt::WrapResult wrapped = crypt::OAEPEncrypt(pub.data.str(), key.data.str());
  if (wrapped.err) return Fail(wrapped.err.text());
  if (Error e = WriteOutput(opts, wrapped.wrapped)) return Fail(e.text());
  return Done("wrote the wrapped service key to " + Destination(opts));
}

int Encrypt(const Opts& opts) {
  if (opts.at("--service-key") == "-" && opts.at("--password") == "-") {
    return Fail("only one of --service-key and --password can be standard input");
  }
  Read key = ReadSecret(opts.at("--service-key"));
  if (key.err) return Fail(key.err.text());
  Read password = ReadSecret(opts.at("--password"));
  if (password.err) return Fail(password.err.text());
  // One line ending typed or echoed after the password is not part of it.
  std::string_view text = password.data.str();
  if (text.ends_with("\n")) text.remove_suffix(1);
  if (text.ends_with("\r")) text.remove_suffix(1);
  crypt::SealResult sealed = crypt::SealGCM(text, key.data.str());
  if (sealed.err) return Fail(sealed.err.text());
  if (Error e = WriteOutput(opts, sealed.sealed)) return Fail(e.text());
  return Done("wrote the encrypted password to " + Destination(opts));
}

// ---- Configuration parameters ----

std::string ParamPath(const config::ConfigParam& p) {
  return config::configPath + "/" + std::string(p.name);
}

// How a secret parameter's value is shown: whether it is set, never its bytes or its length.
std::string Masked(std::string_view value) { return value.empty() ? "(not set)" : "(set, hidden)"; }

struct [[nodiscard]] Stored {
  bool exists = false;
  std::string value;
  Error err;
};

// The parameter's node as it is, without creating it.
Stored ReadParam(const config::ConfigParam& p) {
  if (Error err = config::InitCZK()) return {false, {}, err};
  zk::GetResult r = config::zkConn()->Get(ParamPath(p));
  if (zk::ErrorCode(r.err) == zk::kNoNode) return {};
  if (r.err) return {false, {}, r.err};
  return {true, r.data.value_or(std::string()), {}};
}

// What an operator sees of a parameter: the value, masked for a secret; an absent node shows
// the default the service creates it with.
std::string Shown(const config::ConfigParam& p, const Stored& s) {
  if (p.secret) return Masked(s.value);
  if (!s.exists) return "\"" + std::string(p.defaultValue) + "\" (absent: the default)";
  return Text(s.value);
}

int Get(const std::string& name) {
  const config::ConfigParam* p = config::IsValidParamName(name);
  Stored s = ReadParam(*p);
  if (s.err) return Fail("cannot read " + std::string(p->name) + ": " + s.err.text());
  if (!p->secret && !s.exists) return Done(std::string(p->defaultValue));
  // Whole, as it is asked for, but with its control bytes escaped.
  return Done(p->secret ? Masked(s.value) : base::Printable(s.value, std::string_view::npos));
}

int Set(const std::string& name, const std::string& value) {
  const config::ConfigParam* p = config::IsValidParamName(name);
  if (Error err = FitsANode(p->name, value)) return Fail(err.text());
  if (Error err = config::SetConfigParam(p->name, value)) {
    return Fail("cannot set " + std::string(p->name) + ": " + err.text());
  }
  return Done("set " + std::string(p->name) + " to \"" + Text(value) + "\"");
}

int List() {
  for (const config::ConfigParam& p : config::configParams) {
    Stored s = ReadParam(p);
    if (s.err) return Fail("cannot read " + std::string(p.name) + ": " + s.err.text());
    std::printf("%s = %s\n", std::string(p.name).c_str(), Shown(p, s).c_str());
  }
  return 0;
}

struct ParamFile {
  std::vector<std::pair<const config::ConfigParam*, std::string>> values;
  std::string err;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Lines "name = value"; blank lines and lines starting with '#' are skipped. A value is taken
// as written, blanks around it removed. Every name must be a plain parameter, given once.
ParamFile ParseParamFile(const std::string& path) {
  ParamFile out;
  const Read content = ReadBounded(path, kMaxParamFile, "a parameter file");
  if (content.err) {
    out.err = content.tooLarge ? content.err.text()
                               : "cannot read " + PathText(path) + ": " + content.err.text();
    return out;
  }
  std::string_view rest = content.data.str();
  for (int line = 1; !rest.empty(); ++line) {
    const std::size_t eol = rest.find('\n');
    const std::string_view text = Trim(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (text.empty() || text.front() == '#') continue;
    const std::string where = PathText(path) + ":" + std::to_string(line) + ": ";
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      out.err = where + "expected \"name = value\"";
      return out;
    }
    const std::string name(Trim(text.substr(0, eq)));
    const config::ConfigParam* p = config::IsValidParamName(name);
    if (!p) {
      out.err = where + "unknown parameter \"" + Text(name) + "\" (stelvarctl list shows them all)";
      return out;
    }
    if (p->secret) {
      out.err = where + std::string(p->name) +
                " holds a secret and is written by stelvarctl wrap or encrypt, not from a file";
      return out;
    }
    for (const auto& [seen, value] : out.values) {
      if (seen == p) {
        out.err = where + std::string(p->name) + " is given twice";
        return out;
      }
    }
    const std::string_view value = Trim(text.substr(eq + 1));
    if (Error err = FitsANode(p->name, value)) {
      out.err = where + err.text();
      return out;
    }
    out.values.emplace_back(p, std::string(value));
  }
  return out;
}

int Init(const std::string& path, bool force) {
  ParamFile file = ParseParamFile(path);
  if (!file.err.empty()) return Fail(file.err);
  if (Error err = config::InitCZK())
    return Fail("cannot open the configuration tree: " + err.text());
  zk::Client& conn = *config::zkConn();
  // The session's opening makes the log-level node itself; any other parameter node means the
  // tree was set up before.
  if (!force) {
    for (const config::ConfigParam& p : config::configParams) {
      if (ParamPath(p) == config::logLevelPath) continue;
      zk::ExistsResult e = conn.Exists(ParamPath(p));
      if (e.err) return Fail("cannot read the configuration tree: " + e.err.text());
      if (e.exists) {
        return Fail("the configuration tree is already set up (" + ParamPath(p) +
                    " exists); pass --force to write the file's values into it");
      }
    }
  }
  for (const config::ConfigParam& p : config::configParams) {
    if (Error err = config::initConfigParam(p)) {
      return Fail("cannot create " + ParamPath(p) + ": " + err.text());
    }
  }
  for (const auto& [p, value] : file.values) {
    if (Error err = config::SetConfigParam(p->name, value)) {
      return Fail("cannot set " + std::string(p->name) + ": " + err.text());
    }
  }
  if (Error err = config::czkZavezederInitCheck()) return Fail(err.text());
  return Done("set up the configuration tree under " + config::configPath + " with " +
              std::to_string(file.values.size()) + " values from " + PathText(path) +
              "; next: the service key (stelvarctl wrap, encrypt), then stelvarctl check");
}

// ---- The service's start-up steps ----

// A store over the service's own sources that remembers what its credential and TLS steps read,
// so that check can tell a credential failure from the database's and name the server it waits
// for. The flags are set on the step's thread and read on the caller's once the step ended, or
// (credsRead alone) while it is still blocked.
struct CheckedStore {
  std::atomic<bool> credsRead = false;
  Error credsErr;
  std::string address;  // the database server's address, once the credentials are read
  bool secure = true;   // dbsecure turns TLS on
  std::unique_ptr<store::sqlDb> db;

  CheckedStore() {
    store::Sources s = store::DefaultSources();
    s.GetDBCreds = [this, read = s.GetDBCreds] {
      store::DBCreds c = read();
      credsErr = c.err;
      address = c.address;
      credsRead.store(true);
      return c;
    };
    s.GetDBSecureInfo = [this, read = s.GetDBSecureInfo] {
      store::DBSecureInfo i = read();
      secure = i.err || store::IsSecure(i.secure);
      return i;
    };
    db = std::make_unique<store::sqlDb>(std::move(s));
  }
};

// Opens the tree, unwraps the service key and initialises the store as the service does at
// start, for the commands that read or write the position. The store is set when all went well;
// check tells what failed.
struct [[nodiscard]] Opened {
  std::unique_ptr<CheckedStore> store;
  bool ok = false;
};

Opened OpenStore() {
  Opened out;
  if (config::InitCZK() || crypt::InitVESKKeys()) return out;
  auto store = std::make_unique<CheckedStore>();
  if (store->db->Init()) return out;
  out.store = std::move(store);
  out.ok = true;
  return out;
}

// ---- check ----

// How long check waits for one step. A step that reaches a server gives the server's own error
// within this when it can (the Kafka connection waits kKafkaWait for the cluster's metadata);
// one that is still blocked when it is up ends the check.
constexpr auto kStepBound = std::chrono::seconds(10);
constexpr auto kKafkaWait = std::chrono::seconds(8);
// After this long a step says on standard error what it waits for.
constexpr auto kWaitNotice = std::chrono::seconds(1);

// The steps of check, in order; each later one needs the ones before it, Kafka's aside (it needs
// only the tree).
constexpr std::string_view kSteps[] = {"tree",     "service key", "credentials",
                                       "database", "kafka",       "topic"};

void StepLine(std::string_view step, const std::string& text) {
  std::printf("%-12.*s %s\n", static_cast<int>(step.size()), step.data(), text.c_str());
  std::fflush(stdout);
}

// What a step waits for: the step's name (a step may pass into the next while it runs), the
// server, and the steps it has already passed; asked again whenever it is shown.
struct Waiting {
  std::string_view step;
  std::string what;
  std::vector<std::string_view> passed = {};
};

// Runs `fn` on a thread of its own and waits for it: after kWaitNotice it says on standard error
// what it waits for, and after kStepBound it gives up. Giving up prints the step's line and the
// later steps as skipped and ends the process at once: the thread is blocked in a library call
// and may still use the caller's objects, so nothing may be destroyed under it.
template <class Fn>
Error Bounded(const std::function<Waiting()>& waiting, Fn fn) {
  auto done = std::make_shared<std::promise<Error>>();
  std::future<Error> result = done->get_future();
  std::thread worker([done, &fn] { done->set_value(fn()); });
  if (result.wait_for(kWaitNotice) != std::future_status::ready) {
    const Waiting w = waiting();
    std::fprintf(stderr, "stelvarctl: %.*s: waiting for %s (at most %lld s)\n",
                 static_cast<int>(w.step.size()), w.step.data(), w.what.c_str(),
                 static_cast<long long>(kStepBound.count()));
    if (result.wait_for(kStepBound - kWaitNotice) != std::future_status::ready) {
      const Waiting last = waiting();
      for (std::string_view step : last.passed) StepLine(step, "ok");
      StepLine(last.step,
               "no answer within " + std::to_string(kStepBound.count()) + " s from " + last.what);
      bool after = false;
      for (std::string_view later : kSteps) {
        if (after) StepLine(later, "skipped: check gave up waiting at " + std::string(last.step));
        after = after || later == last.step;
      }
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  worker.join();
  return result.get();
}

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The cluster as check sees it: a client made with the service's settings (address, TLS) in
// one attempt that waits kKafkaWait, and the group's committed offset of partition 0 read
// through it. Made and closed on the step threads; `address` is set before `addressRead`.
struct CheckedKafka {
  std::atomic<bool> addressRead = false;
  std::string address;
  std::unique_ptr<kafka::Client> client;

  Error Connect() {
    const consumer::internal::KafkaConfig cfg = consumer::internal::getConfig();
    if (cfg.err) return cfg.err;
    address = cfg.address;
    addressRead.store(true);
    kafka::ClientConfig cc;
    cc.clientId = "VESK" + std::string(kTopic) + "Consumer";
    cc.brokers = base::SplitList(cfg.address);
    cc.metadataWait = kKafkaWait;
    if (cfg.secure) {
      consumer::internal::TLSResult tls = consumer::internal::initTLS();
      if (tls.err) return tls.err;
      cc.tls = tls.tls;
    }
    kafka::RdKafkaConnector connector;
    kafka::ClientResult r = connector.Connect(cc);
    if (r.err) return r.err;
    client = std::move(r.client);
    kafka::OffsetManagerResult om = client->NewOffsetManager(std::string(kGroup));
    if (om.err) return om.err;
    kafka::PartitionOffsetManagerResult pom = om.manager->ManagePartition(std::string(kTopic), 0);
    if (pom.manager) pom.manager->Close();
    (void)om.manager->Close();
    return pom.err;
  }

  ~CheckedKafka() {
    if (client) client->Close();
  }
};

// What the consumer mode reads must exist before the service starts: partition 0 of the topic
// (the default mode), or the topic (the group mode, whose partitions all follow from it).
Error TopicExists(const kafka::Client& client, bool groupMode) {
  const kafka::Watermarks w =
      client.QueryWatermarks(std::string(kTopic), 0, std::chrono::seconds(kKafkaWait));
  if (!w.err) return {};
  if (!kafka::IsUnknownTopicOrPartition(base::PlatformNumber(w.err, kafka::kLibrary))) return w.err;
  const std::string what = groupMode ? "the topic " + std::string(kTopic)
                                     : "partition 0 of the topic " + std::string(kTopic);
  return base::Text(what + " does not exist (" + w.err.text() +
                    "): create the topic, or let the first producer create it, before the "
                    "service starts");
}

int Check() {
  bool failed = false;
  const auto result = [&failed](std::string_view step, const Error& err) {
    StepLine(step, err ? err.text() : "ok");
    failed = failed || err;
  };
  const auto skip = [&failed](std::string_view step, const std::string& reason) {
    StepLine(step, "skipped: " + reason);
    failed = true;
  };
  const Waiting zk{"", "ZooKeeper at " + EnvText("ZK_URI")};
  const auto waitingAt = [&zk](std::string_view step) {
    return [step, &zk] { return Waiting{step, zk.what}; };
  };

  Error err = Bounded(waitingAt("tree"), [] { return config::InitCZK(); });
  result("tree", err);
  if (err) {
    for (std::string_view later : {"service key", "credentials", "database", "kafka", "topic"}) {
      skip(later, "needs the tree");
    }
    return 1;
  }

  err = Bounded(waitingAt("service key"), [] { return crypt::InitVESKKeys(); });
  result("service key", err);
  CheckedStore checked;
  // The driver's own connect limit would race this step's bound and end it with a less plain
  // error ("Lost connection ... reading initial communication packet"); the bound decides.
  checked.db->connectTimeout = static_cast<int>((kStepBound + kStepBound / 2).count());
  if (err) {
    skip("credentials", "needs the service key");
    skip("database", "needs the service key");
  } else {
    err = Bounded(
        [&] {
          if (!checked.credsRead) return Waiting{"credentials", zk.what};
          Waiting w{"database", "the database server at " + checked.address, {}};
          if (!checked.credsErr) w.passed.push_back("credentials");
          return w;
        },
        [&checked] { return checked.db->Init(); });
    if (!checked.credsRead || checked.credsErr) {
      result("credentials", checked.credsErr ? checked.credsErr : err);
      skip("database", "needs the credentials");
    } else {
      result("credentials", {});
      result("database", err);
      if (!err && !checked.secure) {
        StepLine("warning",
                 "the database connection is not encrypted: dbsecure is not \"yes\", so the "
                 "password and the records cross the network in clear text");
      }
      checked.db->ShutDown();
    }
  }

  CheckedKafka kafka;
  err = Bounded(
      [&] {
        return kafka.addressRead ? Waiting{"kafka", "Kafka at " + kafka.address}
                                 : Waiting{"kafka", zk.what + " for the Kafka address"};
      },
      [&kafka] { return kafka.Connect(); });
  result("kafka", err);
  if (err) {
    skip("topic", "needs kafka");
    return 1;
  }
  const config::ConfigValue mode = config::GetConfigParam(service::kConsumerModeParam);
  const bool groupMode = !mode.err && mode.value == service::kGroupMode;
  if (!mode.err && !groupMode && mode.value != service::kPartition0Mode) {
    result("topic", base::Text("the consumer mode \"" + Text(mode.value) + "\" is neither \"" +
                               std::string(service::kPartition0Mode) + "\" nor \"" +
                               std::string(service::kGroupMode) + "\""));
    return 1;
  }
  const std::string about =
      groupMode ? "the topic " + std::string(kTopic) : "partition 0 of " + std::string(kTopic);
  err = Bounded(
      [&] {
        return Waiting{"topic", "Kafka at " + kafka.address + " about " + about};
      },
      [&kafka, groupMode] { return TopicExists(*kafka.client, groupMode); });
  result("topic", err);
  return failed ? 1 : 0;
}

// ---- The consumer's position ----

std::string OffsetText(int64_t offset) {
  return offset < 0 ? std::string("none") : std::to_string(offset);
}

// The cluster as the service sees it, for reading offsets: a client made with the service's
// settings (address, TLS) and the group's offset manager. Nothing is consumed, marked or
// committed.
class ClusterView {
 public:
  ClusterView() {
    static kafka::RdKafkaConnector connector;
    kafka::ClientResult c = consumer::internal::connectClient(std::string(kTopic), connector);
    err_ = c.err;
    if (err_) return;
    client_ = std::move(c.client);
    kafka::OffsetManagerResult om = client_->NewOffsetManager(std::string(kGroup));
    err_ = om.err;
    offsets_ = std::move(om.manager);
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
    kafka::PartitionOffsetManagerResult pom =
        offsets_->ManagePartition(std::string(kTopic), partition);
    if (pom.err) return pom.err;
    next = pom.manager->NextOffset();
    pom.manager->Close();
    return {};
  }

  kafka::Watermarks Marks(int32_t partition) const {
    return client_->QueryWatermarks(std::string(kTopic), partition, std::chrono::seconds(10));
  }

 private:
  std::unique_ptr<kafka::Client> client_;
  std::unique_ptr<kafka::OffsetManager> offsets_;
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

// `partition` set: that partition in full. Unset: every partition with a stored position, one
// line each; when at most one has one, that one in full (partition 0 when none has one).
int ShowPosition(std::optional<int32_t> partition) {
  Opened opened = OpenStore();
  if (!opened.ok) return Fail("cannot reach the database (stelvarctl check tells why)");
  const store::StoredPositions stored =
      store::RecordWriter(*opened.store->db).ReadPositions(kTopic);
  opened.store->db->ShutDown();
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

// Where a service on this host answers its liveness checks: STELVAR_LIVENESS_ADDR read as the
// service reads it (a value it can't parse is ignored there, and here), else port 8088 of
// every interface.
http::HostPort LivenessAddress() {
  if (const char* addr = std::getenv(service::kLivenessAddrEnv); addr != nullptr && *addr != '\0') {
    http::HostPort where = http::SplitHostPort(addr, http::kLivenessPort);
    if (!where.err) return where;
  }
  return {"0.0.0.0", http::kLivenessPort, {}};
}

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
  const http::HostPort where = LivenessAddress();
  if (!ServiceAnswersHere(where)) return {};
  const std::string at = Wildcard(where.host) ? "port " + std::to_string(where.port)
                                              : where.host + " port " + std::to_string(where.port);
  return base::Text("the service answers on " + at +
                    " of this host: stop it first, or pass --force");
}

int SetPosition(int32_t partition, int64_t next, bool force) {
  if (Error err = MayMovePosition(force)) return Fail(err.text());
  Opened opened = OpenStore();
  if (!opened.ok) return Fail("cannot reach the database (stelvarctl check tells why)");
  store::sqlDb& db = *opened.store->db;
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
  Opened opened = OpenStore();
  if (!opened.ok) return Fail("cannot reach the database (stelvarctl check tells why)");
  store::sqlDb& db = *opened.store->db;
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

// ---- Command line ----

struct Args {
  Opts opts;
  std::vector<std::string> words;  // the arguments that are not options
};

struct Command {
  const char* usage;  // the command's usage lines, each starting with "stelvarctl "
  const char* about;  // what it does, for --help
  int (*run)(const Args&);
  std::vector<std::string> required;
  std::vector<std::string> optional;
  int outputs;                     // 0: none, 1: --out/--zk-param, 2: also --zk-server-key
  std::vector<std::string> files;  // the options that name output files; these take --force
  bool force = false;              // takes --force (also without files)
  std::size_t minWords = 0, maxWords = 0;
};

const std::vector<std::pair<std::string, Command>>& Commands() {
  static const std::vector<std::pair<std::string, Command>> commands = {
      {"genrsa",
       {"stelvarctl genrsa  --private FILE --public FILE [--bits N] [--force]",
        "Writes a new RSA key pair: the private key (PKCS #1 PEM, 3072 bits unless --bits) that\n"
        "the service reads as eprivatekey.pem, and the public key for wrap.",
        [](const Args& a) { return GenRsa(a.opts); },
        {"--private", "--public"},
        {"--bits"},
        0,
        {"--private", "--public"}}},
      {"genkey",
       {"stelvarctl genkey  --out FILE [--bytes 16|24|32] [--force]",
        "Writes a random service key (32 bytes unless --bytes).",
        [](const Args& a) { return GenKey(a.opts); },
        {"--out"},
        {"--bytes"},
        0,
        {"--out"}}},
      {"wrap",
       {"stelvarctl wrap    --public FILE --service-key FILE|- (--out FILE | --zk-param NAME |\n"
        "                   --zk-server-key UUID) [--force]",
        "Encrypts the service key for the public key (RSA-OAEP) and writes it to a file, a\n"
        "parameter (veskkey) or a server's key node.",
        [](const Args& a) { return Wrap(a.opts); },
        {"--public", "--service-key"},
        {"--out", "--zk-param", "--zk-server-key"},
        2,
        {"--out"}}},
      {"encrypt",
       {"stelvarctl encrypt --service-key FILE|- --password FILE|- (--out FILE | --zk-param NAME)"
        "\n                   [--force]",
        "Encrypts the database password under the service key (AES-GCM) and writes it to a file\n"
        "or a parameter (db_cred).",
        [](const Args& a) { return Encrypt(a.opts); },
        {"--service-key", "--password"},
        {"--out", "--zk-param"},
        1,
        {"--out"}}},
      {"get",
       {"stelvarctl get NAME",
        "Prints a parameter's value (a secret one as set or not set only).",
        [](const Args& a) { return Get(a.words[0]); },
        {},
        {},
        0,
        {},
        false,
        1,
        1}},
      {"set",
       {"stelvarctl set NAME VALUE",
        "Stores a plain parameter's value; secret ones are written by wrap and encrypt.",
        [](const Args& a) { return Set(a.words[0], a.words[1]); },
        {},
        {},
        0,
        {},
        false,
        2,
        2}},
      {"list",
       {"stelvarctl list",
        "Prints every parameter as \"name = value\", secret ones masked.",
        [](const Args&) { return List(); },
        {},
        {},
        0,
        {},
        false,
        0,
        0}},
      {"init",
       {"stelvarctl init FILE [--force]",
        "Sets up a new configuration tree from FILE, lines of \"name = value\" (plain\n"
        "parameters; '#' starts a comment line). An existing tree is written only with --force.",
        [](const Args& a) { return Init(a.words[0], a.opts.count("--force") > 0); },
        {},
        {},
        0,
        {},
        true,
        1,
        1}},
      {"check",
       {"stelvarctl check",
        "Walks the service's start-up steps (tree, service key, credentials, database, Kafka,\n"
        "and the topic or partition the consumer mode reads) with its settings and prints one\n"
        "line per step: ok, the reason, or skipped with the reason when an earlier step failed;\n"
        "exit status 0 only when all are ok. Each step waits at most 10 s and says on standard\n"
        "error what it waits for. An unencrypted database connection adds a warning line.\n"
        "Files are opened as the invoking user: run it as the service's user\n"
        "(runuser -u stelvar -- stelvarctl check).",
        [](const Args&) { return Check(); },
        {},
        {},
        0,
        {},
        false,
        0,
        0}},
      {"position",
       {"stelvarctl position [--partition N] [set OFFSET | reset] [--force]",
        "Shows the consumer's stored position, the group's committed offset and the partition's\n"
        "offsets: of partition N with --partition, else of every partition with a stored\n"
        "position, one line each (partition 0 in full when at most one has one). `set` stores\n"
        "OFFSET as the next record to read (replay or skip), `reset` removes the stored position\n"
        "so that the group's committed offset is used; both act on partition N (0 unless\n"
        "--partition). The service reads the position when it starts: stop it before moving the\n"
        "position; a service answering on this host's liveness address (STELVAR_LIVENESS_ADDR,\n"
        "else port 8088) makes set and reset refuse unless --force.",
        [](const Args& a) {
          std::optional<int32_t> partition;
          if (auto p = a.opts.find("--partition"); p != a.opts.end()) {
            partition = 0;
            (void)base::ParseWhole(p->second, *partition);
          }
          if (a.words.empty()) return ShowPosition(partition);
          const bool force = a.opts.count("--force") > 0;
          const int32_t which = partition.value_or(store::kPartition);
          if (a.words[0] == "reset") return ResetPosition(which, force);
          int64_t next = 0;
          (void)base::ParseWhole(a.words[1], next);
          return SetPosition(which, next, force);
        },
        {},
        {"--partition"},
        0,
        {},
        true,
        0,
        2}},
  };
  return commands;
}

void PrintUsage(std::FILE* to) {
  std::fputs("usage:\n", to);
  for (const auto& [name, cmd] : Commands()) std::fprintf(to, "  %s\n", cmd.usage);
  std::fputs("  stelvarctl COMMAND --help\n  stelvarctl --version\n", to);
}

int UsageError(const Command* cmd, const std::string& message) {
  std::fprintf(stderr, "stelvarctl: %s\n", message.c_str());
  if (cmd) {
    std::fprintf(stderr, "usage: %s\n", cmd->usage);
  } else {
    PrintUsage(stderr);
  }
  return 2;
}

// Checks of the arguments that need no server: parameter names, and the forms of position.
std::string CheckWords(const std::string& command, const Args& args) {
  const std::vector<std::string>& words = args.words;
  if (command == "get" || command == "set") {
    const config::ConfigParam* p = config::IsValidParamName(words[0]);
    if (!p) return "unknown parameter \"" + Text(words[0]) + "\" (stelvarctl list shows them all)";
    if (command == "set" && p->secret) {
      return std::string(p->name) + " holds a secret: write it with stelvarctl " +
             (p->name == "db_cred" ? "encrypt --zk-param db_cred"
                                   : "wrap --zk-param " + std::string(p->name));
    }
  }
  if (auto z = args.opts.find("--zk-param"); z != args.opts.end()) {
    const config::ConfigParam* p = config::IsValidParamName(z->second);
    if (!p) {
      return "--zk-param: unknown parameter \"" + Text(z->second) +
             "\" (stelvarctl list shows them all)";
    }
    if (!p->secret) {
      std::string secrets;
      for (const config::ConfigParam& c : config::configParams) {
        if (c.secret) secrets += (secrets.empty() ? "" : ", ") + std::string(c.name);
      }
      return "--zk-param: " + std::string(p->name) + " is a plain parameter; " + command +
             " writes only a secret one (" + secrets +
             "), plain ones are written by stelvarctl set";
    }
  }
  if (command != "position") return {};
  if (auto p = args.opts.find("--partition"); p != args.opts.end()) {
    int32_t partition = -1;
    if (!base::ParseWhole(p->second, partition) || partition < 0) {
      return "--partition must be a partition number (0 or more), not \"" + Text(p->second) + "\"";
    }
  }
  if (words.empty()) return {};
  if (words[0] == "reset" && words.size() == 1) return {};
  if (words[0] != "set" || words.size() != 2) return "expected \"set OFFSET\" or \"reset\"";
  int64_t next = -1;
  if (!base::ParseWhole(words[1], next) || next < 0) {
    return "OFFSET must be a record offset (0 or more), not \"" + Text(words[1]) + "\"";
  }
  return {};
}

// Whether the two paths name the same file (or would, once created).
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const std::filesystem::path ca = std::filesystem::weakly_canonical(a, ea);
  const std::filesystem::path cb = std::filesystem::weakly_canonical(b, eb);
  return ea || eb ? a == b : ca == cb;
}

int Main(int argc, char** argv) {
  const std::string first = argc >= 2 ? argv[1] : "";
  if (first == "--help" || first == "-h" || first == "help") {
    std::fputs("stelvarctl: the operator's command line for the stelvar service.\n", stdout);
    PrintUsage(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("stelvarctl %s\n", STELVAR_VERSION);
    return 0;
  }
  const Command* found = nullptr;
  for (const auto& [name, cmd] : Commands()) {
    if (name == first) found = &cmd;
  }
  if (!found)
    return UsageError(nullptr,
                      first.empty() ? "no command given" : "unknown command " + Text(first));
  const Command& cmd = *found;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::printf("usage: %s\n%s\n", cmd.usage, cmd.about);
      return 0;
    }
  }
  Args args;
  Opts& opts = args.opts;
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--force" && (cmd.force || !cmd.files.empty()) && !opts.count(name)) {
      opts[name] = "";
      continue;
    }
    if (!name.starts_with("--")) {
      args.words.push_back(name);
      continue;
    }
    const bool known =
        std::find(cmd.required.begin(), cmd.required.end(), name) != cmd.required.end() ||
        std::find(cmd.optional.begin(), cmd.optional.end(), name) != cmd.optional.end();
    if (!known || i + 1 >= argc || opts.count(name)) {
      return UsageError(&cmd, "unknown, repeated or incomplete option " + Text(name));
    }
    opts[name] = argv[++i];
  }
  if (args.words.size() < cmd.minWords || args.words.size() > cmd.maxWords) {
    return UsageError(&cmd, "wrong number of arguments");
  }
  if (std::string err = CheckWords(first, args); !err.empty()) {
    return UsageError(&cmd, err);
  }
  for (const std::string& r : cmd.required) {
    if (!opts.count(r)) return UsageError(&cmd, r + " is required");
  }
  if (cmd.outputs > 0 && !OneOutput(opts, cmd.outputs == 2)) {
    return UsageError(&cmd, "give exactly one output");
  }
  if (opts.count("--private") && SameFile(opts.at("--private"), opts.at("--public"))) {
    return UsageError(&cmd, "--private and --public must name different files");
  }
  // Refused before any key is generated or any secret read; StagedFile checks again.
  for (const std::string& name : cmd.files) {
    auto path = opts.find(name);
    if (path == opts.end()) continue;
    const std::string folder = std::filesystem::path(path->second).parent_path().string();
    if (OpenedFolder f = OpenFolder(folder.empty() ? "." : folder); f.err) {
      return Fail("cannot write " + PathText(path->second) + ": " + f.err.text());
    }
    if (!Force(opts) && Exists(path->second)) return Fail(ExistsError(path->second).text());
  }
  return cmd.run(args);
}

}  // namespace
}  // namespace stelvar::ctl

int main(int argc, char** argv) {
  // A peer that closes a connection gives a write error to report, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Standard output carries the command's own answer; the log lines of the service code go to
  // standard error.
  stelvar::log::SetOutput([](std::string_view line) -> stelvar::Error {
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) {
      return stelvar::base::FromErrno(errno, "write to standard error");
    }
    return {};
  });
  // The service code's errors only: the tree's level is the service's (at debug it would put the
  // service's chatter on every command's output), and a level read from the tree would be read
  // again before each line while the tree can't be reached. Warnings that concern the operator
  // are check's own lines.
  stelvar::log::SetLevelSource([] { return stelvar::log::LevelReading{"error", nullptr, {}}; });
  const int status = stelvar::ctl::Main(argc, argv);
  // An answer that did not reach its reader (a closed pipe, a full disk) is a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "stelvarctl: %s\n",
                 stelvar::base::FromErrno(errno, "write to standard output").text().c_str());
    return status == 0 ? 1 : status;
  }
  return status;
}

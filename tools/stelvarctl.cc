// stelvarctl: makes what the service reads for its credentials.
//
//   stelvarctl genrsa  --private FILE --public FILE [--bits N] [--force]
//   stelvarctl genkey  --out FILE [--bytes 16|24|32] [--force]
//   stelvarctl wrap    --public FILE --service-key FILE|- (--out FILE | --zk-param NAME |
//                           --zk-server-key UUID) [--force]
//   stelvarctl encrypt --service-key FILE|- --password FILE|- (--out FILE | --zk-param NAME)
//                           [--force]
//
// Secrets are read from files or standard input ("-"), never from the command line. Files are
// written with mode 0600, under a temporary name beside the target that is then renamed over it,
// so a target holds its old content or all of the new. An existing file is replaced only with
// --force; without it the command refuses before it generates, reads or writes anything.
// ZooKeeper writes use the service's own settings (ZK_URI, the digest password, the certificate
// files below the working directory). Messages go to standard error and never contain a secret.
// Exit status: 0 done, 1 failed, 2 usage.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/base/fd.h"
#include "src/config/config_params.h"
#include "src/config/czk.h"
#include "src/config/log_level.h"
#include "src/crypt/gcm.h"
#include "src/crypt/rsa_key.h"
#include "src/crypt/secret.h"
#include "src/log/log.h"

namespace stelvar::ctl {
namespace {

using crypt::SecretString;

constexpr const char* kUsage =
    "usage:\n"
    "  stelvarctl genrsa  --private FILE --public FILE [--bits N] [--force]\n"
    "  stelvarctl genkey  --out FILE [--bytes 16|24|32] [--force]\n"
    "  stelvarctl wrap    --public FILE --service-key FILE|- (--out FILE | --zk-param NAME"
    " | --zk-server-key UUID) [--force]\n"
    "  stelvarctl encrypt --service-key FILE|- --password FILE|- (--out FILE | --zk-param "
    "NAME) [--force]\n"
    "Secrets come from files or standard input (-). Files are written with mode 0600; an existing\n"
    "file is replaced only with --force.\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "stelvarctl: %s\n", message.c_str());
  return 1;
}

struct Read {
  SecretString data;
  Error err;
};

// The whole file, or standard input for "-". Buffers are wiped as they are released.
Read ReadSecret(const std::string& path) {
  const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, base::FromErrno(errno, "open " + path)};
  std::string data;
  data.reserve(1 << 16);
  char buf[4096];
  Error err;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::FromErrno(errno, "read " + path);
      break;
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > data.capacity()) {
      err = base::Text(path + ": too large for a key or password file");
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (fd != STDIN_FILENO) ::close(fd);
  base::WipeBytes(buf, sizeof buf);
  if (err) {
    base::Wipe(data);
    return {{}, err};
  }
  return {SecretString(std::move(data)), {}};
}

// Whether anything (a file, a folder, a link even when dangling) is at `path`.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Error ExistsError(const std::string& path) {
  return base::Text(path + " exists; pass --force to replace it");
}

// One output file, written in two steps: Write puts the data in a new temporary file in the
// target's folder and flushes it to the disk; Commit renames it to the target and flushes the
// folder. The temporary file has mode 0600 from its creation and is removed if the object goes
// before a successful Commit, so a failure leaves the target as it was.
class StagedFile {
 public:
  explicit StagedFile(std::string target) : target_(std::move(target)) {
    folder_ = std::filesystem::path(target_).parent_path().string();
    if (folder_.empty()) folder_ = ".";
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  Error Write(std::string_view data) {
    std::string temp =
        folder_ + "/." + std::filesystem::path(target_).filename().string() + ".XXXXXX";
    base::Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // created with mode 0600
    if (!fd.valid()) return base::FromErrno(errno, "create a temporary file for " + target_);
    temp_ = std::move(temp);
    // Exactly 0600 whatever the umask took away; never wider at any moment.
    if (::fchmod(fd.get(), 0600) != 0) return base::FromErrno(errno, "chmod " + temp_);
    if (Error err = base::WriteAll(fd.get(), data, "write " + temp_)) return err;
    if (::fsync(fd.get()) != 0) return base::FromErrno(errno, "fsync " + temp_);
    if (::close(fd.release()) != 0) return base::FromErrno(errno, "close " + temp_);
    return {};
  }

  // Without `replace` an existing target is kept and the call fails with ExistsError, also when
  // the target appeared after the command's first check.
  Error Commit(bool replace) {
    int rc = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(),
                         replace ? 0 : RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL && !replace) {
      // File systems that cannot rename without replacing (NFS among them) can link.
      rc = ::link(temp_.c_str(), target_.c_str());
      if (rc == 0) ::unlink(temp_.c_str());
    }
    if (rc != 0) {
      if (errno == EEXIST) return ExistsError(target_);
      return base::FromErrno(errno, "rename " + temp_ + " to " + target_);
    }
    temp_.clear();
    base::Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return base::FromErrno(errno, "open " + folder_);
    if (::fsync(dir.get()) != 0) return base::FromErrno(errno, "fsync " + folder_);
    return {};
  }

 private:
  // Constant after construction
  std::string target_;
  std::string folder_;

  std::string temp_;  // the written temporary file not yet renamed, if any
};

// Writes the file with mode 0600; an existing one is replaced only when `replace` is set.
Error WriteFile0600(const std::string& path, std::string_view data, bool replace) {
  StagedFile file(path);
  if (Error err = file.Write(data)) return err;
  return file.Commit(replace);
}

bool Force(const std::map<std::string, std::string>& opts) { return opts.count("--force") > 0; }

// Stores raw bytes as a configuration parameter or as a server's key node.
Error WriteToTree(const std::map<std::string, std::string>& opts, std::string_view data) {
  if (auto p = opts.find("--zk-param"); p != opts.end()) {
    return config::SetConfigParam(p->second, data);
  }
  const std::string& uuid = opts.at("--zk-server-key");
  config::ServerKeyConfig existing = config::GetServerKeyConfig(uuid);
  if (existing.err) return existing.err;
  const std::string path = config::serverKeyPath + "/" + uuid;
  if (!existing.found) return config::czkCreateNode(path, std::string(data));
  return config::zkConn()->Set(path, std::string(data), existing.stat.version).err;
}

Error WriteOutput(const std::map<std::string, std::string>& opts, std::string_view data) {
  if (auto out = opts.find("--out"); out != opts.end()) {
    return WriteFile0600(out->second, data, Force(opts));
  }
  return WriteToTree(opts, data);
}

bool OneOutput(const std::map<std::string, std::string>& opts, bool serverKeyAllowed) {
  const int n = static_cast<int>(opts.count("--out")) + static_cast<int>(opts.count("--zk-param")) +
                (serverKeyAllowed ? static_cast<int>(opts.count("--zk-server-key")) : 0);
  return n == 1;
}

int GenRsa(const std::map<std::string, std::string>& opts) {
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
    if (!publicExisted) ::unlink(publicPath.c_str());
    return Fail(e.text());
  }
  return 0;
}

int GenKey(const std::map<std::string, std::string>& opts) {
  const int bytes = opts.count("--bytes") ? std::atoi(opts.at("--bytes").c_str()) : 32;
  if (bytes != 16 && bytes != 24 && bytes != 32) return Fail("--bytes must be 16, 24 or 32");
  crypt::NewKeyResult key = crypt::NewServiceKey(static_cast<std::size_t>(bytes));
  if (key.err) return Fail(key.err.text());
  if (Error e = WriteFile0600(opts.at("--out"), key.key.str(), Force(opts))) return Fail(e.text());
  return 0;
}

int Wrap(const std::map<std::string, std::string>& opts) {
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
  return 0;
}

int Encrypt(const std::map<std::string, std::string>& opts) {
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
  return 0;
}

struct Command {
  int (*run)(const std::map<std::string, std::string>&);
  std::vector<std::string> required;
  std::vector<std::string> optional;
  int outputs;                     // 0: none, 1: --out/--zk-param, 2: also --zk-server-key
  std::vector<std::string> files;  // the options that name output files; these take --force
};

// Whether the two paths name the same file (or would, once created).
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const std::filesystem::path ca = std::filesystem::weakly_canonical(a, ea);
  const std::filesystem::path cb = std::filesystem::weakly_canonical(b, eb);
  return ea || eb ? a == b : ca == cb;
}

int Main(int argc, char** argv) {
  const std::map<std::string, Command> commands = {
      {"genrsa", {GenRsa, {"--private", "--public"}, {"--bits"}, 0, {"--private", "--public"}}},
      {"genkey", {GenKey, {"--out"}, {"--bytes"}, 0, {"--out"}}},
      {"wrap",
       {Wrap,
        {"--public", "--service-key"},
        {"--out", "--zk-param", "--zk-server-key"},
        2,
        {"--out"}}},
      {"encrypt",
       {Encrypt, {"--service-key", "--password"}, {"--out", "--zk-param"}, 1, {"--out"}}},
  };
  if (argc < 2 || !commands.count(argv[1])) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Command& cmd = commands.at(argv[1]);
  std::map<std::string, std::string> opts;
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--force" && !cmd.files.empty() && !opts.count(name)) {
      opts[name] = "";
      continue;
    }
    const bool known =
        std::find(cmd.required.begin(), cmd.required.end(), name) != cmd.required.end() ||
        std::find(cmd.optional.begin(), cmd.optional.end(), name) != cmd.optional.end();
    if (!known || i + 1 >= argc || opts.count(name)) {
      std::fprintf(stderr, "stelvarctl: unknown, repeated or incomplete option %s\n%s",
                   name.c_str(), kUsage);
      return 2;
    }
    opts[name] = argv[++i];
  }
  for (const std::string& r : cmd.required) {
    if (!opts.count(r)) {
      std::fprintf(stderr, "stelvarctl: %s is required\n%s", r.c_str(), kUsage);
      return 2;
    }
  }
  if (cmd.outputs > 0 && !OneOutput(opts, cmd.outputs == 2)) {
    std::fprintf(stderr, "stelvarctl: give exactly one output\n%s", kUsage);
    return 2;
  }
  if (opts.count("--private") && SameFile(opts.at("--private"), opts.at("--public"))) {
    std::fprintf(stderr, "stelvarctl: --private and --public must name different files\n%s",
                 kUsage);
    return 2;
  }
  // Refused before any key is generated or any secret read; StagedFile::Commit checks again.
  if (!Force(opts)) {
    for (const std::string& name : cmd.files) {
      auto path = opts.find(name);
      if (path != opts.end() && Exists(path->second)) return Fail(ExistsError(path->second).text());
    }
  }
  return cmd.run(opts);
}

}  // namespace
}  // namespace stelvar::ctl

int main(int argc, char** argv) {
  stelvar::log::SetLevelSource(stelvar::config::ReadLogLevel);
  return stelvar::ctl::Main(argc, argv);
}

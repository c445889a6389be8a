// stelvar-keytool: makes what the service reads for its credentials.
//
//   stelvar-keytool genrsa  --private FILE --public FILE [--bits N]
//   stelvar-keytool genkey  --out FILE [--bytes 16|24|32]
//   stelvar-keytool wrap    --public FILE --service-key FILE|- (--out FILE | --zk-param NAME |
//                           --zk-server-key UUID)
//   stelvar-keytool encrypt --service-key FILE|- --password FILE|- (--out FILE | --zk-param NAME)
//
// Secrets are read from files or standard input ("-"), never from the command line. Files are
// written with mode 0600. ZooKeeper writes use the service's own settings (ZK_URI, the digest
// password, the certificate files below the working directory). Messages go to standard error
// and never contain a secret. Exit status: 0 done, 1 failed, 2 usage.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

namespace stelvar::keytool {
namespace {

using crypt::SecretString;

// Turns one command line into one run of a key or password command. Main picks an entry from its
// command table, gathers the options into a map and checks them against that entry; the command
// functions then read the map with at() and rely on those checks. Inputs pass through ReadSecret,
// the result of the crypt call goes either straight to WriteFile0600 or through WriteOutput, which
// chooses between a file and the tree. Failures travel back as Error values, and the command
// function turns the first one into a message and a status through Fail.
constexpr const char* kUsage =
    "usage:\n"
    "  stelvar-keytool genrsa  --private FILE --public FILE [--bits N]\n"
    "  stelvar-keytool genkey  --out FILE [--bytes 16|24|32]\n"
    "  stelvar-keytool wrap    --public FILE --service-key FILE|- (--out FILE | --zk-param NAME"
    " | --zk-server-key UUID)\n"
    "  stelvar-keytool encrypt --service-key FILE|- --password FILE|- (--out FILE | --zk-param "
    "NAME)\n"
    "Secrets come from files or standard input (-). Files are written with mode 0600.\n";

// Returns the failure status itself, so a command can report and stop with a single return
// statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "stelvar-keytool: %s\n", message.c_str());
  return 1;
}

// On failure data is empty and err is set, so callers test err before using data.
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
    // A signal that interrupts the read before any byte arrives is not a failure; the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::FromErrno(errno, "read " + path);
      break;
    }
    if (n == 0) break;
    // The space reserved above is also the size limit. Growing the string would move it to a new
    // block and release the old one with the secret still in it, so input that does not fit is
    // refused. With a capacity of 65536, sixteen full reads of 4096 bytes fit and one more byte is
    // an error.
    if (data.size() + static_cast<std::size_t>(n) > data.capacity()) {
      err = base::Text(path + ": too large for a key or password file");
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  // Standard input belongs to the process and stays open. A read error was already stored in err,
  // so close cannot overwrite its errno.
  if (fd != STDIN_FILENO) ::close(fd);
  // The stack buffer still holds the last bytes read, on success as well as on failure.
  base::WipeBytes(buf, sizeof buf);
  if (err) {
    base::Wipe(data);
    return {{}, err};
  }
  return {SecretString(std::move(data)), {}};
}

// Creates or replaces the file with mode 0600 (also when it existed with another mode).
Error WriteFile0600(const std::string& path, std::string_view data) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::FromErrno(errno, "open " + path);
  // The mode passed to open counts only for a file it creates, so an existing one gets its mode
  // here, before any data is written.
  if (::fchmod(fd.get(), 0600) != 0) return base::FromErrno(errno, "chmod " + path);
  if (Error err = base::WriteAll(fd.get(), data, "write " + path)) return err;
  // release hands the descriptor over, so the destructor does not close it a second time. The
  // result is checked because some file systems report a failed write only at close.
  if (::close(fd.release()) != 0) return base::FromErrno(errno, "close " + path);
  return {};
}

// Stores raw bytes as a configuration parameter or as a server's key node.
Error WriteToTree(const std::map<std::string, std::string>& opts, std::string_view data) {
  if (auto p = opts.find("--zk-param"); p != opts.end()) {
    return config::SetConfigParam(p->second, data);
  }
  // Reached only when neither --out nor --zk-param was given; Main's check for exactly one output
  // guarantees that this option is then present.
  const std::string& uuid = opts.at("--zk-server-key");
  config::ServerKeyConfig existing = config::GetServerKeyConfig(uuid);
  if (existing.err) return existing.err;
  const std::string path = config::serverKeyPath + "/" + uuid;
  if (!existing.found) return config::czkCreateNode(path, std::string(data));
  // Passing the version just read makes the write conditional: ZooKeeper refuses it if the node
  // has changed in between.
  return config::zkConn()->Set(path, std::string(data), existing.stat.version).err;
}

Error WriteOutput(const std::map<std::string, std::string>& opts, std::string_view data) {
  if (auto out = opts.find("--out"); out != opts.end()) return WriteFile0600(out->second, data);
  return WriteToTree(opts, data);
}

// A map holds each option at most once, so the sum counts the kinds of output given: --out with
// --zk-param makes 2 and is refused, as is 0.
bool OneOutput(const std::map<std::string, std::string>& opts, bool serverKeyAllowed) {
  const int n = static_cast<int>(opts.count("--out")) + static_cast<int>(opts.count("--zk-param")) +
                (serverKeyAllowed ? static_cast<int>(opts.count("--zk-server-key")) : 0);
  return n == 1;
}

int GenRsa(const std::map<std::string, std::string>& opts) {
  // atoi gives 0 for text without leading digits, so a value such as "abc" fails the range check
  // below.
  const int bits = opts.count("--bits") ? std::atoi(opts.at("--bits").c_str()) : 3072;
  if (bits < 2048 || bits > 16384) return Fail("--bits must be between 2048 and 16384");
  crypt::KeyPairPem pair = crypt::GenerateRsaKeyPair(bits);
  if (pair.err) return Fail(pair.err.text());
  if (Error e = WriteFile0600(opts.at("--private"), pair.privatePem.str())) return Fail(e.text());
  if (Error e = WriteFile0600(opts.at("--public"), pair.publicPem)) return Fail(e.text());
  return 0;
}

int GenKey(const std::map<std::string, std::string>& opts) {
  const int bytes = opts.count("--bytes") ? std::atoi(opts.at("--bytes").c_str()) : 32;
  // These are the AES key lengths, for 128, 192 and 256 bits.
  if (bytes != 16 && bytes != 24 && bytes != 32) return Fail("--bytes must be 16, 24 or 32");
  crypt::NewKeyResult key = crypt::NewServiceKey(static_cast<std::size_t>(bytes));
  if (key.err) return Fail(key.err.text());
  if (Error e = WriteFile0600(opts.at("--out"), key.key.str())) return Fail(e.text());
  return 0;
}

int Wrap(const std::map<std::string, std::string>& opts) {
  Read pub = ReadSecret(opts.at("--public"));
  if (pub.err) return Fail(pub.err.text());
  Read key = ReadSecret(opts.at("--service-key"));
  if (key.err) return Fail(key.err.text());
  // The key is taken as raw bytes and no line ending is removed: a 32-byte key followed by a
  // newline counts as 33 and is refused.
  if (key.data.size() != 16 && key.data.size() != 24 && key.data.size() != 32) {
    return Fail("the service key must be 16, 24 or 32 bytes");
  }
  crypt::WrapResult wrapped = crypt::OAEPEncrypt(pub.data.str(), key.data.str());
  if (wrapped.err) return Fail(wrapped.err.text());
  if (Error e = WriteOutput(opts, wrapped.wrapped)) return Fail(e.text());
  return 0;
}

int Encrypt(const std::map<std::string, std::string>& opts) {
  // Standard input can be read to its end only once; the second read would find nothing left.
  if (opts.at("--service-key") == "-" && opts.at("--password") == "-") {
    return Fail("only one of --service-key and --password can be standard input");
  }
  Read key = ReadSecret(opts.at("--service-key"));
  if (key.err) return Fail(key.err.text());
  Read password = ReadSecret(opts.at("--password"));
  if (password.err) return Fail(password.err.text());
  // One line ending typed or echoed after the password is not part of it.
  std::string_view text = password.data.str();
  // The order matters: "pw\r\n" loses the newline, then the carriage return, and leaves "pw",
  // while "pw\n\n" keeps one newline. The view points into password.data, which must outlive it.
  if (text.ends_with("\n")) text.remove_suffix(1);
  if (text.ends_with("\r")) text.remove_suffix(1);
  crypt::SealResult sealed = crypt::SealGCM(text, key.data.str());
  if (sealed.err) return Fail(sealed.err.text());
  if (Error e = WriteOutput(opts, sealed.sealed)) return Fail(e.text());
  return 0;
}

// One command's entry in Main's table; an option in neither list is rejected before run is called.
struct Command {
  int (*run)(const std::map<std::string, std::string>&);
  std::vector<std::string> required;
  std::vector<std::string> optional;
  int outputs;  // 0: none, 1: --out/--zk-param, 2: also --zk-server-key
};

int Main(int argc, char** argv) {
  const std::map<std::string, Command> commands = {
      {"genrsa", {GenRsa, {"--private", "--public"}, {"--bits"}, 0}},
      {"genkey", {GenKey, {"--out"}, {"--bytes"}, 0}},
      {"wrap",
       {Wrap, {"--public", "--service-key"}, {"--out", "--zk-param", "--zk-server-key"}, 2}},
      {"encrypt", {Encrypt, {"--service-key", "--password"}, {"--out", "--zk-param"}, 1}},
  };
  if (argc < 2 || !commands.count(argv[1])) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Command& cmd = commands.at(argv[1]);
  std::map<std::string, std::string> opts;
  // Options come in pairs, so the word after a name is its value whatever it looks like, "-"
  // included. In "genkey --out k --bytes" argc is 5, and at i = 4 no value follows, which is
  // refused.
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    const bool known =
        std::find(cmd.required.begin(), cmd.required.end(), name) != cmd.required.end() ||
        std::find(cmd.optional.begin(), cmd.optional.end(), name) != cmd.optional.end();
    if (!known || i + 1 >= argc || opts.count(name)) {
      std::fprintf(stderr, "stelvar-keytool: unknown, repeated or incomplete option %s\n%s",
                   name.c_str(), kUsage);
      return 2;
    }
    opts[name] = argv[i + 1];
  }
  // This check lets the command functions call opts.at on required options without an exception.
  for (const std::string& r : cmd.required) {
    if (!opts.count(r)) {
      std::fprintf(stderr, "stelvar-keytool: %s is required\n%s", r.c_str(), kUsage);
      return 2;
    }
  }
  // genrsa and genkey have outputs 0 because their files are required options, already checked
  // above.
  if (cmd.outputs > 0 && !OneOutput(opts, cmd.outputs == 2)) {
    std::fprintf(stderr, "stelvar-keytool: give exactly one output\n%s", kUsage);
    return 2;
  }
  return cmd.run(opts);
}

}  // namespace
}  // namespace stelvar::keytool

int main(int argc, char** argv) {
  // Installed before Main so that it is in place before any command runs.
  stelvar::log::SetLevelSource(stelvar::config::ReadLogLevel);
  return stelvar::keytool::Main(argc, argv);
}

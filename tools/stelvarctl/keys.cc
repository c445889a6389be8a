// genrsa, genkey, wrap and encrypt: the key files, the wrapped service key and the encrypted
// database password. Secrets are read from files or standard input, never from the command
// line, and never shown. A command refuses an output file that exists (without --force) or that
// it could not write before it generates or reads anything.

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "src/config/config_params.h"
#include "src/config/czk.h"
#include "src/crypt/gcm.h"
#include "src/crypt/rsa_key.h"
#include "src/crypt/service_key.h"
#include "tools/stelvarctl/args.h"
#include "tools/stelvarctl/command.h"
#include "tools/stelvarctl/files.h"
#include "tools/stelvarctl/output.h"
#include "tools/stelvarctl/tree_store.h"

namespace stelvar::ctl {
namespace {

// Whether the two paths name the same file (or would, once created).
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const std::filesystem::path ca = std::filesystem::weakly_canonical(a, ea);
  const std::filesystem::path cb = std::filesystem::weakly_canonical(b, eb);
  return ea || eb ? a == b : ca == cb;
}

// Where wrap or encrypt writes its ciphertext: one of a file, a secret parameter and (wrap
// only) a server's key node.
struct Output {
  std::optional<std::string> file;             // --out
  const config::ConfigParam* param = nullptr;  // --zk-param
  std::optional<std::string> serverKey;        // --zk-server-key: the server's UUID
  bool replace = false;                        // --force: an existing file is replaced
};

struct [[nodiscard]] ParsedOutput {
  Output output;
  std::optional<int> refused;  // the exit status when the arguments are refused
};

// The checks of wrap and encrypt before they read anything, in this order: the parse's own
// usage error, --zk-param names a secret parameter (the ciphertext is binary), the `inputs` are
// given, exactly one output is, and an output file may be written.
ParsedOutput ParseOutput(const Call& call, const Args& a,
                         std::initializer_list<std::string_view> inputs) {
  ParsedOutput out;
  if (!a.problem.empty()) return {{}, call.Usage(a.problem)};
  if (const std::string* name = a.Find("--zk-param")) {
    out.output.param = config::IsValidParamName(*name);
    if (!out.output.param) return {{}, call.Usage("--zk-param: " + UnknownParameter(*name))};
    if (!out.output.param->secret) {
      std::string secrets;
      for (const config::ConfigParam& c : config::configParams) {
        if (c.secret) secrets += (secrets.empty() ? "" : ", ") + std::string(c.name);
      }
      return {{},
              call.Usage("--zk-param: " + std::string(out.output.param->name) +
                         " is a plain parameter; " + std::string(call.command.name) +
                         " writes only a secret one (" + secrets +
                         "), plain ones are written by stelvarctl set")};
    }
  }
  if (std::string missing = a.Missing(inputs); !missing.empty()) return {{}, call.Usage(missing)};
  if (const std::string* file = a.Find("--out")) out.output.file = *file;
  if (const std::string* uuid = a.Find("--zk-server-key")) out.output.serverKey = *uuid;
  const int outputs = int{out.output.file.has_value()} + int{out.output.param != nullptr} +
                      int{out.output.serverKey.has_value()};
  if (outputs != 1) return {{}, call.Usage("give exactly one output")};
  out.output.replace = a.force;
  if (out.output.file) {
    if (Error err = MayWrite(*out.output.file, a.force)) return {{}, Fail(err.text())};
  }
  return out;
}

// Stores raw bytes as a configuration parameter or as a server's key node.
Error WriteToTree(const Output& to, std::string_view data) {
  if (to.param) {
    if (Error err = FitsANode(to.param->name, data)) return err;
    return config::SetConfigParam(to.param->name, data);
  }
  const std::string& uuid = *to.serverKey;
  if (Error err = FitsANode("the key node of server " + uuid, data)) return err;
  config::ServerKeyConfig existing = config::GetServerKeyConfig(uuid);
  if (existing.err) return existing.err;
  const std::string path = config::serverKeyPath + "/" + uuid;
  if (!existing.found) return config::czkCreateNode(path, std::string(data));
  return config::zkConn()->Set(path, std::string(data), existing.stat.version).err;
}

Error WriteOutput(const Output& to, std::string_view data) {
  if (to.file) return WriteFile0600(*to.file, data, to.replace);
  return WriteToTree(to, data);
}

// Where WriteOutput puts the data, for the confirmation.
std::string Destination(const Output& to) {
  if (to.file) return PathText(*to.file);
  if (to.param) return "the parameter " + std::string(to.param->name);
  return "the key node of server " + Text(*to.serverKey);
}

}  // namespace

int GenRsa(const Call& call) {
  const Args a =
      ParseArgs(call.args, {.options = {"--private", "--public", "--bits"}, .force = true});
  if (!a.problem.empty()) return call.Usage(a.problem);
  if (std::string missing = a.Missing({"--private", "--public"}); !missing.empty()) {
    return call.Usage(missing);
  }
  const std::string& privatePath = *a.Find("--private");
  const std::string& publicPath = *a.Find("--public");
  if (SameFile(privatePath, publicPath)) {
    return call.Usage("--private and --public must name different files");
  }
  for (const std::string* path : {&privatePath, &publicPath}) {
    if (Error err = MayWrite(*path, a.force)) return Fail(err.text());
  }
  const std::string* bitsText = a.Find("--bits");
  const int bits = bitsText ? std::atoi(bitsText->c_str()) : 3072;
  if (bits < 2048 || bits > 16384) return Fail("--bits must be between 2048 and 16384");
  crypt::KeyPairPem pair = crypt::GenerateRsaKeyPair(bits);
  if (pair.err) return Fail(pair.err.text());
  // Both files are written out before either is renamed into place, the public one first: when
  // the private key cannot follow, the old private key is still there to derive the public one
  // from, and a public file that was not there before is taken away again.
  const bool publicExisted = Exists(publicPath);
  StagedFile privateFile(privatePath);
  StagedFile publicFile(publicPath);
  if (Error e = privateFile.Write(pair.privatePem.str())) return Fail(e.text());
  if (Error e = publicFile.Write(pair.publicPem)) return Fail(e.text());
  if (Error e = publicFile.Commit(a.force)) return Fail(e.text());
  if (Error e = privateFile.Commit(a.force)) {
    if (!publicExisted) publicFile.Remove();
    return Fail(e.text());
  }
  return Done("wrote the public key to " + PathText(publicPath) + " and the private key to " +
              PathText(privatePath));
}

int GenKey(const Call& call) {
  const Args a = ParseArgs(call.args, {.options = {"--out", "--bytes"}, .force = true});
  if (!a.problem.empty()) return call.Usage(a.problem);
  if (std::string missing = a.Missing({"--out"}); !missing.empty()) return call.Usage(missing);
  const std::string& out = *a.Find("--out");
  if (Error err = MayWrite(out, a.force)) return Fail(err.text());
  const std::string* bytesText = a.Find("--bytes");
  const int bytes = bytesText ? std::atoi(bytesText->c_str()) : 32;
  if (bytes != 16 && bytes != 24 && bytes != 32) return Fail("--bytes must be 16, 24 or 32");
  crypt::NewKeyResult key = crypt::NewServiceKey(static_cast<std::size_t>(bytes));
  if (key.err) return Fail(key.err.text());
  if (Error e = WriteFile0600(out, key.key.str(), a.force)) return Fail(e.text());
  return Done("wrote a " + std::to_string(bytes) + "-byte service key to " + PathText(out));
}

int Wrap(const Call& call) {
  const Args a =
      ParseArgs(call.args,
                {.options = {"--public", "--service-key", "--out", "--zk-param", "--zk-server-key"},
                 .force = true});
  const ParsedOutput to = ParseOutput(call, a, {"--public", "--service-key"});
  if (to.refused) return *to.refused;
  Read pub = ReadSecret(*a.Find("--public"));
  if (pub.err) return Fail(pub.err.text());
  Read key = ReadSecret(*a.Find("--service-key"));
  if (key.err) return Fail(key.err.text());
  if (key.data.size() != 16 && key.data.size() != 24 && key.data.size() != 32) {
    return Fail("the service key must be 16, 24 or 32 bytes");
  }
  crypt::WrapResult wrapped = crypt::OAEPEncrypt(pub.data.str(), key.data.str());
  if (wrapped.err) return Fail(wrapped.err.text());
  if (Error e = WriteOutput(to.output, wrapped.wrapped)) return Fail(e.text());
  return Done("wrote the wrapped service key to " + Destination(to.output));
}

int Encrypt(const Call& call) {
  const Args a =
      ParseArgs(call.args,
                {.options = {"--service-key", "--password", "--out", "--zk-param"}, .force = true});
  const ParsedOutput to = ParseOutput(call, a, {"--service-key", "--password"});
  if (to.refused) return *to.refused;
  const std::string& keyPath = *a.Find("--service-key");
  const std::string& passwordPath = *a.Find("--password");
  if (keyPath == "-" && passwordPath == "-") {
    return Fail("only one of --service-key and --password can be standard input");
  }
  Read key = ReadSecret(keyPath);
  if (key.err) return Fail(key.err.text());
  Read password = ReadSecret(passwordPath);
  if (password.err) return Fail(password.err.text());
  // One line ending typed or echoed after the password is not part of it.
  std::string_view text = password.data.str();
  if (text.ends_with("\n")) text.remove_suffix(1);
  if (text.ends_with("\r")) text.remove_suffix(1);
  crypt::SealResult sealed = crypt::SealGCM(text, key.data.str());
  if (sealed.err) return Fail(sealed.err.text());
  if (Error e = WriteOutput(to.output, sealed.sealed)) return Fail(e.text());
  return Done("wrote the encrypted password to " + Destination(to.output));
}

}  // namespace stelvar::ctl

// get, set, list and init: the configuration parameters in the tree. A secret parameter is
// shown as set or not set only, and written only by wrap and encrypt.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/strings.h"
#include "src/config/config_params.h"
#include "src/config/czk.h"
#include "src/zk/errors.h"
#include "tools/stelvarctl/args.h"
#include "tools/stelvarctl/command.h"
#include "tools/stelvarctl/files.h"
#include "tools/stelvarctl/output.h"
#include "tools/stelvarctl/tree_store.h"

namespace stelvar::ctl {
namespace {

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
      out.err = where + UnknownParameter(name);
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

// The arguments of get and set: `words` words, the first a parameter's name.
struct [[nodiscard]] NamedParam {
  Args args;
  const config::ConfigParam* param = nullptr;
  std::optional<int> refused = {};  // the exit status of a usage error
};

NamedParam ParseNamed(const Call& call, std::size_t words) {
  NamedParam out{ParseArgs(call.args, {.minWords = words, .maxWords = words})};
  if (!out.args.problem.empty()) {
    out.refused = call.Usage(out.args.problem);
  } else if (out.param = config::IsValidParamName(out.args.words[0]); !out.param) {
    out.refused = call.Usage(UnknownParameter(out.args.words[0]));
  }
  return out;
}

}  // namespace

int Get(const Call& call) {
  const NamedParam named = ParseNamed(call, 1);
  if (named.refused) return *named.refused;
  const config::ConfigParam& p = *named.param;
  Stored s = ReadParam(p);
  if (s.err) return Fail("cannot read " + std::string(p.name) + ": " + s.err.text());
  if (!p.secret && !s.exists) return Done(std::string(p.defaultValue));
  // Whole, as it is asked for, but with its control bytes escaped.
  return Done(p.secret ? Masked(s.value) : base::Printable(s.value, std::string_view::npos));
}

int Set(const Call& call) {
  const NamedParam named = ParseNamed(call, 2);
  if (named.refused) return *named.refused;
  const config::ConfigParam& p = *named.param;
  const std::string name(p.name);
  if (p.secret) {
    return call.Usage(
        name + " holds a secret: write it with stelvarctl " +
        (name == "db_cred" ? "encrypt --zk-param db_cred" : "wrap --zk-param " + name));
  }
  const std::string& value = named.args.words[1];
  if (Error err = FitsANode(name, value)) return Fail(err.text());
  if (Error err = config::SetConfigParam(name, value)) {
    return Fail("cannot set " + name + ": " + err.text());
  }
  return Done("set " + name + " to \"" + Text(value) + "\"");
}

int List(const Call& call) {
  if (const Args a = ParseArgs(call.args, {}); !a.problem.empty()) return call.Usage(a.problem);
  for (const config::ConfigParam& p : config::configParams) {
    Stored s = ReadParam(p);
    if (s.err) return Fail("cannot read " + std::string(p.name) + ": " + s.err.text());
    std::printf("%s = %s\n", std::string(p.name).c_str(), Shown(p, s).c_str());
  }
  return 0;
}

int Init(const Call& call) {
  const Args a = ParseArgs(call.args, {.force = true, .minWords = 1, .maxWords = 1});
  if (!a.problem.empty()) return call.Usage(a.problem);
  const std::string& path = a.words[0];
  ParamFile file = ParseParamFile(path);
  if (!file.err.empty()) return Fail(file.err);
  if (Error err = config::InitCZK()) {
    return Fail("cannot open the configuration tree: " + err.text());
  }
  zk::Client& conn = *config::zkConn();
  // The session's opening makes the log-level node itself; any other parameter node means the
  // tree was set up before.
  if (!a.force) {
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

}  // namespace stelvar::ctl

// Feeds arbitrary text to the SQL Server driver's reading of its settings and checks what its
// contracts promise. The input, split at NUL bytes, is an address, a user, a password and the
// operator's extra settings (the key=value text of "dbconnparam"). For settings that are taken:
//  - the extra settings change neither the server, nor the user, nor the database: the resolved
//    ones are those of the same Config without them;
//  - the freetds.conf section is one section header and known directives, each once;
//  - the ODBC string's attributes read back as exactly the driver, the section, the user, the
//    password, the database and the application name.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/sql/mssql.h"

namespace {

namespace mssql = stelvar::sql::mssql;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads an ODBC connection string as the driver manager does: KEY=value pairs ended by ";",
// a value in braces when it starts with "{", where "}}" stands for "}".
std::vector<std::pair<std::string, std::string>> OdbcAttributes(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t eq = s.find('=', i);
    Check(eq != std::string_view::npos);
    std::string key(s.substr(i, eq - i));
    std::string value;
    size_t k = eq + 1;
    if (k < s.size() && s[k] == '{') {
      for (++k;; ++k) {
        Check(k < s.size());
        if (s[k] == '}') {
          if (k + 1 < s.size() && s[k + 1] == '}') {
            value += '}';
            ++k;
            continue;
          }
          ++k;
          break;
        }
        value += s[k];
      }
      value = "{" + value + "}";
    } else {
      while (k < s.size() && s[k] != ';') value += s[k++];
    }
    Check(k < s.size() && s[k] == ';');
    out.emplace_back(std::move(key), std::move(value));
    i = k + 1;
  }
  return out;
}

std::vector<std::string> SplitAtNul(std::string_view in, size_t n) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < n) {
    const size_t z = in.find('\0');
    if (z == std::string_view::npos) break;
    parts.emplace_back(in.substr(0, z));
    in.remove_prefix(z + 1);
  }
  parts.emplace_back(in);
  parts.resize(n);
  return parts;
}

void MSSQLMapping(std::string_view in) {
  const std::vector<std::string> f = SplitAtNul(in, 4);
  const std::string& password = f[2];
  mssql::Config cfg;
  cfg.address = f[0];
  cfg.user = f[1];
  cfg.database = "VESKReporting";
  const mssql::ResolvedSettings alone = mssql::Resolve(cfg);
  mssql::ParsedParams params = mssql::ParseParams(f[3]);
  if (params.err) return;
  cfg.params = std::move(params.params);
  const mssql::ResolvedSettings p = mssql::Resolve(cfg);
  if (p.err) return;
  const mssql::Settings& s = p.settings;
  Check(!alone.err);
  Check(s.host == alone.settings.host && s.instance == alone.settings.instance &&
        s.port == alone.settings.port && s.user == cfg.user && s.database == cfg.database);

  const std::string section = mssql::FreeTDSSection(s, "fz");
  static const std::set<std::string> kKeys = {
      "host",           "instance",   "port",    "tds version",
      "client charset", "encryption", "ca file", "check certificate hostname",
      "connect timeout"};
  std::set<std::string> seen;
  size_t start = 0;
  bool header = true;
  while (start < section.size()) {
    const size_t nl = section.find('\n', start);
    Check(nl != std::string::npos);
    const std::string_view line = std::string_view(section).substr(start, nl - start);
    if (header) {
      Check(line == "[fz]");
      header = false;
    } else {
      Check(line.size() > 1 && line[0] == '\t');
      const size_t eq = line.find(" = ");
      Check(eq != std::string_view::npos);
      const std::string key(line.substr(1, eq - 1));
      Check(kKeys.count(key) == 1 && seen.insert(key).second);
      if (key == "host") Check(line.substr(eq + 3) == s.host);
    }
    start = nl + 1;
  }

  auto braced = [](const std::string& v) { return "{" + v + "}"; };
  std::vector<std::pair<std::string, std::string>> want = {
      {"DRIVER", "{FreeTDS}"},
      {"SERVERNAME", "fz"},
      {"UID", braced(s.user)},
      {"PWD", braced(password)},
  };
  if (!s.database.empty()) want.emplace_back("DATABASE", braced(s.database));
  if (!s.app_name.empty()) want.emplace_back("APP", braced(s.app_name));
  Check(OdbcAttributes(mssql::OdbcConnString(s, password, "fz")) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  MSSQLMapping(in);
  return 0;
}

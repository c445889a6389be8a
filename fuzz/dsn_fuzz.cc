// Feeds arbitrary text to the connection-string parsers and builders and checks what their
// contracts promise:
//  - MySQL: a string that parses formats back to a string that parses to the same Config;
//  - SQL Server: a string that parses maps onto a freetds.conf section of one section header and
//    known directives, each once, and onto an ODBC string whose attributes read back as exactly
//    the driver, the section, the user, the password, the database and the application name;
//  - the store's way of building both: given an address and any user and password (the input
//    split at NUL bytes), the string parses back to that user, password and server.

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
#include "src/sql/mysql.h"

namespace {

namespace mysql = stelvar::sql::mysql;
namespace mssql = stelvar::sql::mssql;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameConfig(const mysql::Config& a, const mysql::Config& b) {
  return a.user == b.user && a.password == b.password && a.addr == b.addr && a.db == b.db &&
         a.tls == b.tls && a.timeout == b.timeout && a.read_timeout == b.read_timeout &&
         a.write_timeout == b.write_timeout;
}

void MySQLRoundTrip(std::string_view in) {
  mysql::ParsedDSN p = mysql::ParseDSN(in);
  if (p.err) return;
  mysql::ParsedDSN again = mysql::ParseDSN(p.cfg.FormatDSN());
  Check(!again.err && SameConfig(again.cfg, p.cfg));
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

void MSSQLMapping(std::string_view in) {
  mssql::ParsedSettings p = mssql::ParseConnString(in);
  if (p.err) return;
  const mssql::Settings& s = p.settings;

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
      {"PWD", braced(s.password)},
  };
  if (!s.database.empty()) want.emplace_back("DATABASE", braced(s.database));
  if (!s.app_name.empty()) want.emplace_back("APP", braced(s.app_name));
  Check(OdbcAttributes(mssql::OdbcConnString(s, "fz")) == want);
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

// The address is taken from the service's configuration as it is; the checks are about what
// the user and password texts can do, so the address keeps to the characters of a host name,
// an IP address, a port and an instance name.
bool AddressLike(std::string_view a) {
  for (char c : a) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view(".-_:[]%\\,").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The store's builders (src/store/db.cc) put the user and password into a SQL Server string
// through QuoteValue, after the address, and into a MySQL string through Config::FormatDSN. The
// store module itself needs a newer compiler than the fuzzer's (std::source_location in its
// logging), so its two compositions are repeated here.
void Builders(std::string_view in) {
  const std::vector<std::string> f = SplitAtNul(in, 3);
  const std::string& address = f[0];
  const std::string& user = f[1];
  const std::string& password = f[2];
  if (!AddressLike(address)) return;

  // The store takes an address with ":" (a port) for MySQL, any other for SQL Server.
  if (address.find(':') == std::string::npos) {
    mssql::ParsedSettings alone = mssql::ParseConnString(address);
    mssql::ParsedSettings p =
        mssql::ParseConnString(address + ";user id=" + mssql::QuoteValue(user) +
                               ";password=" + mssql::QuoteValue(password));
    Check(!p.err == !alone.err);
    if (p.err) return;
    Check(p.settings.user == user && p.settings.password == password);
    Check(p.settings.host == alone.settings.host &&
          p.settings.instance == alone.settings.instance && p.settings.port == alone.settings.port);
  } else {
    const mysql::Config cfg{user, password, address, "VESKReporting", ""};
    mysql::ParsedDSN p = mysql::ParseDSN(cfg.FormatDSN());
    Check(!p.err && p.cfg.addr == address);
    // The user information splits at its first ":", so a user name holding one cannot be
    // written at all (the store refuses such a name before building the string). The host
    // stays.
    if (user.find(':') != std::string::npos) return;
    Check(p.cfg.user == user && p.cfg.password == password);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  MySQLRoundTrip(in);
  MSSQLMapping(in);
  Builders(in);
  return 0;
}

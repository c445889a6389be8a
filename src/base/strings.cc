#include "src/base/strings.h"

namespace stelvar::base {

HostPortParts SplitHostPort(std::string_view address) {
  HostPortParts parts;
  if (!address.empty() && address.front() == '[') {
    parts.bracketed = true;
    const size_t close = address.find(']');
    if (close == std::string_view::npos) {
      parts.fault = HostPortParts::Fault::kNoClosingBracket;
      return parts;
    }
    parts.host = address.substr(1, close - 1);
    const std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return parts;
    if (rest.front() != ':') {
      parts.fault = HostPortParts::Fault::kTextAfterBracket;
      return parts;
    }
    parts.port = rest.substr(1);
    parts.hasPort = true;
    return parts;
  }
  const size_t colon = address.rfind(':');
  parts.host = address.substr(0, colon);
  if (colon != std::string_view::npos) {
    parts.port = address.substr(colon + 1);
    parts.hasPort = true;
  }
  return parts;
}

std::vector<std::string> SplitList(std::string_view list, char separator) {
  std::vector<std::string> out;
  while (true) {
    const size_t at = list.find(separator);
    out.emplace_back(list.substr(0, at));
    if (at == std::string_view::npos) break;
    list.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace stelvar::base

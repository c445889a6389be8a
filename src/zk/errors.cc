/*
 * Turns protocol error numbers into Error values and back. Both CodeError forms tag the number
 * with kLibrary, and ErrorCode asks for the number under that same tag, so the two directions must
 * keep using one library name.
 */
#include "src/zk/errors.h"

#include <fmt/format.h>

namespace stelvar::zk {

namespace {
// Returns null for a number without a case, which tells CodeError to build a text instead. kOk has
// no case, so 0 gives "zk: unknown error 0".
const char* codeText(int32_t code) {
  switch (code) {
    case kSystemError:
      return "zk: system error";
    case kConnectionLoss:
      return "zk: connection closed";
    case kMarshallingError:
      return "zk: malformed message";
    case kOperationTimeout:
      return "zk: operation timed out";
    case kBadArguments:
      return "zk: bad arguments";
    case kApiError:
      return "zk: api error";
    case kNoNode:
      return "zk: node does not exist";
    case kNoAuth:
      return "zk: not authenticated";
    case kBadVersion:
      return "zk: version conflict";
    case kNoChildrenForEphemerals:
      return "zk: ephemeral nodes may not have children";
    case kNodeExists:
      return "zk: node already exists";
    case kNotEmpty:
      return "zk: node has children";
    case kSessionExpired:
      return "zk: session has been expired by the server";
    case kInvalidCallback:
      return "zk: invalid callback specified";
    case kInvalidAcl:
      return "zk: invalid ACL specified";
    case kAuthFailed:
      return "zk: client authentication failed";
    case kClosing:
      return "zk: zookeeper is closing";
    default:
      return nullptr;
  }
}
}  // namespace

Error CodeError(int32_t code) {
  // An unlisted number such as -999 still keeps its value in the error and reads "zk: unknown
  // error -999".
  const char* text = codeText(code);
  return base::Platform(kLibrary, code,
                        text ? std::string(text) : fmt::format("zk: unknown error {}", code));
}

Error CodeError(int32_t code, std::string text) {
  return base::Platform(kLibrary, code, std::move(text));
}

// The library name is passed along so that an equal number from another library is not taken for
// one of these codes.
int32_t ErrorCode(const Error& err) {
  return static_cast<int32_t>(base::PlatformNumber(err, kLibrary));
}

}  // namespace stelvar::zk

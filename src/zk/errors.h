#pragma once

#include <cstdint>

#include "src/base/error.h"

namespace stelvar::zk {

// The server's error numbers, and the client's own for a lost connection or a closed client.
// Errors of this module are platform errors of the library "zookeeper" carrying these numbers.
enum Code : int32_t {
  kOk = 0,
  kSystemError = -1,
  kConnectionLoss = -4,
  kMarshallingError = -5,
  kOperationTimeout = -7,
  kBadArguments = -8,
  kApiError = -100,
  kNoNode = -101,
  kNoAuth = -102,
  kBadVersion = -103,
  kNoChildrenForEphemerals = -108,
  kNodeExists = -110,
  kNotEmpty = -111,
  kSessionExpired = -112,
  kInvalidCallback = -113,
  kInvalidAcl = -114,
  kAuthFailed = -115,
  kClosing = -116,
};

inline constexpr const char* kLibrary = "zookeeper";

// The error for a server or client error number, with a fixed text per number.
Error CodeError(int32_t code);
// The same number with a text of the caller's (for connection failures with a reason).
Error CodeError(int32_t code, std::string text);
// The number carried by an error of this module, or 0 for none and for other errors.
int32_t ErrorCode(const Error& err);

}  // namespace stelvar::zk

#pragma once

#include <string>
#include <string_view>

namespace stelvar::zk {

// The identity of a "digest" ACL entry for user and password: user, ":", and the standard
// base64 (with padding) of SHA-1 of "user:password".
std::string DigestIdentity(std::string_view user, std::string_view password);

}  // namespace stelvar::zk

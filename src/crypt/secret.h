#pragma once

#include <cstddef>
#include <string>

#include "src/base/wipe.h"

namespace stelvar::crypt {

// A string that wipes itself (base::Wipe) when it goes away. Copies wipe themselves too. Every
// buffer that held a service key, a private key or a decrypted credential is wiped so.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(const SecretString&) = default;
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      base::Wipe(s_);
      s_ = o.s_;
    }
    return *this;
  }
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.s_.clear(); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      base::Wipe(s_);
      s_ = std::move(o.s_);
      o.s_.clear();
    }
    return *this;
  }
  ~SecretString() { base::Wipe(s_); }

  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }
  std::size_t size() const { return s_.size(); }

 private:
  std::string s_;
};

}  // namespace stelvar::crypt

#pragma once

#include <cstddef>
#include <string>

namespace stelvar::crypt {

// Overwrites the bytes of `s` with zeros in a way the compiler can't drop, then empties it.
// Every buffer that held a service key, a private key or a decrypted credential is wiped so.
void Wipe(std::string& s);
void WipeBytes(void* p, std::size_t n);

// A string that wipes itself when it goes away. Copies wipe themselves too.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(const SecretString&) = default;
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      Wipe(s_);
      s_ = o.s_;
    }
    return *this;
  }
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.s_.clear(); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      Wipe(s_);
      s_ = std::move(o.s_);
      o.s_.clear();
    }
    return *this;
  }
  ~SecretString() { Wipe(s_); }

  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }
  std::size_t size() const { return s_.size(); }

 private:
  std::string s_;
};

}  // namespace stelvar::crypt

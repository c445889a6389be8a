#pragma once

#include <cstddef>
#include <string>

// Wiping of buffers that held key material, a private key or a decrypted credential.
namespace stelvar::base {

// Overwrites `n` bytes at `p` with zeros in a way the compiler can't drop.
void WipeBytes(void* p, std::size_t n);

// Overwrites the string's whole capacity (earlier, longer contents may still sit behind size())
// and empties it; the capacity is kept.
void Wipe(std::string& s);

// Wipes the string (Wipe) when the guard goes: for a transient copy of a password that every
// return path must clear.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& s) : s_(s) {}
  ~ScopedWipe() { Wipe(s_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  std::string& s_;
};

}  // namespace stelvar::base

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

}  // namespace stelvar::base

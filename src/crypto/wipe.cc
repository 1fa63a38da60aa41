#include <sodium.h>

#include "crypto/crypto.h"

namespace tallo::crypto {

void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

void WipeString(std::string& s) {
  // Growing to the capacity never reallocates, and it brings the bytes past size() (and a
  // moved-from short string's inline buffer) into reach of the wipe.
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace tallo::crypto

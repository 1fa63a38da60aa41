#include <sodium.h>

#include "crypto/crypto.h"

namespace tallo::crypto {

Status Init() {
  // sodium_init is itself safe to call from several threads; the static makes later calls free.
  static const bool kOk = sodium_init() >= 0;
  static const Error kErr = Error::New("libsodium initialisation failed");
  if (!kOk) return Fail(kErr);
  return {};
}

Status RandomBytes(std::span<uint8_t> out) {
  // Initialisation selects the operating system's source; afterwards randombytes_buf cannot fail.
  if (auto st = Init(); !st) return st;
  if (!out.empty()) randombytes_buf(out.data(), out.size());
  return {};
}

}  // namespace tallo::crypto

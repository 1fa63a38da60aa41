/*
 * Computes a SHA-256 digest through libsodium after calling Init, whose result is ignored here.
 */
#include <sodium.h>

#include "crypto/crypto.h"

namespace tallo::crypto {

static_assert(std::tuple_size_v<Sha256Digest> == crypto_hash_sha256_BYTES);

Sha256Digest Sha256(std::span<const uint8_t> data) {
  static_cast<void>(Init());
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

}  // namespace tallo::crypto

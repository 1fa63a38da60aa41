#include "discovery/discovery.h"

#include <array>
#include <string_view>

#include <sodium.h>

#include "base/text.h"

namespace tallo::discovery {

std::string Fingerprint(std::span<const uint8_t, 32> sign_pub) {
  static constexpr std::string_view kLabel = "tallo/lan-fp/v1";
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size());
  crypto_hash_sha256_update(&st, sign_pub.data(), sign_pub.size());
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  return Hex(std::span<const uint8_t>(digest.data(), 8));
}

}  // namespace tallo::discovery

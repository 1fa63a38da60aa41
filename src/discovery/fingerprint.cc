/*
 * Computes the advertised fingerprint: SHA-256 over the label followed by the 32-byte key, keeping
 * the digest's first 8 bytes as hex.
 */
#include <string_view>
#include <vector>

#include "base/text.h"
#include "crypto/crypto.h"
#include "discovery/discovery.h"

namespace tallo::discovery {

std::string Fingerprint(std::span<const uint8_t, 32> sign_pub) {
  static constexpr std::string_view kLabel = "tallo/lan-fp/v1";
  std::vector<uint8_t> input(kLabel.begin(), kLabel.end());
  input.insert(input.end(), sign_pub.begin(), sign_pub.end());
  const crypto::Sha256Digest digest = crypto::Sha256(input);
  // Eight bytes give the 16 hex digits.
  return Hex(std::span<const uint8_t>(digest).first(8));
}

}  // namespace tallo::discovery

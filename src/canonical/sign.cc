#include "canonical/sign.h"

#include <sodium.h>

namespace tallo::canonical {

KeyPair KeyPairFromSeed(std::span<const uint8_t, 32> seed) {
  // Only picks implementations; key generation works even if the random source is unavailable.
  [[maybe_unused]] const int init = sodium_init();
  KeyPair kp;
  // libsodium writes the secret key as seed || public key, the RFC 8032 form.
  crypto_sign_seed_keypair(kp.pub.data(), kp.priv.data(), seed.data());
  return kp;
}

}  // namespace tallo::canonical

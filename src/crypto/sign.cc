#include <sodium.h>

#include "crypto/crypto.h"

namespace tallo::crypto {

static_assert(kSignSeedSize == crypto_sign_SEEDBYTES);
static_assert(kSignPublicKeySize == crypto_sign_PUBLICKEYBYTES);
static_assert(kSignPrivateKeySize == crypto_sign_SECRETKEYBYTES);
static_assert(kSignatureSize == crypto_sign_BYTES);

KeyPair KeyPairFromSeed(std::span<const uint8_t, kSignSeedSize> seed) {
  // Only picks implementations; key generation works even if the random source is unavailable.
  static_cast<void>(Init());
  KeyPair kp;
  // libsodium writes the secret key as seed || public key, the RFC 8032 form.
  crypto_sign_seed_keypair(kp.pub.data(), kp.priv.data(), seed.data());
  return kp;
}

Result<Signature> Sign(std::span<const uint8_t, kSignPrivateKeySize> priv,
                       std::span<const uint8_t> message) {
  if (auto st = Init(); !st) return Fail(st.error());
  Signature sig{};
  // crypto_sign_detached is pure Ed25519 and takes the 64-byte seed-then-public-key form.
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), priv.data()) != 0) {
    return Fail("ed25519 signing failed");
  }
  return sig;
}

Status Verify(std::span<const uint8_t, kSignPublicKeySize> pub, std::span<const uint8_t> message,
              std::span<const uint8_t, kSignatureSize> signature) {
  static_cast<void>(Init());
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), pub.data()) !=
      0) {
    return Fail("ed25519: signature does not verify");
  }
  return {};
}

}  // namespace tallo::crypto

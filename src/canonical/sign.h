// Ed25519 key pairs made deterministically from a 32-byte seed.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tallo::canonical {

struct KeyPair {
  std::array<uint8_t, 64> priv{};  // the seed followed by the public key
  std::array<uint8_t, 32> pub{};   // a copy of the last 32 bytes of priv
};

// Ed25519 key generation from a seed (RFC 8032 section 5.1.5). Never fails. The caller owns the
// result and should wipe it when done. Thread-safe.
KeyPair KeyPairFromSeed(std::span<const uint8_t, 32> seed);

}  // namespace tallo::canonical

// One-shot sealing of a short text for the phone, as used for the LAN-address blob carried in
// cloud reports: ChaCha20-Poly1305 (IETF, 12-byte nonce) under KLAN with empty associated data.
// The sealed form is nonce || ciphertext || 16-byte tag, 28 bytes longer than the plaintext.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallo::lan {

inline constexpr size_t kBlobNonceSize = 12;
inline constexpr size_t kBlobTagSize = 16;

// Seals `plaintext` under `klan` with a fresh random nonce, so two calls never give the same
// bytes. Fails only when the crypto library cannot be initialised. Safe from any thread.
Result<std::vector<uint8_t>> SealBlob(std::span<const uint8_t> plaintext, std::span<const uint8_t, 32> klan);
Result<std::vector<uint8_t>> SealBlob(std::string_view plaintext, std::span<const uint8_t, 32> klan);

// Opens a sealed blob (what the phone does). Fails with "lan: blob too short" or
// "lan: blob authentication failed".
Result<std::vector<uint8_t>> OpenBlob(std::span<const uint8_t> sealed, std::span<const uint8_t, 32> klan);

namespace internal {
// SealBlob with a caller-chosen nonce, for reproducible test vectors only: a nonce must never be
// used twice with the same key.
std::vector<uint8_t> sealBlobWithNonce(std::span<const uint8_t> plaintext, std::span<const uint8_t, 32> klan,
                                       std::span<const uint8_t, kBlobNonceSize> nonce);
}  // namespace internal

}  // namespace tallo::lan

/*
 * Implements blob sealing on top of crypto::Seal and crypto::Open, adding only a size check and
 * lan-specific error messages.
 */
#include "crypto/crypto.h"
#include "lan/lan.h"

namespace tallo::lan {

// Ties the blob's nonce and tag sizes to the crypto library's, so any mismatch fails at compile
// time.
static_assert(kBlobNonceSize == crypto::kSealNonceSize && kBlobTagSize == crypto::kSealTagSize);

namespace internal {

// Passes the caller's nonce straight through, producing the same layout as SealBlob.
std::vector<uint8_t> SealBlobWithNonce(std::span<const uint8_t> plaintext,
                                       std::span<const uint8_t, 32> klan,
                                       std::span<const uint8_t, kBlobNonceSize> nonce) {
  return crypto::internal::SealWithNonce(klan, nonce, plaintext);
}

}  // namespace internal

Result<std::vector<uint8_t>> SealBlob(std::span<const uint8_t> plaintext,
                                      std::span<const uint8_t, 32> klan) {
  auto sealed = crypto::Seal(klan, plaintext);
  if (!sealed)
    return Fail(Error::Wrap("lan: crypto library initialisation failed", sealed.error()));
  return std::move(*sealed);
}

Result<std::vector<uint8_t>> SealBlob(std::string_view plaintext,
                                      std::span<const uint8_t, 32> klan) {
  return SealBlob(crypto::ByteView(plaintext), klan);
}

Result<std::vector<uint8_t>> OpenBlob(std::span<const uint8_t> sealed,
                                      std::span<const uint8_t, 32> klan) {
  // 28 bytes is a nonce plus a tag with no ciphertext; shorter input gets its own message,
  // separate from an authentication failure.
  if (sealed.size() < kBlobNonceSize + kBlobTagSize) return Fail("lan: blob too short");
  auto opened = crypto::Open(klan, sealed);
  // Every failure of crypto::Open, whatever its cause, becomes the same authentication message.
  if (!opened) return Fail("lan: blob authentication failed");
  return std::move(*opened);
}

}  // namespace tallo::lan

/*
 * Seals and opens with ChaCha20-Poly1305 (IETF) through libsodium: Seal draws a random nonce and
 * hands it to SealWithNonce, which writes nonce, ciphertext and tag into one buffer, and Open
 * reads that layout back, taking the nonce from the front.
 */
#include <sodium.h>

#include "crypto/crypto.h"

namespace tallo::crypto {

// These tie the header's sizes to libsodium's, so the buffer arithmetic below cannot drift from
// the library.
static_assert(kSealKeySize == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kSealNonceSize == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kSealTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES);

const Error& ErrOpen() {
  static const Error kErr = Error::New("message authentication failed");
  return kErr;
}

namespace internal {

std::vector<uint8_t> SealWithNonce(SealKey key, SealNonce nonce, std::span<const uint8_t> plaintext,
                                   std::span<const uint8_t> aad) {
  // Only picks faster implementations; sealing with a given nonce needs no random source.
  static_cast<void>(Init());
  // Sized exactly, with the ciphertext and then the tag written right after the nonce; the
  // 114-byte RFC 8439 plaintext gives 12 + 114 + 16 = 142 bytes.
  std::vector<uint8_t> out(kSealNonceSize + plaintext.size() + kSealTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long sealed_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kSealNonceSize, &sealed_len,
                                            plaintext.data(), plaintext.size(), aad.data(),
                                            aad.size(), nullptr, nonce.data(), key.data());
  return out;
}

}  // namespace internal

Result<std::vector<uint8_t>> Seal(SealKey key, std::span<const uint8_t> plaintext,
                                  std::span<const uint8_t> aad) {
  std::array<uint8_t, kSealNonceSize> nonce;
  if (auto st = RandomBytes(nonce); !st) return Fail(st.error());
  return internal::SealWithNonce(key, nonce, plaintext, aad);
}

Result<std::vector<uint8_t>> Open(SealKey key, std::span<const uint8_t> sealed,
                                  std::span<const uint8_t> aad) {
  // Checked before the subtraction below, which would otherwise wrap on unsigned sizes.
  if (sealed.size() < kSealOverhead) return Fail(ErrOpen());
  static_cast<void>(Init());
  std::vector<uint8_t> plaintext(sealed.size() - kSealOverhead);
  unsigned long long plain_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          plaintext.data(), &plain_len, nullptr, sealed.data() + kSealNonceSize,
          sealed.size() - kSealNonceSize, aad.data(), aad.size(), sealed.data(), key.data()) != 0) {
    return Fail(ErrOpen());
  }
  return plaintext;
}

}  // namespace tallo::crypto

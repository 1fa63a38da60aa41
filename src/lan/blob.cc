#include "lan/blob.h"

#include <array>

#include <sodium.h>

namespace tallo::lan {

namespace internal {

std::vector<uint8_t> sealBlobWithNonce(std::span<const uint8_t> plaintext, std::span<const uint8_t, 32> klan,
                                       std::span<const uint8_t, kBlobNonceSize> nonce) {
  std::vector<uint8_t> out(kBlobNonceSize + plaintext.size() + kBlobTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long sealed_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kBlobNonceSize, &sealed_len, plaintext.data(), plaintext.size(),
                                            nullptr, 0, nullptr, nonce.data(), klan.data());
  out.resize(kBlobNonceSize + sealed_len);
  return out;
}

}  // namespace internal

Result<std::vector<uint8_t>> SealBlob(std::span<const uint8_t> plaintext, std::span<const uint8_t, 32> klan) {
  if (sodium_init() < 0) return Fail("lan: crypto library initialisation failed");
  std::array<uint8_t, kBlobNonceSize> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  return internal::sealBlobWithNonce(plaintext, klan, nonce);
}

Result<std::vector<uint8_t>> SealBlob(std::string_view plaintext, std::span<const uint8_t, 32> klan) {
  return SealBlob(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()), klan);
}

Result<std::vector<uint8_t>> OpenBlob(std::span<const uint8_t> sealed, std::span<const uint8_t, 32> klan) {
  if (sealed.size() < kBlobNonceSize + kBlobTagSize) return Fail("lan: blob too short");
  if (sodium_init() < 0) return Fail("lan: crypto library initialisation failed");
  std::vector<uint8_t> out(sealed.size() - kBlobNonceSize - kBlobTagSize);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data() + kBlobNonceSize,
                                                sealed.size() - kBlobNonceSize, nullptr, 0, sealed.data(),
                                                klan.data()) != 0) {
    return Fail("lan: blob authentication failed");
  }
  out.resize(len);
  return out;
}

}  // namespace tallo::lan

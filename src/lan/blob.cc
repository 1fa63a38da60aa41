#include "lan/lan.h"

#include <array>

#include <sodium.h>


namespace tallo::lan {
namespace {

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<uint8_t> AsBytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

namespace internal {

// A blob has the layout of a frame body (nonce, ciphertext, tag), so it is sealed the same way.
std::vector<uint8_t> sealBlobWithNonce(std::span<const uint8_t> plaintext, std::span<const uint8_t, 32> klan,
                                       std::span<const uint8_t, kBlobNonceSize> nonce) {
  return AsBytes(SealBody(klan, nonce, AsText(plaintext)));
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
  auto opened = OpenBody(klan, AsText(sealed));
  if (!opened) return Fail("lan: blob authentication failed");
  return AsBytes(*opened);
}

}  // namespace tallo::lan

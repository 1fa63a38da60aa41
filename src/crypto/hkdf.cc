// HKDF-SHA256 over libsodium's HMAC-SHA256: libsodium 1.0.18, as Debian ships it, has no HKDF.
#include <sodium.h>

#include "crypto/crypto.h"

namespace tallo::crypto {
namespace {

constexpr size_t kHashLen = crypto_auth_hmacsha256_BYTES;
static_assert(kHkdfMaxOutput == 255 * kHashLen);

}  // namespace

Status HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info, std::span<uint8_t> out) {
  if (out.size() > kHkdfMaxOutput) {
    Wipe(out.data(), out.size());
    return Fail("hkdf: entropy limit reached");
  }
  static_cast<void>(Init());
  // Extract: PRK = HMAC(salt, IKM), where an absent salt is HashLen zero bytes.
  static constexpr uint8_t kNoSalt[kHashLen] = {};
  if (salt.empty()) salt = kNoSalt;
  SecretBytes<kHashLen> prk;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk.data());

  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i), output = T(1) || T(2) || ...
  SecretBytes<kHashLen> block;
  size_t done = 0;
  for (uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    if (counter > 1) crypto_auth_hmacsha256_update(&st, block.data(), block.size());
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    const size_t n = std::min(kHashLen, out.size() - done);
    std::copy_n(block.data(), n, out.begin() + static_cast<ptrdiff_t>(done));
    done += n;
  }
  // libsodium's HMAC state, which holds key-derived bytes.
  Wipe(&st, sizeof st);
  return {};
}

}  // namespace tallo::crypto

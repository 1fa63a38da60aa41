#include "pairing/internal/derive.h"

#include <algorithm>

#include <sodium.h>

#include "base/text.h"
#include "canonical/sign.h"

namespace tallo::pairing {
namespace {

constexpr size_t kHashLen = crypto_auth_hmacsha256_BYTES;

}  // namespace

Status expand(std::string_view label, std::span<uint8_t> out, const Secret& s) {
  if (out.size() > 255 * kHashLen) {
    sodium_memzero(out.data(), out.size());
    return Fail(Error::Prefix("pairing: hkdf expand " + Quote(label),
                              Error::New("hkdf: entropy limit reached")));
  }
  // Extract: PRK = HMAC(salt = 32 zero bytes, IKM = S).
  uint8_t salt[kHashLen] = {};
  uint8_t prk[kHashLen];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt, sizeof salt);
  crypto_auth_hmacsha256_update(&st, s.data(), s.size());
  crypto_auth_hmacsha256_final(&st, prk);

  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i), output = T(1) || T(2) || ...
  uint8_t block[kHashLen];
  size_t done = 0;
  for (uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
    if (counter > 1) crypto_auth_hmacsha256_update(&st, block, sizeof block);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(label.data()), label.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block);
    const size_t n = std::min(kHashLen, out.size() - done);
    std::copy_n(block, n, out.begin() + static_cast<ptrdiff_t>(done));
    done += n;
  }
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(block, sizeof block);
  sodium_memzero(&st, sizeof st);
  return {};
}

Result<Material> Derive(const Secret& s) {
  Material m;
  std::array<uint8_t, 32> seed{};
  Status st = expand(kLabelLAN, m.klan, s);
  if (st) st = expand(kLabelRelayID, m.relay_id, s);
  if (st) st = expand(kLabelSignSeed, seed, s);
  if (!st) {
    sodium_memzero(&m, sizeof m);
    sodium_memzero(seed.data(), seed.size());
    return Fail(st.error());
  }
  canonical::KeyPair kp = canonical::KeyPairFromSeed(seed);
  m.sign_priv = kp.priv;
  m.sign_pub = kp.pub;
  sodium_memzero(&kp, sizeof kp);
  sodium_memzero(seed.data(), seed.size());
  return m;
}

}  // namespace tallo::pairing

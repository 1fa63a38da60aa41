#include "pairing/internal/derive.h"

#include "base/text.h"
#include "crypto/crypto.h"

namespace tallo::pairing {

Status expand(std::string_view label, std::span<uint8_t> out, const Secret& s) {
  // No salt: HKDF then uses 32 zero bytes.
  if (auto st = crypto::HkdfSha256(s, {}, crypto::ByteView(label), out); !st) {
    return Fail(Error::Prefix("pairing: hkdf expand " + Quote(label), st.error()));
  }
  return {};
}

Result<Material> Derive(const Secret& s) {
  Material m;
  crypto::SecretBytes<32> seed;
  Status st = expand(kLabelLAN, m.klan, s);
  if (st) st = expand(kLabelRelayID, m.relay_id, s);
  if (st) st = expand(kLabelSignSeed, seed.Span(), s);
  if (!st) {
    crypto::Wipe(&m, sizeof m);
    return Fail(st.error());
  }
  const crypto::KeyPair kp = crypto::KeyPairFromSeed(seed);
  std::ranges::copy(kp.priv.Span(), m.sign_priv.begin());
  m.sign_pub = kp.pub;
  return m;
}

}  // namespace tallo::pairing

/*
 * Derives the pairing key material. Each value is an HKDF-SHA256 expansion of the secret under its
 * own label, and the Ed25519 key pair is built from a 32-byte expanded seed.
 */
#include "pairing/internal/derive.h"

#include "base/text.h"
#include "crypto/crypto.h"

namespace tallo::pairing {

Status expand(std::string_view label, std::span<uint8_t> out, const Secret& s) {
  // No salt: HKDF then uses 32 zero bytes.
  if (auto st = crypto::HkdfSha256(s.Span(), {}, crypto::ByteView(label), out); !st) {
    return Fail(Error::Prefix("pairing: hkdf expand " + Quote(label), st.error()));
  }
  return {};
}

Result<Material> Derive(const Secret& s) {
  Material m;
  crypto::SecretBytes<32> seed;
  Status st = expand(kLabelLAN, m.klan.Span(), s);
  // The steps are chained, so a failing expansion skips the later labels and its error is the one
  // returned.
  if (st) st = expand(kLabelRelayID, m.relay_id, s);
  if (st) st = expand(kLabelSignSeed, seed.Span(), s);
  if (!st) return Fail(st.error());
  crypto::KeyPair kp = crypto::KeyPairFromSeed(seed);
  m.sign_priv = std::move(kp.priv);
  m.sign_pub = kp.pub;
  return m;
}

Material Material::Clone() const {
  return {.klan = klan.Clone(),
          .relay_id = relay_id,
          .sign_priv = sign_priv.Clone(),
          .sign_pub = sign_pub};
}

}  // namespace tallo::pairing

#include "base/text.h"
#include "crypto/crypto.h"
#include "pairing/pairing.h"

namespace tallo::pairing {
namespace {

std::string Base64URL(std::span<const uint8_t> bytes) {
  return crypto::EncodeBase64(bytes, crypto::Base64Variant::kUrlNoPadding);
}

// Exactly 64 hex digits straight into the secret, so no other buffer ever holds its bytes.
bool HexInto(std::string_view text, Secret& s) {
  if (text.size() != 2 * s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hi = HexNibble(text[2 * i]);
    auto lo = HexNibble(text[2 * i + 1]);
    if (!hi || !lo) return false;
    s[i] = static_cast<uint8_t>(*hi << 4 | *lo);
  }
  return true;
}

}  // namespace

const Error& ErrNoPairingSecret() {
  static const Error kErr =
      Error::New("pairing: no pairing secret stored (run `tallo-agent pair --dev`)");
  return kErr;
}

Result<Secret> NewSecret() {
  Secret s;
  if (auto st = crypto::RandomBytes(s.Span()); !st) {
    return Fail(
        Error::Prefix("pairing: generate secret",
                      Error::Wrap("cannot initialise the secure random source", st.error())));
  }
  return s;
}

// EncodeBase64 makes its text in one allocation, so taking it over leaves no copy behind.
crypto::SecretString EncodeSecret(const Secret& s) {
  return crypto::SecretString(Base64URL(s.Span()));
}

Result<Secret> DecodeSecret(std::string_view text) {
  text = TrimSpace(text);
  Secret s;
  if (HexInto(text, s)) return s;
  if (text.size() == 43 &&
      crypto::DecodeBase64Exact(text, crypto::Base64Variant::kUrlNoPadding, s.Span())) {
    return s;
  }
  return Fail("secret must be 43 characters of URL-safe base64 or 64 hex digits");
}

std::string EncodeRelayID(std::span<const uint8_t, 16> id) { return Base64URL(id); }

}  // namespace tallo::pairing

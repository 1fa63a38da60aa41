#include <sodium.h>

#include "pairing/pairing.h"

#include "base/text.h"

namespace tallo::pairing {
namespace {

std::string Base64URL(std::span<const uint8_t> bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

}  // namespace

const Error& ErrNoPairingSecret() {
  static const Error kErr = Error::New("pairing: no pairing secret stored (run `tallo-agent pair --dev`)");
  return kErr;
}

Result<Secret> NewSecret() {
  // sodium_init selects the OS random source; afterwards randombytes_buf cannot fail.
  if (sodium_init() < 0) {
    return Fail(Error::Prefix("pairing: generate secret", Error::New("cannot initialise the secure random source")));
  }
  Secret s;
  randombytes_buf(s.data(), s.size());
  return s;
}

std::string EncodeSecret(const Secret& s) { return Base64URL(s); }

Result<Secret> DecodeSecret(std::string_view text) {
  text = TrimSpace(text);
  Secret s{};
  size_t len = 0;
  const char* end = nullptr;
  if (text.size() == 64 &&
      sodium_hex2bin(s.data(), s.size(), text.data(), text.size(), nullptr, &len, &end) == 0 &&
      len == s.size() && end == text.data() + text.size()) {
    return s;
  }
  if (text.size() == 43 &&
      sodium_base642bin(s.data(), s.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0 &&
      len == s.size() && end == text.data() + text.size()) {
    return s;
  }
  sodium_memzero(s.data(), s.size());
  return Fail("secret must be 43 characters of URL-safe base64 or 64 hex digits");
}

std::string EncodeRelayID(std::span<const uint8_t, 16> id) { return Base64URL(id); }

}  // namespace tallo::pairing

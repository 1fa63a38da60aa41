#include <sodium.h>

#include "pairing/material.h"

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

std::string EncodeRelayID(std::span<const uint8_t, 16> id) { return Base64URL(id); }

}  // namespace tallo::pairing

// The pairing QR payload as a phone reads it: the payload JSON (the development phone's
// phone::ParsePayload) and the secret text in it (pairing::DecodeSecret). A secret that decodes
// must come back from both of its text forms; a payload that parses, written again by
// pairing::EncodeQR, must parse to the same secret, addresses and expiry.
#include "base/text.h"
#include "fuzz_check.h"
#include "pairing/pairing.h"
#include "phone/decode.h"

using namespace tallo;

namespace {

void CheckSecret(std::string_view text) {
  const auto secret = pairing::DecodeSecret(text);
  if (!secret) return;
  const auto from_base64 = pairing::DecodeSecret(pairing::EncodeSecret(*secret).View());
  FUZZ_CHECK(from_base64.has_value() && *from_base64 == *secret);
  const auto from_hex = pairing::DecodeSecret(Hex(secret->Span()));
  FUZZ_CHECK(from_hex.has_value() && *from_hex == *secret);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  CheckSecret(text);
  const auto payload = phone::ParsePayload(text);
  if (!payload) return 0;
  FUZZ_CHECK(!payload->s.empty());
  CheckSecret(payload->s.View());

  pairing::QRPayload qr;
  qr.addr = payload->addr;
  qr.s = payload->s.Clone();
  qr.exp = payload->exp;
  const auto json = pairing::EncodeQR(qr);
  FUZZ_CHECK(json.has_value());
  const auto again = phone::ParsePayload(json->View());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->s.View() == payload->s.View() && again->addr == payload->addr &&
             again->exp == payload->exp);
  return 0;
}

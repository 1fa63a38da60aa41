#include "base/text.h"
#include "keystore/keystore.h"

namespace tallo::keystore {

std::string encodeHex(const pairing::Secret& secret) { return Hex(secret); }

Result<uint8_t> hexNibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return Fail("invalid hex byte " + QuoteRune(static_cast<unsigned char>(c)));
}

Result<std::vector<uint8_t>> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("odd-length hex");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    auto hi = hexNibble(text[i]);
    if (!hi) return Fail(hi.error());
    auto lo = hexNibble(text[i + 1]);
    if (!lo) return Fail(lo.error());
    out.push_back(static_cast<uint8_t>(*hi << 4 | *lo));
  }
  return out;
}

}  // namespace tallo::keystore

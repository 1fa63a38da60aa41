#include "base/text.h"
#include "keystore/keystore.h"

namespace tallo::keystore {

// Hex sizes its text once, so taking it over leaves no copy behind.
crypto::SecretString encodeHex(const pairing::Secret& secret) {
  return crypto::SecretString(Hex(secret.Span()));
}
Result<uint8_t> hexNibble(char c) { return HexNibble(c); }
Result<std::vector<uint8_t>> decodeHex(std::string_view text) { return DecodeHex(text); }

}  // namespace tallo::keystore

#include "base/text.h"
#include "keystore/keystore.h"

namespace tallo::keystore {

std::string encodeHex(const pairing::Secret& secret) { return Hex(secret); }
Result<uint8_t> hexNibble(char c) { return HexNibble(c); }
Result<std::vector<uint8_t>> decodeHex(std::string_view text) { return DecodeHex(text); }

}  // namespace tallo::keystore

// Internal to lan: sealing a frame body with a given nonce, which only the golden-vector tests
// need (frames on the wire always get a fresh random nonce, see SealFrame).
#pragma once

#include <string>
#include <string_view>

#include "lan/lan.h"

namespace tallo::lan {

// The nonce followed by the sealing of `plaintext` under `key` and `nonce` (ciphertext, then
// tag): plaintext.size() + 28 bytes. No size limit is applied.
std::string SealBody(Key key, Nonce nonce, std::string_view plaintext);

}  // namespace tallo::lan

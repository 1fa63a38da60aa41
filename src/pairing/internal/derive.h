// HKDF-SHA256 expansion of the pairing secret, the one step every derived key goes through.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "pairing/pairing.h"

namespace tallo::pairing {

// The HKDF "info" labels of the derived values; the phone uses the same bytes.
inline constexpr std::string_view kLabelLAN = "tallo/lan/v1";
inline constexpr std::string_view kLabelRelayID = "tallo/route/v1";
inline constexpr std::string_view kLabelSignSeed = "tallo/sign/v1";

// Fills `out` with the first out.size() bytes of HKDF-SHA256 (RFC 5869) with the secret as input
// keying material, no salt (32 zero bytes) and `label` as info. Fails with
// "pairing: hkdf expand %q: %w" when more than 255 * 32 bytes are asked for; `out` is then zero.
// Thread-safe.
Status expand(std::string_view label, std::span<uint8_t> out, const Secret& s);

}  // namespace tallo::pairing

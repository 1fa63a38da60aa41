// The short fingerprint of the desktop's signing public key that the DNS-SD advertisement
// carries in its "fp=" TXT entry, so that the phone can check it found the paired desktop.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tallo::discovery {

// 16 lowercase hex digits: the first 8 bytes of SHA-256("tallo/lan-fp/v1" || sign_pub).
// Thread-safe.
std::string Fingerprint(std::span<const uint8_t, 32> sign_pub);

}  // namespace tallo::discovery

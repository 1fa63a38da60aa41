// The pairing secret and the key material derived from it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallo::pairing {

// Exactly 32 bytes.
using Secret = std::array<uint8_t, 32>;

// Derived key material. A plain value: every holder keeps its own copy; never written to disk.
struct Material {
  std::array<uint8_t, 32> klan{};       // ChaCha20-Poly1305 key of the LAN connection
  std::array<uint8_t, 16> relay_id{};   // relay identifier of this desktop
  std::array<uint8_t, 64> sign_priv{};  // Ed25519 private key: seed then public key
  std::array<uint8_t, 32> sign_pub{};   // Ed25519 public key
};

// "pairing: no pairing secret stored (run `tallo-agent pair --dev`)"; compare with Error::Is.
const Error& ErrNoPairingSecret();

// A fresh secret from the operating system's secure random source.
Result<Secret> NewSecret();
// KLAN, RelayID and the signing key pair, by HKDF-SHA256 from the secret.
Result<Material> Derive(const Secret& s);
// URL-safe base64 without padding: 43 characters.
std::string EncodeSecret(const Secret& s);
// The secret from its text forms, as a phone or a peer tool reads it: the 43-character
// EncodeSecret text or 64 hex digits, white space around it ignored. Fails with "secret must be
// 43 characters of URL-safe base64 or 64 hex digits".
Result<Secret> DecodeSecret(std::string_view text);
// URL-safe base64 without padding: 22 characters.
std::string EncodeRelayID(std::span<const uint8_t, 16> id);

}  // namespace tallo::pairing

// Pairing: the 32-byte secret the phone and the desktop share, the key material derived from
// it, the QR payload that hands it to the phone (docs/pairing-payload.md), and the QR code drawn
// for the terminal.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"

// The pairing secret and the key material derived from it.
namespace tallo::pairing {

// Exactly 32 bytes, wiped when it goes; move-only (Clone makes a second holder).
using Secret = crypto::SecretBytes<32>;

// Derived key material; never written to disk. The keys wipe themselves, so Material is
// move-only: a second holder takes Clone(). The relay identifier and the public key are plain
// arrays because they are not secret: every report carries the identifier and the service logs
// it, the public key's fingerprint is advertised on the LAN and `pair --dev` prints the key, and
// neither gives away the secret or the other keys (HKDF and Ed25519 are one-way).
struct Material {
  crypto::SecretBytes<32> klan;        // ChaCha20-Poly1305 key of the LAN connection
  std::array<uint8_t, 16> relay_id{};  // relay identifier of this desktop
  crypto::SecretBytes<64> sign_priv;   // Ed25519 private key: seed then public key
  std::array<uint8_t, 32> sign_pub{};  // Ed25519 public key

  Material Clone() const;
  bool operator==(const Material&) const = default;
};

// "pairing: no pairing secret stored (run `tallo-agent pair --dev`)"; compare with Error::Is.
const Error& ErrNoPairingSecret();

// A fresh secret from the operating system's secure random source.
Result<Secret> NewSecret();
// KLAN, RelayID and the signing key pair, by HKDF-SHA256 from the secret.
Result<Material> Derive(const Secret& s);
// URL-safe base64 without padding: 43 characters.
crypto::SecretString EncodeSecret(const Secret& s);
// The secret from its text forms, as a phone or a peer tool reads it: the 43-character
// EncodeSecret text or 64 hex digits, white space around it ignored. Fails with "secret must be
// 43 characters of URL-safe base64 or 64 hex digits".
Result<Secret> DecodeSecret(std::string_view text);
// URL-safe base64 without padding: 22 characters.
std::string EncodeRelayID(std::span<const uint8_t, 16> id);

// The pairing QR payload: what the phone scans (or the control app draws) to learn the desktop's
// LAN endpoints, the pairing secret and the code's expiry.
//
// JSON form, compact, keys in this order and always present:
//   {"v":1,"addr":["192.168.1.20:47600"],"s":"<43 chars>","did":"<display name>","exp":1700000180}
// "<", ">", "&", U+2028 and U+2029 inside strings are written as \u escapes.

struct QRPayload {
  int64_t v = 1;                  // payload format version
  std::vector<std::string> addr;  // "a.b.c.d:port" endpoints, in the order found; empty: null
  crypto::SecretString s;         // EncodeSecret of the pairing secret
  std::string did;                // desktop display name
  int64_t exp = 0;                // expiry, whole Unix seconds
};

// The payload for the given endpoints and display name, with exp = the whole seconds of
// now + ttl (the fraction is dropped, never rounded up). The result holds the secret in text
// form, which it wipes when it goes.
QRPayload NewQRPayload(std::vector<std::string> addrs, std::string did,
                       std::chrono::system_clock::time_point now, std::chrono::nanoseconds ttl,
                       const Secret& secret);

// The JSON text of the payload, without a line end; it carries the secret, so it wipes itself.
// Cannot fail with the current fields; the error result is kept for callers that must report
// one.
Result<crypto::SecretString> EncodeQR(const QRPayload& p);

// Pairing QR codes for the terminal: encoding with libqrencode (loaded at run time, so only the
// pair command pays for it) and drawing with background colours.

// The modules of a QR code, row by row from the top. A code of the pairing payload carries the
// secret, so the modules are kept in a buffer that wipes itself.
struct QrMatrix {
  int width = 0;
  crypto::SecretBuffer dark;  // width * width entries: 1 for dark, 0 for light
  bool Dark(int x, int y) const {
    return dark.Span()[static_cast<size_t>(y) * static_cast<size_t>(width) +
                       static_cast<size_t>(x)] != 0;
  }
};

// Encodes `text` byte for byte (8-bit mode) at error-correction level L in the smallest version
// that holds it. Fails with "QR encoder: load library: ..." when libqrencode cannot be loaded,
// and with "QR encoder: ..." when the text does not fit or encoding fails.
Result<QrMatrix> EncodeQrMatrix(std::string_view text);

// Draws the code with a light quiet zone one module wide on every side. Each module is two
// character cells: ESC "[40m", two spaces, ESC "[0m" when dark; ESC "[47m", two spaces,
// ESC "[0m" when light. Every row of modules ends with a line feed. The drawing shows the
// code, so it wipes itself like the matrix.
crypto::SecretString RenderTerminalQR(const QrMatrix& m);

}  // namespace tallo::pairing

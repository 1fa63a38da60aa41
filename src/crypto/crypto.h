// Every cryptographic operation of the agent and its tools, in one place over libsodium:
// library start-up, secure random bytes, authenticated sealing (the form of LAN frame bodies and
// of the LAN-address blob, docs/lan-frames.md), HKDF-SHA256 (the pairing key derivation,
// docs/pairing-payload.md), Ed25519 signatures (cloud reports, docs/cloud-report.md), SHA-256,
// the two base64 forms the formats use, and wiping of key material.
//
// Nothing outside this module includes <sodium.h>. Every function makes sure the library is
// initialised itself; callers never need to. Every function is thread-safe; SecretBytes objects
// are not (each belongs to one owner).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallo::crypto {

// The bytes of a text, for the functions below that take bytes.
inline std::span<const uint8_t> ByteView(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// ---- Start-up and randomness ----

// Initialises libsodium once per process; later calls return the first outcome. The functions
// below call it themselves: call it directly only to fail early, before other work. Fails with
// "libsodium initialisation failed".
Status Init();

// Fills `out` from the operating system's secure random source. Fails only as Init does; `out`
// is then left as it was.
Status RandomBytes(std::span<uint8_t> out);

// ---- Wiping ----

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot leave out.
void Wipe(void* p, size_t n);
// Overwrites every byte a string owns (its whole capacity) with zeros and empties it.
void WipeString(std::string& s);

// N bytes of key material, zero when made empty, wiped when destroyed and when moved from.
// Move-only, so every copy of a secret is a visible, deliberate construction from a span.
template <size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.Clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.Clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Clear(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> Span() { return bytes_; }
  std::span<const uint8_t, N> Span() const { return bytes_; }
  // Read-only view, so a SecretBytes can be passed wherever a key span is taken.
  operator std::span<const uint8_t, N>() const { return bytes_; }
  // Sets every byte to zero.
  void Clear() { Wipe(bytes_.data(), N); }

 private:
  std::array<uint8_t, N> bytes_{};
};

// ---- Sealing: ChaCha20-Poly1305 (IETF, RFC 8439) ----
//
// Sealed form: nonce (12 bytes) || ciphertext (as long as the plaintext) || tag (16 bytes).

inline constexpr size_t kSealKeySize = 32;
inline constexpr size_t kSealNonceSize = 12;
inline constexpr size_t kSealTagSize = 16;
inline constexpr size_t kSealOverhead = kSealNonceSize + kSealTagSize;

using SealKey = std::span<const uint8_t, kSealKeySize>;
using SealNonce = std::span<const uint8_t, kSealNonceSize>;

// "message authentication failed": the one error of Open, whatever did not hold; compare with
// Error::Is.
const Error& ErrOpen();

// Seals `plaintext` with a fresh random nonce, so no two calls give the same bytes; `aad` is
// authenticated but not carried. Result: plaintext.size() + kSealOverhead bytes. Fails only as
// Init does.
Result<std::vector<uint8_t>> Seal(SealKey key, std::span<const uint8_t> plaintext,
                                  std::span<const uint8_t> aad = {});

// Opens a sealed form made with the same key and `aad`. Fails with ErrOpen when the input is
// shorter than kSealOverhead, the key or `aad` differ, or any byte was altered; nothing of the
// plaintext is returned then.
Result<std::vector<uint8_t>> Open(SealKey key, std::span<const uint8_t> sealed,
                                  std::span<const uint8_t> aad = {});

namespace internal {
// Seal with a caller-chosen nonce, for reproducible test vectors only: a nonce used twice with
// one key gives the key stream away. Production code uses Seal.
std::vector<uint8_t> SealWithNonce(SealKey key, SealNonce nonce, std::span<const uint8_t> plaintext,
                                   std::span<const uint8_t> aad = {});
}  // namespace internal

// ---- HKDF-SHA256 (RFC 5869) ----

inline constexpr size_t kHkdfMaxOutput = 255 * 32;

// Fills `out` with HKDF-SHA256 of input keying material `ikm`, `salt` (empty means no salt: 32
// zero bytes) and `info`. Fails with "hkdf: entropy limit reached" when `out` is longer than
// kHkdfMaxOutput; `out` is then all zero.
Status HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info, std::span<uint8_t> out);

// ---- Ed25519 (RFC 8032) ----

inline constexpr size_t kSignSeedSize = 32;
inline constexpr size_t kSignPublicKeySize = 32;
inline constexpr size_t kSignPrivateKeySize = 64;
inline constexpr size_t kSignatureSize = 64;

using Signature = std::array<uint8_t, kSignatureSize>;

struct KeyPair {
  SecretBytes<kSignPrivateKeySize> priv;          // the seed followed by the public key
  std::array<uint8_t, kSignPublicKeySize> pub{};  // a copy of the last 32 bytes of priv
};

// The key pair of a 32-byte seed (RFC 8032 section 5.1.5); the same seed always gives the same
// pair. Never fails.
KeyPair KeyPairFromSeed(std::span<const uint8_t, kSignSeedSize> seed);

// The detached pure-Ed25519 signature of `message` under `priv` (seed || public key). Fails with
// "libsodium initialisation failed" or "ed25519 signing failed".
Result<Signature> Sign(std::span<const uint8_t, kSignPrivateKeySize> priv,
                       std::span<const uint8_t> message);

// Checks a detached signature. Fails with "ed25519: signature does not verify" for a wrong
// signature, message or key (including a public key that is not a valid point).
Status Verify(std::span<const uint8_t, kSignPublicKeySize> pub, std::span<const uint8_t> message,
              std::span<const uint8_t, kSignatureSize> signature);

// ---- SHA-256 ----

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::span<const uint8_t> data);

// ---- Base64 (RFC 4648) ----

enum class Base64Variant {
  kStandard,     // "+" and "/", padded with "=" to a multiple of 4 characters
  kUrlNoPadding  // "-" and "_", no padding
};

std::string EncodeBase64(std::span<const uint8_t> bytes, Base64Variant variant);

// Decodes the whole text. Fails with "base64: invalid text" for a character outside the
// variant's alphabet (white space included), missing or extra padding, a length no encoding has,
// or unused trailing bits that are not zero; the message never shows the text.
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text, Base64Variant variant);

// Decodes a text that must hold exactly out.size() bytes into `out`. Fails as DecodeBase64, or
// with "base64: text does not hold N bytes" for another length; `out` is then all zero.
Status DecodeBase64Exact(std::string_view text, Base64Variant variant, std::span<uint8_t> out);

}  // namespace tallo::crypto

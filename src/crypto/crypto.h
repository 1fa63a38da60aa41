// Every cryptographic operation of the agent and its tools, in one place over libsodium:
// library start-up, secure random bytes, authenticated sealing (the form of LAN frame bodies and
// of the LAN-address blob, docs/lan-frames.md), HKDF-SHA256 (the pairing key derivation,
// docs/pairing-payload.md), Ed25519 signatures (cloud reports, docs/cloud-report.md), SHA-256,
// the two base64 forms the formats use, and the types that hold key material and wipe it
// themselves (SecretBytes, SecretString, SecretBuffer).
//
// Nothing outside this module includes <sodium.h>. Every function makes sure the library is
// initialised itself; callers never need to. Every function is thread-safe; the Secret* objects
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
#include "base/fs.h"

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

// ---- Key material that wipes itself ----
//
// Every buffer that holds key bytes or a text form of them (the pairing secret and the keys
// derived from it, their base64 and hex texts, the pairing payload and the QR code drawn from
// it, the keystore's text of the secret) is one of the three types below, never a plain array,
// std::string or std::vector. Each of them
//   - zeros every byte it has held (with Wipe) before the memory is given up or reused: when it
//     is destroyed, cleared, assigned to or moved from, and, for the two that grow, when growing
//     moves the bytes to a larger buffer;
//   - is move-only: a second holder is made with Clone(), a visible, deliberate copy.
// SecretString and SecretBuffer wipe their whole capacity: bytes past size() and the inline
// buffer of a short string included. They grow only through their own members, never through
// the standard container's growth, which would free the old buffer unwiped. Each can adopt a
// std::string or std::vector: it takes the buffer over and wipes what is left in the source.
// Copies the maker of that buffer left behind while building it are out of reach, so only a
// buffer made in one allocation is adopted (EncodeBase64, base's Hex and DecodeHex, a JsonWriter
// after a large enough Reserve). Bytes handed to code outside (a library, stdio, the kernel) are
// that code's to keep.
//
// Nothing outside this module calls Wipe: holding the bytes in one of these types is what wipes
// them.

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot leave out. The
// implementation of the types below (and of this module's own scratch state).
void Wipe(void* p, size_t n);

// True when `a` and `b` hold the same bytes; for equal lengths it takes the same time whatever
// the bytes are.
bool BytesEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

namespace internal {

// Tests only: `observer`, when not null, is called by every Wipe right after the zeroing, while
// the memory is still owned, with the range that was zeroed. Not for concurrent use with Wipe.
using WipeObserver = void (*)(const void* p, size_t n);
void SetWipeObserver(WipeObserver observer);

// Zeros every byte a std::string or std::vector<uint8_t> owns, its whole capacity, and empties
// it, keeping the buffer.
template <class Bytes>
void WipeAll(Bytes& bytes) noexcept {
  // Growing to the capacity never reallocates, and it brings the bytes past size() (and a short
  // string's inline buffer) into reach of the wipe.
  bytes.resize(bytes.capacity());
  Wipe(bytes.data(), bytes.size());
  bytes.clear();
}

// What SecretString and SecretBuffer share: one std::string or std::vector<uint8_t> that grows
// only through Reserve, which copies the bytes to a larger buffer and wipes the old one.
template <class Bytes>
class SecretStorage {
 public:
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  size_t Capacity() const { return bytes_.capacity(); }
  // Makes room for `n` bytes in all, so that growing up to `n` moves nothing.
  void Reserve(size_t n) {
    if (n <= bytes_.capacity()) return;
    Bytes larger;
    larger.reserve(std::max(n, 2 * bytes_.capacity()));
    larger.insert(larger.end(), bytes_.begin(), bytes_.end());
    WipeAll(bytes_);
    bytes_.swap(larger);  // `larger` now owns the old, zeroed buffer
  }
  // Sets the size to `n`: new bytes are zero, and bytes cut off stay in the buffer until wiped.
  void Resize(size_t n) {
    Reserve(n);
    bytes_.resize(n);
  }
  // Zeros every byte and empties it.
  void Clear() { WipeAll(bytes_); }

 protected:
  SecretStorage() = default;
  explicit SecretStorage(Bytes&& bytes) noexcept : bytes_(std::move(bytes)) { WipeAll(bytes); }
  SecretStorage(const SecretStorage&) = delete;
  SecretStorage& operator=(const SecretStorage&) = delete;
  SecretStorage(SecretStorage&& other) noexcept : bytes_(std::move(other.bytes_)) {
    WipeAll(other.bytes_);
  }
  SecretStorage& operator=(SecretStorage&& other) noexcept {
    if (this != &other) {
      WipeAll(bytes_);
      bytes_ = std::move(other.bytes_);
      WipeAll(other.bytes_);
    }
    return *this;
  }
  ~SecretStorage() { WipeAll(bytes_); }

  Bytes bytes_;
};

}  // namespace internal

// N bytes of key material: zero when made, wiped when destroyed and when moved from.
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

  // A second holder of the same bytes.
  SecretBytes Clone() const { return SecretBytes(Span()); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  std::span<uint8_t, N> Span() { return bytes_; }
  std::span<const uint8_t, N> Span() const { return bytes_; }
  // Read-only view, so a SecretBytes can be passed wherever a key span is taken.
  operator std::span<const uint8_t, N>() const { return bytes_; }
  // Sets every byte to zero.
  void Clear() { Wipe(bytes_.data(), N); }

  // In constant time.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return BytesEqual(a.Span(), b.Span());
  }

 private:
  std::array<uint8_t, N> bytes_{};
};

// A text that holds key material, such as the secret's base64 or hex text or a pairing payload.
// Also a ByteSink, so a child's output or a file is read straight into it.
class SecretString final : public internal::SecretStorage<std::string>, public ByteSink {
 public:
  SecretString() = default;
  // Takes over the buffer of `text` (see above) and wipes what is left in `text`.
  explicit SecretString(std::string&& text) noexcept : SecretStorage(std::move(text)) {}
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(SecretString&&) noexcept = default;

  // A second holder of the same text.
  SecretString Clone() const;

  std::string_view View() const { return bytes_; }
  const char* data() const { return bytes_.data(); }
  char* data() { return bytes_.data(); }
  void Append(std::string_view text);
  void Append(char c) { Append(std::string_view(&c, 1)); }

  // ByteSink: the room is zero until written.
  std::span<char> Room(size_t n) override;
  void Commit(size_t n) override;

 private:
  size_t room_at_ = 0;  // where the last Room began
};

// Bytes of key material whose length is known only at run time: a decoded buffer, the modules
// of a QR code that carries the secret.
class SecretBuffer final : public internal::SecretStorage<std::vector<uint8_t>> {
 public:
  SecretBuffer() = default;
  // Takes over the buffer of `bytes` (see above) and wipes what is left in `bytes`.
  explicit SecretBuffer(std::vector<uint8_t>&& bytes) noexcept : SecretStorage(std::move(bytes)) {}
  SecretBuffer(SecretBuffer&&) noexcept = default;
  SecretBuffer& operator=(SecretBuffer&&) noexcept = default;

  // A second holder of the same bytes.
  SecretBuffer Clone() const;

  std::span<const uint8_t> Span() const { return bytes_; }
  std::span<uint8_t> Span() { return bytes_; }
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

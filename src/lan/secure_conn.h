// Sealed, length-prefixed frames over one TCP connection.
//
// Wire format of one frame, in both directions:
//   4 bytes  N, big-endian: the length of everything that follows (nonce, ciphertext, tag)
//  12 bytes  nonce, fresh random bytes for this frame
//  N-28      ChaCha20-Poly1305 (IETF, RFC 8439) ciphertext of the plaintext, empty associated data
//  16 bytes  Poly1305 tag
// N is at most kMaxFrameBody (65536), so the largest plaintext is 65508 bytes. There is no
// handshake: every frame is sealed on its own under the 32-byte LAN key.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallo::lan {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kLengthSize = 4;
// Largest N accepted or written (0x10000, not 0xffff).
inline constexpr uint32_t kMaxFrameBody = 65536;
inline constexpr size_t kMaxPlaintext = kMaxFrameBody - kNonceSize - kTagSize;

using Key = std::span<const uint8_t, kKeySize>;
using Nonce = std::span<const uint8_t, kNonceSize>;

// "lan: frame exceeds maximum size": one value for both directions; compare with Error::Is.
const Error& ErrFrameTooLarge();
// "EOF": the peer closed the connection cleanly between frames; compare with Error::Is.
const Error& ErrEOF();
// "unexpected EOF": the peer closed the connection in the middle of a frame.
const Error& ErrUnexpectedEOF();

// Pure helpers, usable without a connection.

// The nonce followed by the sealing of `plaintext` under `key` and `nonce` (ciphertext, then
// tag): plaintext.size() + 28 bytes. No size limit is applied.
std::string SealBody(Key key, Nonce nonce, std::string_view plaintext);
// One whole frame as it goes on the wire (length, fresh random nonce, ciphertext, tag).
// Fails with ErrFrameTooLarge when the body would exceed kMaxFrameBody.
Result<std::string> SealFrame(Key key, std::string_view plaintext);
// Checks a 4-byte length prefix and returns N. Fails with ErrFrameTooLarge above 65536 and with
// "lan: frame shorter than nonce" below 12.
Result<uint32_t> ParseFrameLength(std::span<const uint8_t, kLengthSize> prefix);
// Opens a body (nonce, ciphertext, tag). Fails with "lan: authentication failed: %w" for a wrong
// key, any altered byte, or a body too short to hold nonce and tag.
Result<std::string> OpenBody(Key key, std::string_view body);

// Turns an Asio error into this system's error value: end of stream becomes ErrEOF, or
// ErrUnexpectedEOF when `partial` says some bytes of the awaited unit had arrived; system
// errors keep their errno.
Error ErrorFromAsio(const std::error_code& ec, bool partial = false);

// One connection from (or, in tools and tests, to) a phone, carrying sealed frames.
//
// Ownership: owns the socket; Close or destruction closes it. The key copy is wiped on
// destruction. Thread-safety: not thread-safe as an object, but one ReadFrame and one
// WriteFrame may be in progress at the same time (each direction by at most one task). All
// operations must run on the socket's executor. The object must not be moved or destroyed while
// an operation is in progress.
class SecureConn {
 public:
  SecureConn(SecureConn&& other) noexcept;
  SecureConn& operator=(SecureConn&&) = delete;
  SecureConn(const SecureConn&) = delete;
  ~SecureConn();

  // Seals `plaintext` with a fresh nonce and writes the frame. Errors: ErrFrameTooLarge (nothing
  // written), "lan: write length: %w", "lan: write frame: %w". `plaintext` must stay valid until
  // the operation completes. After an error the connection is unusable.
  asio::awaitable<Status> WriteFrame(std::string_view plaintext);
  // Reads and opens the next frame. Errors: ErrEOF or ErrUnexpectedEOF or the socket's error,
  // unprefixed, while reading the length; ErrFrameTooLarge (nothing more is read);
  // "lan: frame shorter than nonce"; "lan: read frame body: %w"; "lan: authentication failed: %w".
  // After an error the stream position is undefined.
  asio::awaitable<Result<std::string>> ReadFrame();
  // Closes the socket; pending operations complete with an error. Closing twice is harmless.
  Status Close();
  // The peer's address as it was when the connection was wrapped.
  const asio::ip::tcp::endpoint& RemoteAddr() const { return remote_; }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  friend Result<SecureConn> NewSecureConn(asio::ip::tcp::socket socket, Key klan);
  SecureConn(asio::ip::tcp::socket socket, Key klan);

  asio::ip::tcp::socket socket_;
  std::array<uint8_t, kKeySize> key_{};
  asio::ip::tcp::endpoint remote_;
};

// Wraps a connected socket. Fails with "lan: init AEAD: %w" only when the crypto library cannot
// be initialised; the socket is then closed.
Result<SecureConn> NewSecureConn(asio::ip::tcp::socket socket, Key klan);

}  // namespace tallo::lan

// The LAN channel: sealed, length-prefixed frames over TCP (docs/lan-frames.md), the state
// server that pushes frames to connected phones, the desktop's LAN endpoints, and the sealed
// LAN-address blob carried in cloud reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"
#include "canonical/canonical.h"
#include "crypto/crypto.h"
#include "platform/platform.h"

// Sealed, length-prefixed frames over one TCP connection.
//
// Wire format of one frame, in both directions:
//   4 bytes  N, big-endian: the length of everything that follows (nonce, ciphertext, tag)
//  12 bytes  nonce, fresh random bytes for this frame
//  N-28      ChaCha20-Poly1305 (IETF, RFC 8439) ciphertext of the plaintext, empty associated data
//  16 bytes  Poly1305 tag
// N is at most kMaxFrameBody (65536), so the largest plaintext is 65508 bytes. There is no
// handshake: every frame is sealed on its own under the 32-byte LAN key.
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

// One whole frame as it goes on the wire (length, fresh random nonce, ciphertext, tag).
// Fails with ErrFrameTooLarge when the body would exceed kMaxFrameBody, and with
// "lan: init AEAD: %w" when the crypto library cannot be initialised.
Result<std::string> SealFrame(Key key, std::string_view plaintext);
// Checks a 4-byte length prefix and returns N. Fails with ErrFrameTooLarge above 65536 and with
// "lan: frame shorter than nonce" below 12.
Result<uint32_t> ParseFrameLength(std::span<const uint8_t, kLengthSize> prefix);
// Opens a body (nonce, ciphertext, tag). Fails with "lan: authentication failed: %w" for a wrong
// key, any altered byte, or a body too short to hold nonce and tag.
Result<std::string> OpenBody(Key key, std::string_view body);

// The memory that the partial frames of unauthenticated connections may hold together. A
// connection counts as unauthenticated until a frame from it opens under the LAN key; anyone
// on the network can open one, so what their frames may claim is shared and bounded. Used on
// one thread (the server's io_context); not thread-safe.
class ReadBudget {
 public:
  explicit ReadBudget(size_t limit) : limit_(limit) {}
  // Takes `n` bytes; false, and nothing taken, when that would pass the limit.
  bool Take(size_t n);
  void Give(size_t n);
  size_t Held() const { return held_; }
  size_t Limit() const { return limit_; }

 private:
  size_t limit_;
  size_t held_ = 0;
};

// "lan: read frame body: no memory left for unauthenticated connections": a frame needed more
// room than its ReadBudget had left. Compare with Error::Is.
const Error& ErrReadBudget();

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
  // "lan: frame shorter than nonce"; "lan: read frame body: %w"; "lan: authentication failed: %w";
  // ErrReadBudget. After an error the stream position is undefined.
  //
  // Memory follows the bytes received, not the length announced: nothing is allocated for the
  // body until its first byte arrives, then room grows from 4 KiB, doubling up to the announced
  // length, each time the bytes received have filled it. With a `budget`, that room is taken
  // from it (and given back when the call ends); when the budget has no more, the frame fails
  // with ErrReadBudget.
  asio::awaitable<Result<std::string>> ReadFrame(ReadBudget* budget = nullptr);
  // Closes the socket; pending operations complete with an error. Closing twice is harmless.
  Status Close();
  // The peer's address as it was when the connection was wrapped.
  const asio::ip::tcp::endpoint& RemoteAddr() const { return remote_; }
  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  friend Result<SecureConn> NewSecureConn(asio::ip::tcp::socket socket, Key klan);
  SecureConn(asio::ip::tcp::socket socket, Key klan);

  asio::ip::tcp::socket socket_;
  crypto::SecretBytes<kKeySize> key_;
  asio::ip::tcp::endpoint remote_;
};

// Wraps a connected socket. Fails with "lan: init AEAD: %w" only when the crypto library cannot
// be initialised; the socket is then closed.
Result<SecureConn> NewSecureConn(asio::ip::tcp::socket socket, Key klan);

// The JSON messages the desktop pushes to a connected phone.
//
// Encoded form: compact JSON, keys in the order of the fields below ("v", "type", "src", "seq",
// "ts", "l1", "slots"; each slot "slot", "tool", "state"), "slots" left out when the list is
// empty, "tool" always present, "<", ">" and "&" written as \u003c, \u003e and \u0026.

// Frame types and link statuses as they appear on the wire.
inline constexpr std::string_view kFrameState = "state";
inline constexpr std::string_view kFrameHeartbeat = "heartbeat";
inline constexpr std::string_view kFrameBye = "bye";
inline constexpr std::string_view kLinkOK = "OK";
inline constexpr std::string_view kLinkTransportFail = "TRANSPORT_FAIL";

// One entry of a state frame's slot list.
struct SlotView {
  uint8_t slot = 0;
  std::string tool;   // the bound tool, or "" when the slot has no binding
  std::string state;  // canonical::LanStateName of the slot's code
  friend bool operator==(const SlotView&, const SlotView&) = default;
};

// A slot binding as the event loop hands it over: slot number and tool name.
struct SlotBindingView {
  uint8_t slot = 0;
  std::string tool;
};

struct Frame {
  int64_t v = 1;                // format version, always 1
  std::string type;             // kFrameState, kFrameHeartbeat or kFrameBye
  std::string src;              // name of the sending desktop
  uint64_t seq = 0;             // sequence number, one counter for all frame kinds
  int64_t ts = 0;               // build time, whole seconds since the Unix epoch
  std::string l1;               // link status: kLinkOK, or kLinkTransportFail in goodbyes
  std::vector<SlotView> slots;  // state frames only
  friend bool operator==(const Frame&, const Frame&) = default;
};

// A state frame: one SlotView per slot, in the given order, with the tool of the slot's binding
// (a later binding for the same slot wins; "" when there is none).
Frame NewStateFrame(std::string_view src, uint64_t seq, int64_t ts,
                    std::span<const canonical::Slot> slots,
                    std::span<const SlotBindingView> bindings);
Frame NewHeartbeatFrame(std::string_view src, uint64_t seq, int64_t ts);
Frame NewByeFrame(std::string_view src, uint64_t seq, int64_t ts);

// The frame's JSON text. Cannot fail for any frame value; the Result keeps callers honest.
Result<std::string> Encode(const Frame& f);

// The most bytes one byte of a name takes in the JSON text: six, as \u00XX for a control
// character, "<", ">" or "&", and as \ufffd for a byte that is not valid UTF-8.
inline constexpr size_t kMaxEscapedBytesPerByte = 6;

// The longest JSON text a state frame can have with `slots` slots, tool names of at most
// `tool_bytes` bytes and a source name of at most `src_bytes` bytes, escaping included: the
// longest state name (TRANSPORT_FAIL), three-digit slot numbers and 20-character seq and ts.
// Whoever bounds the slots and the names checks their product against kMaxPlaintext with it.
constexpr size_t MaxStateFrameJson(size_t slots, size_t tool_bytes, size_t src_bytes) {
  size_t longest_state = 0;
  for (const std::string_view name : canonical::kStateNames) {
    longest_state = name.size() > longest_state ? name.size() : longest_state;
  }
  constexpr size_t kLongestNumber = 20;  // 18446744073709551615, -9223372036854775808
  constexpr size_t kLongestSlot = 3;     // 255
  const size_t head = std::string_view(R"({"v":1,"type":"state","src":"")").size() +
                      kMaxEscapedBytesPerByte * src_bytes + std::string_view(R"(,"seq":)").size() +
                      kLongestNumber + std::string_view(R"(,"ts":)").size() + kLongestNumber +
                      std::string_view(R"(,"l1":"OK","slots":[]})").size();
  const size_t slot =
      std::string_view(R"({"slot":)").size() + kLongestSlot +
      std::string_view(R"(,"tool":"")").size() + kMaxEscapedBytesPerByte * tool_bytes +
      std::string_view(R"(,"state":"")").size() + longest_state + std::string_view("}").size();
  // Slots are separated by commas.
  return head + slots * slot + (slots > 0 ? slots - 1 : 0);
}

// Reads a frame's JSON text (unknown keys ignored, missing keys empty). Fails with
// "lan: frame is not a JSON object", "lan: malformed frame: %s" (a key of the wrong type),
// "lan: unsupported frame version %d" or "lan: unknown frame type %q".
Result<Frame> DecodeFrame(std::string_view json);

// The LAN state server: pushes sealed JSON frames to every connected phone.
//
// Nobody on the network can stop it: accepting outlives running out of descriptors or memory;
// TCP keepalive reaps phones that vanished; the partial frames of connections that have not
// shown the key share one bounded ReadBudget (a connection that needs more is dropped); and
// connections are bounded per source address and in all, without locking phones out. A phone
// may never send a byte, so a quiet connection cannot be told from a quiet phone; but a phone
// holds one connection and a flood many. So a connection over its address's bound is closed at
// once, and when the table is full a newcomer takes the place of the newest connection of the
// address holding the most, provided that address holds at least two: a connection that is the
// only one of its address is never pushed out, and a new phone always gets in while any address
// holds more than one. A connection that has sent a frame that opens under the key never makes
// room. When a flood has mostly gone, the memory it took is given back to the system.
//
// Each accepted connection becomes a client with an outgoing queue of kClientQueueFrames frames,
// a writer task (encodes and seals outside the lock, one frame after another) and a reader task
// (reads and discards whatever the phone sends; the first failure, such as a frame that does not
// authenticate, drops the client). Broadcast only queues: a full queue makes that phone miss the
// frame, so a phone that stops reading delays no other. The last state frame is replayed to
// every phone that connects, before any frame broadcast after it joined. A frame whose JSON
// exceeds the sealed-frame limit is skipped for that phone and logged; a failed write or read
// drops the phone.

inline constexpr size_t kClientQueueFrames = 16;

struct ServerLimits {
  // Connections served at once (a real user has a few phones), and from one source address
  // (an IPv4-mapped IPv6 address counts as its IPv4 address). A full table makes room as the
  // server's comment says.
  size_t max_clients = 512;
  size_t max_clients_per_address = 16;
  // What the partial frames of unauthenticated connections may hold together: thirty-two
  // frames of the largest size.
  size_t unauthenticated_bytes = 32 * (kMaxFrameBody + kLengthSize);
  platform::KeepAlive keep_alive;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Opens a TCP listener on `addr` ("host:port"; an empty host means all interfaces, dual-stack
  // [::] with IPv4 mapped, falling back to 0.0.0.0 without IPv6; port 0 picks a free port) and
  // starts accepting on `io`, which the caller owns and runs on one thread. Fails with
  // "lan: listen %s: %w" (the address text, then the cause).
  static Result<std::shared_ptr<Server>> Listen(asio::io_context& io, std::string_view addr,
                                                std::span<const uint8_t, 32> klan,
                                                const ServerLimits& limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Hands the frame to every connected phone's queue without waiting and, for a state frame,
  // keeps it for phones that connect later. Never blocks and does no I/O. Thread-safe; still
  // works after Close but reaches nobody.
  void Broadcast(const Frame& f);
  // Switches to a new LAN key, as after a rotation of the pairing secret: every connected phone
  // holds the old key and is dropped (its connection closed, no goodbye), and phones that
  // connect from now on are served with the new key. The last state frame is kept for them.
  // Returns how many phones were dropped. Must run on the io_context's thread.
  size_t Rekey(std::span<const uint8_t, 32> klan);
  // Closes every client and the listener; newly accepted connections are closed at once.
  // Returns the listener's close error. Must run on the io_context's thread (or while it is not
  // running). Calling it twice is harmless.
  Status Close();
  // The bound address (for example [::]:47600). Thread-safe.
  asio::ip::tcp::endpoint Addr() const { return addr_; }
  // Host:port text of Addr() for log lines, IPv6 hosts in brackets. Thread-safe.
  std::string AddrText() const;
  // Number of connected phones. Thread-safe.
  size_t ClientCount() const;
  // Number of connected phones that have sent a frame that opened under the key. On the io
  // thread only.
  size_t AuthenticatedCount() const { return authenticated_; }
  // Bytes the partial frames of unauthenticated connections hold now. On the io thread only.
  size_t UnauthenticatedBytes() const { return unauthenticated_.Held(); }

 private:
  struct Client;
  struct ConnectionPlace;
  // The connections of one source address; on the io thread only.
  struct AddressPlaces {
    size_t connections = 0;
    std::list<std::shared_ptr<Client>> evictable;  // not authenticated, oldest first
  };
  Server(asio::io_context& io, asio::ip::tcp::acceptor acceptor, std::span<const uint8_t, 32> klan,
         const ServerLimits& limits);
  // Whether a new connection from `from` may be served, pushing another out when the table is
  // full. The rest are on the io thread only too: Admit counts a served connection in, Release
  // gives its place back (once, whichever comes first), Authenticated keeps it from being
  // pushed out.
  bool MakeRoom(const asio::ip::address& from);
  void Admit(const std::shared_ptr<Client>& c);
  void Release(Client& c);
  void Authenticated(Client& c);
  void Unindex(const asio::ip::address& from, const AddressPlaces& places);
  void Index(const asio::ip::address& from, const AddressPlaces& places);

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<Server> self);
  // Makes an accepted connection a client and starts its tasks.
  static void Serve(const std::shared_ptr<Server>& self, asio::ip::tcp::socket socket,
                    const asio::ip::address& from);
  static asio::awaitable<void> WriterTask(std::shared_ptr<Server> self, std::shared_ptr<Client> c);
  static asio::awaitable<void> ReaderTask(std::shared_ptr<Server> self, std::shared_ptr<Client> c);
  void Drop(const std::shared_ptr<Client>& c);

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint addr_;
  asio::steady_timer accept_retry_;
  crypto::SecretBytes<32> klan_;  // wiped when the server goes; replaced by Rekey on the io thread
  const ServerLimits limits_;
  // On the io thread only: connections accepted and not yet ended, in all and per address.
  size_t connections_ = 0;
  size_t authenticated_ = 0;
  size_t most_connections_ = 0;  // the highest count since memory was last given back
  bool flooded_ = false;         // so many connections came that memory goes back as they leave
  std::map<asio::ip::address, AddressPlaces> per_address_;
  // (connections, address) of every address with a connection that could make room.
  std::set<std::pair<size_t, asio::ip::address>> by_connections_;
  ReadBudget unauthenticated_;

  mutable std::mutex mu_;  // guards clients_, last_state_, closed_ and every queue put/close
  std::unordered_set<std::shared_ptr<Client>> clients_;
  std::shared_ptr<const Frame> last_state_;
  bool closed_ = false;
};

// This machine's LAN endpoints, as the pairing QR code and the cloud pusher list them.

// Which IPv4 addresses InterfaceEndpoints keeps: the address, and whether it is an interface
// network address (an address with a mask) rather than a plain IP address.
using V4Filter = bool (*)(const std::array<uint8_t, 4>& ip, bool has_mask);

// "a.b.c.d:port" for every IPv4 address (an IPv4-mapped IPv6 address counts as IPv4) that `keep`
// accepts, of every interface that is up and not a loopback interface, in the system's order,
// duplicates kept. An interface whose addresses cannot be listed is skipped. Fails with the
// error of platform::Interfaces() when the interfaces cannot be listed; thread-safe.
Result<std::vector<std::string>> InterfaceEndpoints(int port, V4Filter keep);

// "a.b.c.d:port" for every IPv4 network address (an IPv4-mapped IPv6 address counts as IPv4) of
// every interface that is up and not a loopback interface, in the system's order, duplicates
// kept. Loopback (127/8) and link-local (169.254/16) addresses are left out; private, public
// and carrier-grade addresses are kept. An interface whose addresses cannot be listed is
// skipped. Fails with "lan: list interfaces: %w" when the interfaces cannot be listed, and with
// "lan: no non-loopback IPv4 address found" when nothing is left. Reads the interfaces through
// platform::Interfaces(); thread-safe.
Result<std::vector<std::string>> LocalAddrs(uint16_t port);

// One-shot sealing of a short text for the phone, as used for the LAN-address blob carried in
// cloud reports: ChaCha20-Poly1305 (IETF, 12-byte nonce) under KLAN with empty associated data.
// The sealed form is nonce || ciphertext || 16-byte tag, 28 bytes longer than the plaintext.

inline constexpr size_t kBlobNonceSize = 12;
inline constexpr size_t kBlobTagSize = 16;

// Seals `plaintext` under `klan` with a fresh random nonce, so two calls never give the same
// bytes. Fails only when the crypto library cannot be initialised. Safe from any thread.
Result<std::vector<uint8_t>> SealBlob(std::span<const uint8_t> plaintext,
                                      std::span<const uint8_t, 32> klan);
Result<std::vector<uint8_t>> SealBlob(std::string_view plaintext,
                                      std::span<const uint8_t, 32> klan);

// Opens a sealed blob (what the phone does). Fails with "lan: blob too short" or
// "lan: blob authentication failed".
Result<std::vector<uint8_t>> OpenBlob(std::span<const uint8_t> sealed,
                                      std::span<const uint8_t, 32> klan);

namespace internal {
// SealBlob with a caller-chosen nonce, for reproducible test vectors only: a nonce must never be
// used twice with the same key.
std::vector<uint8_t> SealBlobWithNonce(std::span<const uint8_t> plaintext,
                                       std::span<const uint8_t, 32> klan,
                                       std::span<const uint8_t, kBlobNonceSize> nonce);
}  // namespace internal

}  // namespace tallo::lan

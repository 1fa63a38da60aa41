/*
 * Implements the LAN frame codec and one sealed connection on top of it. SealFrame puts a 4-byte
 * big-endian length ahead of crypto::Seal's output, ParseFrameLength bounds an incoming length,
 * and OpenBody authenticates a body. SecureConn owns the socket and a copy of the key. WriteFrame
 * seals and sends a whole frame in one write. ReadFrame reads the prefix, then grows the body
 * buffer only as bytes arrive, charging that room to an optional ReadBudget. NewSecureConn
 * initialises the crypto library before any connection is built.
 */
#include <algorithm>

#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "crypto/crypto.h"
#include "lan/internal/seal.h"
#include "lan/lan.h"

namespace tallo::lan {

static_assert(kKeySize == crypto::kSealKeySize && kNonceSize == crypto::kSealNonceSize &&
              kTagSize == crypto::kSealTagSize);

const Error& ErrFrameTooLarge() {
  static const Error kErr = Error::New("lan: frame exceeds maximum size");
  return kErr;
}

const Error& ErrEOF() {
  static const Error kErr = Error::New("EOF");
  return kErr;
}

const Error& ErrUnexpectedEOF() {
  static const Error kErr = Error::New("unexpected EOF");
  return kErr;
}

const Error& ErrReadBudget() {
  static const Error e =
      Error::New("lan: read frame body: no memory left for unauthenticated connections");
  return e;
}

// Comparing n with the room left, rather than held_ + n with limit_, cannot overflow; it relies on
// held_ never passing limit_, which this check keeps. With limit 8192 and held 8192, any n above
// zero is refused.
bool ReadBudget::Take(size_t n) {
  if (n > limit_ - held_) return false;
  held_ += n;
  return true;
}

// The amount is clamped at held_, so giving back more than was taken leaves zero instead of
// wrapping around.
void ReadBudget::Give(size_t n) { held_ -= std::min(n, held_); }

// partial chooses between the two end-of-stream errors: a close before any byte of the awaited
// unit is a clean EOF, and a close after some bytes is unexpected. Other categories keep only
// their message.
Error ErrorFromAsio(const std::error_code& ec, bool partial) {
  if (ec == asio::error::eof) return partial ? ErrUnexpectedEOF() : ErrEOF();
  if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
    return Error::FromErrno(ec.value());
  }
  return Error::New(ec.message());
}

std::string SealBody(Key key, Nonce nonce, std::string_view plaintext) {
  const auto body = crypto::internal::SealWithNonce(key, nonce, crypto::ByteView(plaintext));
  return {body.begin(), body.end()};
}

Result<std::string> SealFrame(Key key, std::string_view plaintext) {
  // Checked before sealing so an oversized message costs nothing and nothing is written.
  if (plaintext.size() > kMaxPlaintext) return Fail(ErrFrameTooLarge());
  auto body = crypto::Seal(key, crypto::ByteView(plaintext));
  if (!body) return Fail(Error::Prefix("lan: init AEAD", body.error()));
  // The prefix counts nonce, ciphertext and tag, so a 5-byte plaintext gives a 33-byte body and
  // the prefix 00 00 00 21. The largest plaintext, 65508, gives exactly 65536, so the cast cannot
  // truncate.
  const auto n = static_cast<uint32_t>(body->size());
  std::string wire;
  wire.reserve(kLengthSize + body->size());
  wire.push_back(static_cast<char>(n >> 24));
  wire.push_back(static_cast<char>(n >> 16));
  wire.push_back(static_cast<char>(n >> 8));
  wire.push_back(static_cast<char>(n));
  wire.append(body->begin(), body->end());
  return wire;
}

Result<uint32_t> ParseFrameLength(std::span<const uint8_t, kLengthSize> prefix) {
  const uint32_t n = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                     (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
  // Lengths 12 to 27 pass here even though they cannot hold both nonce and tag; OpenBody later
  // refuses them as an authentication failure. When either check fails, only the prefix has been
  // consumed.
  if (n > kMaxFrameBody) return Fail(ErrFrameTooLarge());
  if (n < kNonceSize) return Fail("lan: frame shorter than nonce");
  return n;
}

Result<std::string> OpenBody(Key key, std::string_view body) {
  auto plaintext = crypto::Open(key, crypto::ByteView(body));
  if (!plaintext) return Fail(Error::Prefix("lan: authentication failed", plaintext.error()));
  return std::string(plaintext->begin(), plaintext->end());
}

SecureConn::SecureConn(asio::ip::tcp::socket socket, Key klan)
    : socket_(std::move(socket)), key_(klan) {
  asio::error_code ec;
  remote_ = socket_.remote_endpoint(ec);
}

SecureConn::SecureConn(SecureConn&& other) noexcept
    : socket_(std::move(other.socket_)), key_(std::move(other.key_)), remote_(other.remote_) {}

SecureConn::~SecureConn() {
  asio::error_code ec;
  socket_.close(ec);
}

// On failure the socket is closed here, because the caller has already moved it in and nothing
// else would close it.
Result<SecureConn> NewSecureConn(asio::ip::tcp::socket socket, Key klan) {
  if (auto st = crypto::Init(); !st) {
    asio::error_code ec;
    socket.close(ec);
    return Fail(Error::Prefix("lan: init AEAD", st.error()));
  }
  return SecureConn(std::move(socket), klan);
}

asio::awaitable<Status> SecureConn::WriteFrame(std::string_view plaintext) {
  auto wire = SealFrame(key_, plaintext);
  if (!wire) co_return Fail(wire.error());
  // Length and body go out in one write; the bytes on the wire are the same as two writes.
  asio::error_code ec;
  const size_t written = co_await asio::async_write(socket_, asio::buffer(*wire),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // written counts the bytes sent before the error, so fewer than kLengthSize means the length
    // itself never fully went out. A closed socket fails with zero bytes written.
    if (written < kLengthSize) {
      co_return Fail(Error::Prefix("lan: write length", ErrorFromAsio(ec)));
    }
    co_return Fail(Error::Prefix("lan: write frame", ErrorFromAsio(ec)));
  }
  co_return Status{};
}

// Named, not file-local: a coroutine frame holds it (a unity build warns otherwise).
namespace detail {

// Room taken from a budget, given back when the read ends however it ends.
class BudgetHold {
 public:
  explicit BudgetHold(ReadBudget* budget) : budget_(budget) {}
  // This runs on every exit from ReadFrame, including the refusal's co_return, so a failed read
  // gives back everything it took.
  ~BudgetHold() {
    if (budget_) budget_->Give(held_);
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  bool Take(size_t n) {
    if (budget_ && !budget_->Take(n)) return false;
    held_ += n;
    return true;
  }

 private:
  ReadBudget* budget_;
  size_t held_ = 0;
};

// Room for the first bytes of a body; doubled each time the bytes received fill it.
constexpr size_t kFirstRoom = 4096;

}  // namespace detail

asio::awaitable<Result<std::string>> SecureConn::ReadFrame(ReadBudget* budget) {
  std::array<uint8_t, kLengthSize> prefix;
  asio::error_code ec;
  const size_t got = co_await asio::async_read(socket_, asio::buffer(prefix),
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(ErrorFromAsio(ec, got > 0));
  auto n = ParseFrameLength(prefix);
  if (!n) co_return Fail(n.error());

  // A length prefix costs the sender four bytes: what it announces is only made room for as the
  // body's bytes actually arrive.
  detail::BudgetHold hold(budget);
  std::string body;
  size_t room = 0;
  while (body.size() < *n) {
    // Room grows only after a wait reports readable bytes, so nothing is held before the first
    // body byte. For N = 20028 the room goes 0, 4096, 8192, 16384, 20028, with min capping the
    // last doubling at N. Each step takes only the difference from the budget.
    if (body.size() == room) {
      co_await socket_.async_wait(asio::socket_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const size_t more = std::min<size_t>(*n, room == 0 ? detail::kFirstRoom : room * 2);
      if (!hold.Take(more - room)) co_return Fail(ErrReadBudget());
      body.reserve(more);
      room = more;
    }
    const size_t old = body.size();
    // Growing to the full room gives async_read_some writable space past the current bytes. The
    // reserve above means no reallocation, and the resize after the read trims the unused tail.
    body.resize(room);
    const size_t read = co_await socket_.async_read_some(
        asio::buffer(body.data() + old, room - old), asio::redirect_error(asio::use_awaitable, ec));
    body.resize(old + read);
    if (ec) break;
  }
  // Whether any body byte arrived sets partial. A close right after the prefix gives "lan: read
  // frame body: EOF", and a close after some body bytes gives an unexpected EOF.
  if (ec) co_return Fail(Error::Prefix("lan: read frame body", ErrorFromAsio(ec, !body.empty())));
  co_return OpenBody(key_, body);
}

Status SecureConn::Close() {
  asio::error_code ec;
  socket_.close(ec);
  if (ec) return Fail(ErrorFromAsio(ec));
  return {};
}

}  // namespace tallo::lan

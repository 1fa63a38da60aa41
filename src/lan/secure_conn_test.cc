/*
 * Tests the frame helpers against stored golden vectors and at their size bounds, then drives a
 * SecureConn over a loopback socket pair. The test writes and reads raw bytes on the other end
 * with blocking calls. SecureConnTest's SetUp builds a fresh pair each time it is called. Read and
 * Write run one coroutine on io_ through Await and fail when it does not complete. Wire checks
 * lean on the layout of length, nonce, ciphertext and tag, so expected sizes are sums of those
 * constants.
 */
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "lan/internal/seal.h"
#include "lan/internal/test_support.h"
#include "lan/lan.h"

namespace tallo::lan {
namespace {

using testing::Await;
using testing::FromHex;
using testing::Prefix;
using testing::Vector;

std::array<uint8_t, kNonceSize> NonceFromHex(const std::string& hex) {
  const std::string raw = FromHex(hex);
  std::array<uint8_t, kNonceSize> nonce{};
  std::copy(raw.begin(), raw.end(), nonce.begin());
  return nonce;
}

bool IsAuthFailure(const Error& e) {
  return e.Message().starts_with("lan: authentication failed: ");
}

TEST(SealTest, MatchesGoldenVectors) {
  // Both vectors share the frame body layout: nonce, ciphertext, tag.
  for (const char* name : {"lan_addr_blob", "heartbeat_frame_wire"}) {
    SCOPED_TRACE(name);
    const auto& v = Vector("seal", name);
    const auto key = testing::KeyFromHex(v.at("key_hex").get<std::string>());
    const std::string plaintext = v.at("plaintext").get<std::string>();
    const std::string body =
        SealBody(key, NonceFromHex(v.at("nonce_hex").get<std::string>()), plaintext);
    if (v.contains("sealed_hex")) {
      EXPECT_EQ(body, FromHex(v.at("sealed_hex").get<std::string>()));
    }
    if (v.contains("wire_hex")) {
      EXPECT_EQ(Prefix(static_cast<uint32_t>(body.size())) + body,
                FromHex(v.at("wire_hex").get<std::string>()));
    }
    auto opened = OpenBody(key, body);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(SealTest, LengthPrefixBounds) {
  struct Case {
    uint32_t n;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {0, "lan: frame shorter than nonce"},
      {11, "lan: frame shorter than nonce"},
      {12, nullptr},
      {65536, nullptr},
      {65537, "lan: frame exceeds maximum size"},
      {0xffffffff, "lan: frame exceeds maximum size"},
  };
  for (const auto& c : cases) {
    const std::string p = Prefix(c.n);
    std::array<uint8_t, 4> raw;
    std::copy(p.begin(), p.end(), raw.begin());
    auto n = ParseFrameLength(raw);
    if (c.error == nullptr) {
      ASSERT_TRUE(n.has_value()) << c.n;
      EXPECT_EQ(*n, c.n);
    } else {
      ASSERT_FALSE(n.has_value()) << c.n;
      EXPECT_EQ(n.error().Message(), c.error);
    }
  }
  // These bytes read big-endian as 0x00010001 = 65537, one above the limit. The check is by
  // identity with Error::Is, not by message text.
  std::array<uint8_t, 4> big = {0, 1, 0, 1};
  EXPECT_TRUE(ParseFrameLength(big).error().Is(ErrFrameTooLarge()));
}

TEST(SealTest, EveryAlteredByteOrWrongKeyFailsAuthentication) {
  const auto key = testing::TestKey();
  auto wire = SealFrame(key, R"({"v":1,"type":"heartbeat"})");
  ASSERT_TRUE(wire.has_value());
  const std::string body = wire->substr(kLengthSize);
  // The plaintext is 26 bytes, so the body is 54. Flipping the lowest and then the highest bit of
  // each byte makes 108 openings, and every one must fail authentication.
  for (size_t i = 0; i < body.size(); ++i) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::string altered = body;
      altered[i] = static_cast<char>(altered[i] ^ flip);
      auto opened = OpenBody(key, altered);
      ASSERT_FALSE(opened.has_value()) << "byte " << i;
      EXPECT_TRUE(IsAuthFailure(opened.error())) << opened.error().Message();
    }
  }
  EXPECT_FALSE(OpenBody(testing::OtherKey(), body).has_value());
  // Shorter than nonce and tag together: an authentication failure, not a crash.
  for (size_t len : {size_t{12}, size_t{27}}) {
    auto opened = OpenBody(key, body.substr(0, len));
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(IsAuthFailure(opened.error()));
  }
}

TEST(SealTest, SizeLimitAndFreshNonces) {
  const auto key = testing::TestKey();
  auto max = SealFrame(key, std::string(kMaxPlaintext, 'x'));
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->size(), kLengthSize + kMaxFrameBody);
  EXPECT_EQ(max->substr(0, 4), Prefix(65536));
  auto over = SealFrame(key, std::string(kMaxPlaintext + 1, 'x'));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrFrameTooLarge()));

  // Each frame's 12 nonce bytes come from fresh randomness, so 64 seals of the same plaintext must
  // yield 64 distinct nonces.
  std::set<std::string> nonces;
  for (int i = 0; i < 64; ++i)
    nonces.insert(SealFrame(key, "same")->substr(kLengthSize, kNonceSize));
  EXPECT_EQ(nonces.size(), 64u);
}

// Socket-level behaviour: one SecureConn on each end of a loopback connection, or raw bytes on
// the peer end.
class SecureConnTest : public ::testing::Test {
 protected:
  // Called again by EndOfStream for each case; the reassignments replace the previous peer and
  // connection.
  void SetUp() override {
    auto [a, b] = testing::SocketPair(io_);
    peer_ = std::make_unique<asio::ip::tcp::socket>(std::move(a));
    auto conn = NewSecureConn(std::move(b), key_);
    ASSERT_TRUE(conn.has_value());
    conn_.emplace(std::move(*conn));
  }

  void PeerWrite(const std::string& bytes) { asio::write(*peer_, asio::buffer(bytes)); }
  std::string PeerRead(size_t n) {
    std::string out(n, '\0');
    asio::read(*peer_, asio::buffer(out));
    return out;
  }
  // Await yields nothing when the coroutine did not finish, which is kept apart from a ReadFrame
  // error.
  Result<std::string> Read() {
    auto r = Await(io_, conn_->ReadFrame());
    if (!r) return Fail("test: ReadFrame did not complete");
    return *r;
  }
  Status Write(std::string_view plaintext) {
    auto r = Await(io_, conn_->WriteFrame(plaintext));
    if (!r) return Fail("test: WriteFrame did not complete");
    return *r;
  }

  asio::io_context io_;
  std::array<uint8_t, 32> key_ = testing::TestKey();
  std::unique_ptr<asio::ip::tcp::socket> peer_;
  std::optional<SecureConn> conn_;
};

TEST_F(SecureConnTest, ReadsGoldenWireFrame) {
  const auto& v = Vector("seal", "heartbeat_frame_wire");
  PeerWrite(FromHex(v.at("wire_hex").get<std::string>()));
  auto got = Read();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, v.at("plaintext").get<std::string>());
}

TEST_F(SecureConnTest, NonceOnlyFrameIsAnAuthenticationFailure) {
  PeerWrite(FromHex(Vector("seal", "nonce_only_frame").at("wire_hex").get<std::string>()));
  auto got = Read();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsAuthFailure(got.error())) << got.error().Message();
}

TEST_F(SecureConnTest, AlteredFrameOnTheWireFails) {
  std::string wire = *SealFrame(key_, "hello");
  wire.back() = static_cast<char>(wire.back() ^ 1);
  PeerWrite(wire);
  auto got = Read();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsAuthFailure(got.error())) << got.error().Message();
}

TEST_F(SecureConnTest, LargestFrameIsReadInFullAndOneMoreIsRefusedUnread) {
  const std::string plaintext(kMaxPlaintext, 'p');
  PeerWrite(*SealFrame(key_, plaintext));
  auto got = Read();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, plaintext);

  // The bytes after an oversized prefix stay in the stream: nothing more was read.
  PeerWrite(Prefix(65537) + "after");
  got = Read();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrFrameTooLarge()));
  std::string rest(5, '\0');
  // Reading straight from the connection's socket shows that the refused prefix was the only thing
  // consumed.
  asio::read(conn_->Socket(), asio::buffer(rest));
  EXPECT_EQ(rest, "after");
}

TEST_F(SecureConnTest, ShortLengthPrefixIsRefused) {
  // The 11 bytes after the prefix make the frame look complete, so the refusal comes from the
  // length check alone.
  PeerWrite(Prefix(11) + std::string(11, 'n'));
  auto got = Read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "lan: frame shorter than nonce");
}

TEST_F(SecureConnTest, LargestPlaintextIsWrittenAndOneMoreLeavesNothingOnTheWire) {
  const std::string max(kMaxPlaintext, 'm');
  ASSERT_TRUE(Write(max).has_value());
  auto over = Write(std::string(kMaxPlaintext + 1, 'o'));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrFrameTooLarge()));
  EXPECT_EQ(over.error().Message(), "lan: frame exceeds maximum size");
  ASSERT_TRUE(Write("next").has_value());

  const std::string first = PeerRead(kLengthSize + kMaxFrameBody);
  EXPECT_EQ(first.substr(0, 4), Prefix(65536));
  EXPECT_EQ(*OpenBody(key_, first.substr(4)), max);
  // The refused frame left no byte: the next thing on the wire is the following frame.
  const std::string next = PeerRead(kLengthSize + 4 + kNonceSize + kTagSize);
  // "next" seals to 4 + 12 + 16 = 32 body bytes, so a leftover byte of the refused frame would
  // shift this prefix.
  EXPECT_EQ(next.substr(0, 4), Prefix(4 + kNonceSize + kTagSize));
  EXPECT_EQ(*OpenBody(key_, next.substr(4)), "next");
}

TEST_F(SecureConnTest, SamePlaintextTwiceDiffersOnTheWireAndOpensTheSame) {
  ASSERT_TRUE(Write("twice").has_value());
  ASSERT_TRUE(Write("twice").has_value());
  // A 5-byte plaintext gives 4 + 12 + 5 + 16 = 37 bytes. The frames differ only through their
  // nonces, and the tags that follow from them.
  const size_t frame_size = kLengthSize + kNonceSize + 5 + kTagSize;
  const std::string a = PeerRead(frame_size);
  const std::string b = PeerRead(frame_size);
  EXPECT_NE(a, b);
  EXPECT_EQ(*OpenBody(key_, a.substr(4)), "twice");
  EXPECT_EQ(*OpenBody(key_, b.substr(4)), "twice");
}

TEST_F(SecureConnTest, EndOfStream) {
  struct Case {
    const char* name;
    std::string bytes_before_close;
    std::string want;
  };
  const std::string frame = *SealFrame(key_, "one");
  // The frame for "one" is 35 bytes. Two bytes leave the prefix itself partial, so the error comes
  // unprefixed. Ten bytes are the 4-byte prefix plus 6 body bytes, so the body read reports
  // partial. Exactly 4 bytes mean the prefix was read but no body byte arrived, hence EOF under
  // the body prefix.
  const Case cases[] = {
      {"between frames", "", "EOF"},
      {"inside the length", frame.substr(0, 2), "unexpected EOF"},
      {"inside the body", frame.substr(0, 10), "lan: read frame body: unexpected EOF"},
      {"after the length", frame.substr(0, 4), "lan: read frame body: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    PeerWrite(frame + c.bytes_before_close);
    peer_->close();
    auto first = Read();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "one");
    auto end = Read();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().Message(), c.want);
  }
  // With no frame at all, the first read meets end of stream on the prefix, which gives ErrEOF.
  SetUp();
  peer_->close();
  EXPECT_TRUE(Read().error().Is(ErrEOF()));
}

// Room for a body follows the bytes that arrive, never the length announced: nothing before the
// first byte, then 4 KiB, doubled each time the bytes received fill it; a budget holds that
// room for as long as the read lasts, and refuses a frame that needs more than it has.
TEST_F(SecureConnTest, MemoryFollowsTheBytesReceived) {
  const std::string plaintext(20000, 'm');
  const std::string wire = *SealFrame(key_, plaintext);  // 4 + 20028 bytes
  ReadBudget budget(1 << 20);
  // The result is shared with the detached coroutine, so it outlives the lambda. budget is
  // captured by reference and must last until the read finishes below.
  auto result = std::make_shared<std::optional<Result<std::string>>>();
  asio::co_spawn(
      io_,
      [&, result]() -> asio::awaitable<void> {
        result->emplace(co_await conn_->ReadFrame(&budget));
      },
      asio::detached);
  // The body is 20000 + 28 = 20028 bytes, and sent includes the 4 prefix bytes. 100 body bytes
  // open 4096. Exactly 4096 fill it, and it holds until one more byte arrives, which doubles it to
  // 8192. 9000 bytes overflow 8192 into 16384. 20000 bytes overflow 16384, and the next doubling,
  // 32768, is capped at 20028.
  const struct {
    size_t sent;  // bytes of the wire form sent so far
    size_t room;  // room the read holds then (never more than the body announced)
  } steps[] = {{4, 0},           {4 + 100, 4096},   {4 + 4096, 4096},
               {4 + 4097, 8192}, {4 + 9000, 16384}, {4 + 20000, 20028}};
  size_t sent = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sent);
    PeerWrite(wire.substr(sent, step.sent - sent));
    sent = step.sent;
    // The polls let the read coroutine reach its next wait. RunUntil then allows up to two seconds
    // for the held amount to match.
    for (int i = 0; i < 10; ++i) io_.poll();
    EXPECT_TRUE(testing::RunUntil(
        io_, [&] { return budget.Held() == step.room; }, std::chrono::milliseconds(2000)))
        << budget.Held();
    EXPECT_FALSE(result->has_value());
  }
  PeerWrite(wire.substr(sent));
  ASSERT_TRUE(testing::RunUntil(io_, [&] { return result->has_value(); }));
  ASSERT_TRUE(result->value().has_value()) << result->value().error().Message();
  EXPECT_EQ(result->value().value(), plaintext);
  EXPECT_EQ(budget.Held(), 0u);

  // A budget that cannot hold the next room fails the frame and gives back what it held.
  ReadBudget small(8192);
  PeerWrite(*SealFrame(key_, plaintext));
  auto refused = Await(io_, conn_->ReadFrame(&small));
  // This only checks that the coroutine completed; the next assertion checks the read itself
  // failed.
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_TRUE(refused->error().Is(ErrReadBudget())) << refused->error().Message();
  EXPECT_EQ(small.Held(), 0u);
}

// After Close the write sends zero bytes, fewer than kLengthSize, which selects the length-write
// prefix.
TEST_F(SecureConnTest, WriteOnClosedConnectionReportsTheLengthWrite) {
  ASSERT_TRUE(conn_->Close().has_value());
  auto st = Write("late");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("lan: write length: ")) << st.error().Message();
  EXPECT_TRUE(conn_->Close().has_value());  // closing twice is harmless
}

TEST_F(SecureConnTest, RemoteAddrIsThePeer) {
  // RemoteAddr was captured at construction, so it equals the peer socket's own local endpoint.
  EXPECT_EQ(conn_->RemoteAddr(), peer_->local_endpoint());
}

}  // namespace
}  // namespace tallo::lan

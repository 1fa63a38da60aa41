#include <array>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace tallo::crypto {
namespace {

constexpr std::array<uint8_t, 4> kZero4{};

TEST(WipeTest, ZerosExactlyTheGivenBytes) {
  std::array<uint8_t, 8> buf;
  buf.fill(0xaa);
  Wipe(buf.data() + 2, 4);
  EXPECT_EQ(buf, (std::array<uint8_t, 8>{0xaa, 0xaa, 0, 0, 0, 0, 0xaa, 0xaa}));
}

TEST(WipeStringTest, EmptiesTheStringInPlace) {
  // A heap buffer and a short string kept inside the object itself.
  for (const std::string& text : {std::string(200, 's'), std::string("short")}) {
    SCOPED_TRACE(text.size());
    std::string s = text;
    const char* buffer = s.data();
    const size_t capacity = s.capacity();
    WipeString(s);
    EXPECT_TRUE(s.empty());
    // Same buffer, so the bytes that were wiped are the ones that held the text.
    EXPECT_EQ(s.data(), buffer);
    EXPECT_EQ(s.capacity(), capacity);
  }
}

TEST(SecretBytesTest, HoldsACopyAndMovingWipesTheSource) {
  const std::array<uint8_t, 4> bytes{1, 2, 3, 4};
  SecretBytes<4> a(bytes);
  EXPECT_TRUE(std::ranges::equal(a.Span(), bytes));
  EXPECT_EQ(SecretBytes<4>().Span()[0], 0);

  SecretBytes<4> b(std::move(a));
  EXPECT_TRUE(std::ranges::equal(b.Span(), bytes));
  EXPECT_TRUE(std::ranges::equal(a.Span(), kZero4));  // NOLINT(bugprone-use-after-move)

  SecretBytes<4> c;
  c = std::move(b);
  EXPECT_TRUE(std::ranges::equal(c.Span(), bytes));
  EXPECT_TRUE(std::ranges::equal(b.Span(), kZero4));  // NOLINT(bugprone-use-after-move)

  // A key span is taken from it without a copy.
  const std::span<const uint8_t, 4> view = c;
  EXPECT_EQ(view.data(), c.data());
  c.Clear();
  EXPECT_TRUE(std::ranges::equal(view, kZero4));
}

}  // namespace
}  // namespace tallo::crypto

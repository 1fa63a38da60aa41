/*
 * Checks that Wipe zeroes only the bytes it is given and that BytesEqual compares both length and
 * content.
 */
#include <array>

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace tallo::crypto {
namespace {

TEST(WipeTest, ZerosExactlyTheGivenBytes) {
  std::array<uint8_t, 8> buf;
  buf.fill(0xaa);
  // Bytes 2 to 5 are zeroed; the 0xaa bytes on either side show that nothing outside that range
  // changed.
  Wipe(buf.data() + 2, 4);
  EXPECT_EQ(buf, (std::array<uint8_t, 8>{0xaa, 0xaa, 0, 0, 0, 0, 0xaa, 0xaa}));
}

TEST(BytesEqualTest, ComparesContentAndLength) {
  const std::array<uint8_t, 3> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4};
  EXPECT_TRUE(BytesEqual(a, b));
  EXPECT_FALSE(BytesEqual(a, c));
  EXPECT_FALSE(BytesEqual(a, std::span(b).first(2)));
  EXPECT_TRUE(BytesEqual({}, {}));
}

}  // namespace
}  // namespace tallo::crypto

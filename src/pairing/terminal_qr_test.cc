#include <string>

#include <gtest/gtest.h>

#include "pairing/pairing.h"

namespace tallo::pairing {
namespace {

constexpr std::string_view kD = "\x1b[40m  \x1b[0m";
constexpr std::string_view kL = "\x1b[47m  \x1b[0m";

TEST(RenderTerminalQRTest, TwoCellsPerModuleInsideALightQuietZone) {
  // Not symmetric, so a drawing with rows and columns swapped would differ.
  QrMatrix m;
  m.width = 2;
  m.dark = crypto::SecretBuffer(std::vector<uint8_t>{1, 1, 0, 1});
  const std::string L(kL), D(kD);
  EXPECT_EQ(RenderTerminalQR(m).View(), L + L + L + L + "\n" + L + D + D + L + "\n" + L + L + D +
                                            L + "\n" + L + L + L + L + "\n");
}

TEST(EncodeQrMatrixTest, SmallestVersionAtLevelL) {
  // Byte-mode capacity at level L: version 1 holds 17 bytes, version 2 32, version 3 53 (at
  // level M version 1 would hold only 14).
  struct Case {
    size_t bytes;
    int width;
  } const cases[] = {{1, 21},  {17, 21}, {18, 25}, {32, 25},
                     {33, 29}, {53, 29}, {54, 33}, {2953, 177}};
  for (const auto& c : cases) {
    std::string text(c.bytes, 'a');
    text[0] = 'A';  // mixed case stays byte for byte
    auto m = EncodeQrMatrix(text);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->width, c.width) << c.bytes << " bytes";
    EXPECT_EQ(m->dark.size(), static_cast<size_t>(c.width * c.width));
  }
  auto too_long = EncodeQrMatrix(std::string(2954, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "QR encoder: text too long for a QR code");
}

}  // namespace
}  // namespace tallo::pairing

/*
 * Tests the QR helpers. RenderTerminalQR is checked on a hand-made 2×2 matrix. EncodeQrMatrix is
 * checked for the smallest version that fits each byte length and for its error past the maximum.
 * Finally a real payload is drawn, parsed back with ParseDrawing and compared module by module.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/qr_render.h"

namespace tallo::agent {
namespace {

constexpr std::string_view kD = "\x1b[40m  \x1b[0m";
constexpr std::string_view kL = "\x1b[47m  \x1b[0m";

// Turns a terminal drawing back into rows of modules; fails on anything but whole modules.
std::vector<std::vector<bool>> ParseDrawing(std::string_view text) {
  std::vector<std::vector<bool>> rows(1);
  while (!text.empty()) {
    if (text.front() == '\n') {
      rows.emplace_back();
      text.remove_prefix(1);
    } else if (text.starts_with(kD) || text.starts_with(kL)) {
      rows.back().push_back(text.starts_with(kD));
      text.remove_prefix(kD.size());
    } else {
      ADD_FAILURE() << "unexpected bytes: " << text.substr(0, 16);
      return {};
    }
  }
  EXPECT_TRUE(rows.back().empty()) << "the last row does not end with a line feed";
  rows.pop_back();
  return rows;
}

TEST(RenderTerminalQRTest, TwoCellsPerModuleInsideALightQuietZone) {
  QrMatrix m;
  m.width = 2;
  // Row-major: (0,0) and (1,1) are dark. Inside the one-module light border this gives a 4×4
  // drawing with dark cells at (1,1) and (2,2).
  m.dark = {true, false, false, true};
  const std::string row_quiet = std::string(kL) + std::string(kL) + std::string(kL) + std::string(kL) + "\n";
  EXPECT_EQ(RenderTerminalQR(m), row_quiet +
                                     std::string(kL) + std::string(kD) + std::string(kL) + std::string(kL) + "\n" +
                                     std::string(kL) + std::string(kL) + std::string(kD) + std::string(kL) + "\n" +
                                     row_quiet);
}

TEST(EncodeQrMatrixTest, SmallestVersionAtLevelL) {
  // Byte-mode capacity at level L: version 1 holds 17 bytes, version 2 32, version 3 53 (at
  // level M version 1 would hold only 14).
  struct Case {
    size_t bytes;
    int width;
  } const cases[] = {{1, 21}, {17, 21}, {18, 25}, {32, 25}, {33, 29}, {53, 29}, {54, 33}, {2953, 177}};
  for (const auto& c : cases) {
    std::string text(c.bytes, 'a');
    text[0] = 'A';  // mixed case stays byte for byte
    auto m = EncodeQrMatrix(text);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->width, c.width) << c.bytes << " bytes";
    EXPECT_EQ(m->dark.size(), static_cast<size_t>(c.width * c.width));
  }
  // One byte past version 40's capacity must fail with this exact message.
  auto too_long = EncodeQrMatrix(std::string(2954, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "QR encoder: text too long for a QR code");
}

TEST(EncodeQrMatrixTest, DrawingRoundTripsToTheModules) {
  auto m = EncodeQrMatrix("{\"v\":1,\"addr\":[\"192.168.1.20:47600\"],\"s\":\"x\",\"did\":\"\\u0026\",\"exp\":1}");
  ASSERT_TRUE(m);
  const auto rows = ParseDrawing(RenderTerminalQR(*m));
  // Two more rows and columns than the matrix: the quiet-zone border on each side.
  ASSERT_EQ(rows.size(), static_cast<size_t>(m->width + 2));
  for (int y = 0; y < m->width + 2; ++y) {
    ASSERT_EQ(rows[static_cast<size_t>(y)].size(), static_cast<size_t>(m->width + 2)) << "row " << y;
    for (int x = 0; x < m->width + 2; ++x) {
      const bool quiet = x == 0 || y == 0 || x == m->width + 1 || y == m->width + 1;
      EXPECT_EQ(rows[static_cast<size_t>(y)][static_cast<size_t>(x)], !quiet && m->Dark(x - 1, y - 1))
          << x << "," << y;
    }
  }
  // The finder pattern's dark corner sits right inside the quiet zone.
  EXPECT_TRUE(rows[1][1]);
}

}  // namespace
}  // namespace tallo::agent

// Pairing QR codes for the terminal: encoding with libqrencode (loaded at run time, so only the
// pair command pays for it) and drawing with background colours.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallo::agent {

// The modules of a QR code, row by row from the top: true for dark.
struct QrMatrix {
  int width = 0;
  std::vector<bool> dark;  // width * width entries
  bool Dark(int x, int y) const { return dark[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
};

// Encodes `text` byte for byte (8-bit mode) at error-correction level L in the smallest version
// that holds it. Fails with "QR encoder: load library: ..." when libqrencode cannot be loaded,
// and with "QR encoder: ..." when the text does not fit or encoding fails.
Result<QrMatrix> EncodeQrMatrix(std::string_view text);

// Draws the code with a light quiet zone one module wide on every side. Each module is two
// character cells: ESC "[40m", two spaces, ESC "[0m" when dark; ESC "[47m", two spaces,
// ESC "[0m" when light. Every row of modules ends with a line feed.
std::string RenderTerminalQR(const QrMatrix& m);

}  // namespace tallo::agent

/*
 * Turns text into a QR module grid and draws that grid for a terminal. EncodeQrMatrix loads
 * libqrencode at run time, trying several file names, and resolves its encode and free functions.
 * It encodes at the smallest version with error correction level L and keeps only each module's
 * colour bit in a QrMatrix. RenderTerminalQR draws each module as a two-character cell and adds a
 * one-module light border around the grid.
 */
#include <cerrno>

#include <qrencode.h>

#include "base/dynlib.h"
#include "pairing/pairing.h"

namespace tallo::pairing {

Result<QrMatrix> EncodeQrMatrix(std::string_view text) {
  // Names are tried in order; when none loads, the loader's error is returned under the "QR
  // encoder" prefix.
  auto lib = DynLib::Open(
      {"libqrencode.so.4", "libqrencode.so", "libqrencode.4.dylib", "libqrencode.dylib"});
  if (!lib) return Fail(Error::Prefix("QR encoder", lib.error()));
  decltype(&QRcode_encodeData) encode = nullptr;
  decltype(&QRcode_free) free_code = nullptr;
  if (auto st = lib->Resolve(encode, "QRcode_encodeData"); !st)
    return Fail(Error::Prefix("QR encoder", st.error()));
  if (auto st = lib->Resolve(free_code, "QRcode_free"); !st)
    return Fail(Error::Prefix("QR encoder", st.error()));

  // Cleared first so that a null result with errno still 0 can be told apart; that case is
  // reported as EINVAL.
  errno = 0;
  // Version 0 asks for the smallest version that holds the data.
  QRcode* code = encode(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L);
  if (code == nullptr) {
    // ERANGE means the text fits no version; the tests show 2953 bytes fit (width 177) and 2954 do
    // not.
    if (errno == ERANGE) return Fail("QR encoder: text too long for a QR code");
    return Fail(Error::Prefix("QR encoder", Error::FromErrno(errno != 0 ? errno : EINVAL)));
  }
  QrMatrix m;
  m.width = code->width;
  // Multiplied in size_t; for example, width 177 gives 31329 modules.
  m.dark.Resize(static_cast<size_t>(code->width) * static_cast<size_t>(code->width));
  // Bit 0 of each module byte is its colour; the other bits describe its role.
  const std::span<uint8_t> dark = m.dark.Span();
  for (size_t i = 0; i < dark.size(); ++i) dark[i] = code->data[i] & 1;
  // Freed only after the copy, since the module bytes belong to `code`.
  free_code(code);
  return m;
}

crypto::SecretString RenderTerminalQR(const QrMatrix& m) {
  static constexpr std::string_view kDark = "\x1b[40m  \x1b[0m";
  static constexpr std::string_view kLight = "\x1b[47m  \x1b[0m";
  crypto::SecretString out;
  // Width plus a one-module border on each side; for example, width 21 gives 23 cells per row.
  const int side = m.width + 2;
  // Each row holds `side` cells plus a newline; kDark and kLight have the same length, so one size
  // covers both.
  out.Reserve(static_cast<size_t>(side) * (static_cast<size_t>(side) * kDark.size() + 1));
  // Runs from -1 to width inclusive, so the first and last rows and columns are the border.
  for (int y = -1; y <= m.width; ++y) {
    for (int x = -1; x <= m.width; ++x) {
      const bool quiet = x < 0 || y < 0 || x == m.width || y == m.width;
      // Border positions are always light, and m.Dark is only asked about positions inside the
      // grid.
      out.Append(!quiet && m.Dark(x, y) ? kDark : kLight);
    }
    out.Append('\n');
  }
  return out;
}

}  // namespace tallo::pairing

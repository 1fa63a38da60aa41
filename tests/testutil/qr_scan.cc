/*
 * Runs zbar once over a grey picture and returns the payload of each QR symbol decoded, in zbar's
 * order; scanner and image are destroyed before returning.
 */
#include "testutil/qr_scan.h"

#include <zbar.h>

namespace tallo::testutil {

std::vector<std::string> ScanQrCodes(std::span<const uint8_t> grey, int width, int height) {
  using namespace zbar;  // the C API, which zbar.h declares in this namespace for C++
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  // Turning every symbology off and then only QR back on keeps other barcode types from being
  // reported.
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  // Payloads are UTF-8 bytes; ask for them unconverted.
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // The image borrows the span without a cleanup handler, so grey must hold width x height bytes
  // until destroy.
  zbar_image_set_data(image, grey.data(), grey.size(), nullptr);
  std::vector<std::string> found;
  if (zbar_scan_image(scanner, image) > 0) {
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s)) {
      found.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    }
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return found;
}

}  // namespace tallo::testutil

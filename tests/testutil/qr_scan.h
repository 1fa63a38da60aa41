// Reads QR codes in pictures with a real QR reader (zbar), as a phone's camera would: for the
// tests of the pairing codes the agent and the app draw.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tallo::testutil {

// Every QR code found in an 8-bit grey picture of `width` x `height` pixels stored row by row,
// each as the exact bytes it holds.
std::vector<std::string> ScanQrCodes(std::span<const uint8_t> grey, int width, int height);

}  // namespace tallo::testutil

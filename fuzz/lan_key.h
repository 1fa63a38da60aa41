// The fixed LAN key of the fuzz targets that open frames and blobs: the key the golden vectors
// derive from the "counting" secret (bytes 0, 1, ..., 31), so seeds sealed under it open.
#pragma once

#include <array>
#include <cstdint>

#include "pairing/pairing.h"

namespace tallo::fuzz {

inline const pairing::Material& CountingMaterial() {
  static const pairing::Material kMaterial = [] {
    pairing::Secret s;
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
    return pairing::Derive(s).value();
  }();
  return kMaterial;
}

}  // namespace tallo::fuzz

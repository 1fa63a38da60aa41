// Helpers shared by this module's tests.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "canonical/canonical.h"

namespace tallo::cloudreport::testing {

// The slots of a vector row's "slots" list, in its order.
inline std::vector<canonical::Slot> SlotsOf(const nlohmann::json& slots) {
  std::vector<canonical::Slot> out;
  for (const auto& s : slots) out.push_back({s["slot"].get<uint8_t>(), s["state"].get<uint8_t>()});
  return out;
}

}  // namespace tallo::cloudreport::testing

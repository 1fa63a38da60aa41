// The slot list of the report command (cloudpush::parseSlots). A list that parses, written
// again as "slot:code" entries, must parse to the same list.
#include <string>

#include "cloudpush/cloudpush.h"
#include "fuzz_check.h"

using namespace tallo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto slots = cloudpush::parseSlots(fuzz::AsText(data, size));
  if (!slots) {
    FUZZ_CHECK(!slots.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(!slots->empty());
  std::string text;
  for (const auto& s : *slots) {
    if (!text.empty()) text += ',';
    text += std::to_string(s.slot) + ":" + std::to_string(s.state);
  }
  const auto again = cloudpush::parseSlots(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *slots);
  return 0;
}

// The LAN frame's JSON (lan::DecodeFrame), as a phone reads it after opening. A frame that
// decodes must encode to JSON that decodes to the same frame, and encoding is then stable.
#include "fuzz_check.h"
#include "lan/lan.h"

using namespace tallo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto frame = lan::DecodeFrame(fuzz::AsText(data, size));
  if (!frame) return 0;
  FUZZ_CHECK(frame->v == 1);
  const auto json = lan::Encode(*frame);
  FUZZ_CHECK(json.has_value());
  const auto again = lan::DecodeFrame(*json);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *frame);
  FUZZ_CHECK(lan::Encode(*again).value() == *json);
  return 0;
}

// The development phone's decoding of an opened frame (phone::DecodeFrameLine). What it prints
// must be exactly one line, and that line must read back as the frame it showed.
#include "fuzz_check.h"
#include "lan/lan.h"
#include "phone/decode.h"

using namespace tallo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto printed = phone::DecodeFrameLine(fuzz::AsText(data, size));
  if (!printed) return 0;
  const std::string& line = printed->line;
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(line.find_first_of("\r\n") == line.size() - 1);
  const auto again = lan::DecodeFrame(std::string_view(line).substr(0, line.size() - 1));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == printed->frame);
  return 0;
}

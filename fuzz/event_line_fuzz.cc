// The hook socket's line into an event (agentipc::DecodeEvent). An event the service accepted
// must survive being written again: decode(encode(e)) == e, and encoding is then stable.
#include "agentipc/agentipc.h"
#include "fuzz_check.h"

using namespace tallo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto ev = agentipc::DecodeEvent(fuzz::AsText(data, size));
  if (!ev) return 0;
  const std::string line = agentipc::EncodeEvent(*ev);
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  const auto again = agentipc::DecodeEvent(line);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *ev);
  FUZZ_CHECK(agentipc::EncodeEvent(*again) == line);
  return 0;
}

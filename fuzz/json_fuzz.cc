// The lenient reader of other programs' JSON (ParseJson and its repair pass, RepairJsonText).
// Repaired text needs no second repair; ParseJson accepts exactly what the JSON library accepts
// after the repair; and a parsed value, written again, parses to the same value.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fuzz_check.h"

using namespace tallo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::optional<std::string> repaired = RepairJsonText(text);
  const std::string_view fixed = repaired ? std::string_view(*repaired) : text;
  if (repaired) FUZZ_CHECK(!RepairJsonText(fixed).has_value());

  const auto value = ParseJson(text);
  FUZZ_CHECK(value.has_value() == nlohmann::json::accept(fixed));
  if (!value) return 0;
  const std::string dumped = value->dump();
  const auto again = ParseJson(dumped);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *value);
  FUZZ_CHECK(again->dump() == dumped);
  return 0;
}

// The config.toml scanner (hookconfig::ScanCodexTrustedKeys). Every record it finds must carry a
// "sha256:" value and a key; and the records, written again as the tables Codex writes, must
// scan to the same records.
#include <map>
#include <string>

#include "fuzz_check.h"
#include "hookconfig/internal/trust.h"

using namespace tallo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::map<std::string, std::string> records =
      hookconfig::ScanCodexTrustedKeys(fuzz::AsText(data, size));
  std::string toml;
  for (const auto& [key, hash] : records) {
    FUZZ_CHECK(!key.empty() && key.find('\n') == std::string::npos);
    FUZZ_CHECK(hash.starts_with("sha256:") && hash.find_first_of("\"\n") == std::string::npos);
    toml += "[hooks.state.\"" + key + "\"]\ntrusted_hash = \"" + hash + "\"\n\n";
  }
  FUZZ_CHECK(hookconfig::ScanCodexTrustedKeys(toml) == records);
  return 0;
}

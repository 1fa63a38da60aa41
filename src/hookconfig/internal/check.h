// Internal to hookconfig. The parts of the health check below runHookCheck.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hookconfig/hookconfig.h"
#include "hookconfig/internal/json_value.h"

namespace tallo::hookconfig {

struct CheckResult {
  std::string status;  // "trusted", "needs_trust" or "hooks_missing"
  int installed = 0;
  int required = 0;
  int missing = 0;
  int untrusted = 0;
};

// Counts the target's required events that hold the system's hook and, when all do, how many of
// them are not trusted (a trust record counts only when its digest matches the hook as written
// now). Errors are those of loadSettings and of reading config.toml.
Result<CheckResult> inspectHookConfig(const std::string& path, const HookTarget& target);

// The position of the first entry of `group` whose command contains "hook --tool <name>".
std::optional<size_t> matcherTalloHookIndex(const JsonValue& group, std::string_view name);

// True when an entry of `group` carries a "trusted_hash" equal to `digest`.
bool matcherTrusted(const JsonValue& group, std::string_view digest);

// The one-line JSON report, with its line feed.
std::string HookCheckJson(std::string_view status, int installed, int required, int missing,
                          int untrusted);

}  // namespace tallo::hookconfig

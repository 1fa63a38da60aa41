// Internal to hookconfig. Codex's trust records: where it keeps them, how it keys them, and the
// digest that says which version of a hook the user trusted.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hookconfig/internal/json_value.h"

namespace tallo::hookconfig {

// An event name as Codex names its state: "_" before every ASCII capital but the first byte,
// then lower case ("PreToolUse" -> "pre_tool_use").
std::string codexHookStateEvent(std::string_view event);

// "<hooks file path>:<state event>:<matcherIndex>:<hookIndex>", the path exactly as given.
std::string codexHookTrustKey(std::string_view hooks_path, std::string_view event,
                              size_t matcher_index, size_t hook_index);

// What Codex records for a trusted hook: "sha256:" and the lower-case hex SHA-256 of the compact
// JSON (keys sorted, no spaces) {"event_name": <state event>, "hooks": [{"async": <async>,
// "command": <command>, "timeout": <timeout>, "type": "command"}]} of the hook as written in the
// file. nullopt when the entry is not a hook Codex could run as written (no string command, or a
// timeout that is not a whole number of seconds), since no trust can then be confirmed.
std::optional<std::string> CodexHookDigest(std::string_view event, const JsonValue& entry);

// The trust records of a config.toml text: each key of a [hooks.state."<key>"] table mapped to
// the "sha256:..." value of its trusted_hash line. A line scanner, not a TOML reader: another
// table header ends the current table, a value not written in double quotes does not count, and
// other lines are ignored. Pure: depends on nothing but the bytes.
std::map<std::string, std::string> ScanCodexTrustedKeys(std::string_view content);

// The trust records of the config.toml at `path`; none when the file does not exist, the
// operating system's message for any other read failure.
Result<std::map<std::string, std::string>> loadCodexTrustedHookKeys(const std::string& path);

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace tallo::hookconfig

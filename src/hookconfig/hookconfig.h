// The AI tools' hook configuration: putting this system's hook command into Claude Code's
// settings.json and Codex's hooks.json, taking it out again, and checking an installation
// (including whether Codex trusts the hooks as they are written now).
//
// Both files hold one JSON object whose member "hooks" maps hook event names to arrays of matcher
// groups ({"matcher"?, "hooks": [entries]}), each entry {"type", "command", "timeout",
// "trusted_hash"?}. The editor changes only the system's own groups and writes everything else
// back unchanged in value: numbers keep their exact text, member names are sorted by bytes, two
// spaces indent each level, and the file ends with a line feed. Files are replaced in one step
// (never torn), keep their permission bits, and a file reached through a symbolic link is
// updated at its target with the link kept. The formats are described in docs/hook-config.md.
//
// Not thread-safe in the sense of file locking: a host that writes the file between our read and
// our rename loses that write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallo::hookconfig {

// One supported AI tool.
struct HookTarget {
  std::string name;          // written into the hook command after "--tool"
  std::string display_name;  // the tool's name in messages
  std::string path;          // the default configuration file
  // The hook events to install, in installation order; each entry has timeout 5. The health
  // check requires exactly these.
  std::vector<std::string> events;
  // Events installed after `events` with timeout 3 (Codex caps these events at 3 s); installed
  // and removed like the others but not required by the health check, since older hosts that
  // do not know them ignore them.
  std::vector<std::string> supplementary_events;
  bool requires_trust = false;  // the tool runs hooks only after the user trusted them
  std::string trust_note;       // printed after installing when requires_trust is set
  std::string restart_note;     // the last line printed after installing
};

inline constexpr int kHookTimeout = 5;
inline constexpr int kSupplementaryHookTimeout = 3;

// "claude", "claude-code" and "" give the Claude Code target, "codex" the Codex target, with
// `path` filled in from the environment now; anything else fails with
// "unsupported hook tool %q (want claude or codex)".
Result<HookTarget> hookTargetForTool(std::string_view tool);

// $HOME/.claude/settings.json (".claude/settings.json" without a home directory).
std::string defaultSettingsPath();
// $CODEX_HOME/hooks.json when CODEX_HOME is set and non-empty, else $HOME/.codex/hooks.json
// (".codex/hooks.json" without a home directory).
std::string defaultCodexHooksPath();

// Puts the system's entry for every event of `target` into the file at `path` (created with its
// directories when missing), replacing earlier system groups; `exe` is the agent's absolute path
// and `capture`, when non-empty, the debug capture file passed as TALLO_HOOK_DEBUG. Errors:
// "read %s: ...", "parse %s (is it valid JSON?): ..." (the file is left as it was) or the
// operating system's message of a failed write.
Status installHooks(const std::string& path, const std::string& exe, const std::string& capture,
                    const HookTarget& target);

// Removes the Claude Code target's entries from the settings file at `settings_path` (what the
// uninstall sub-command does). The file is written even when nothing was removed; a missing
// file is created holding an empty object. Errors as for installHooks.
Status uninstallHooks(const std::string& settings_path);
// Removes `target`'s entries (its events and supplementary events) from the file at `path`.
Status uninstallHooksForTarget(const std::string& path, const HookTarget& target);

// The lines install-hooks prints after a successful install, each ending in a line feed.
std::string InstallSummary(const HookTarget& target, const std::string& path,
                           const std::string& exe, const std::string& capture);

// The result of `install-hooks --check`: what to write to standard output, and either the exit
// status or, in text mode when the file cannot be read or parsed, the message for the fatal exit
// (status 1).
struct CheckOutcome {
  std::string out;
  int exit_status = 0;
  std::optional<std::string> fatal_message;
};
// Inspects the file at `path` for `target` without writing anything. With `json`, `out` is the
// one-line report {"status","installedEvents","requiredEvents","missingEvents",
// "untrustedEvents"}; status "trusted" exits 0, "needs_trust" and "hooks_missing" exit 1, and a
// read or parse failure gives "check_failed" with exit 2.
CheckOutcome runHookCheck(const std::string& path, bool json, const HookTarget& target);

}  // namespace tallo::hookconfig

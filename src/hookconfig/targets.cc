/*
 * Builds the hook target descriptions for the two supported tools, and the paths of the settings
 * files they read. hookTargetForTool maps a tool name to ClaudeTarget or CodexTarget. Each fills a
 * HookTarget with a file path, event names, a trust flag and notes. The paths resolve under the
 * home directory through UnderHome. CodexTarget's path instead sits under CODEX_HOME when that
 * variable is set and non-empty.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "hookconfig/hookconfig.h"
#include "platform/platform.h"

namespace tallo::hookconfig {
namespace {

// `rel` under the home directory, or `rel` itself when there is no home directory.
std::string UnderHome(std::string_view rel) {
  auto home = platform::HomeDir();
  // An unknown or empty home leaves the path relative, so it resolves against the current working
  // directory.
  if (!home || home->empty()) return std::string(rel);
  std::string dir = *home;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes are stripped first, so "/home/u/" gives "/home/u/.claude/settings.json". A
  // home of "///" strips down to "/" and is used without an extra slash, which avoids "//".
  return (dir == "/" ? dir : dir + "/") + std::string(rel);
}

HookTarget ClaudeTarget() {
  HookTarget t;
  t.name = "claude";
  t.display_name = "Claude Code";
  t.path = defaultSettingsPath();
  t.events = {"UserPromptSubmit",  "PreToolUse",   "PostToolUse",
              "PermissionRequest", "Elicitation",  "PermissionDenied",
              "StopFailure",       "Notification", "Stop",
              "SessionStart",      "SessionEnd"};
  t.requires_trust = false;
  t.restart_note = "Restart Claude Code (or start a new session) for the hooks to take effect.";
  return t;
}

HookTarget CodexTarget() {
  HookTarget t;
  t.name = "codex";
  t.display_name = "Codex";
  t.path = defaultCodexHooksPath();
  t.events = {
      "SessionStart", "UserPromptSubmit", "PreToolUse",    "PostToolUse",  "PermissionRequest",
      "PreCompact",   "PostCompact",      "SubagentStart", "SubagentStop", "Stop"};
  // A session that ends or a turn the user interrupts sends no Stop.
  t.supplementary_events = {"Interrupt", "SessionEnd"};
  t.requires_trust = true;
  t.trust_note =
      "Next: open Codex and run `/hooks`, then review and trust the Tallo hook commands. Codex "
      "will not run untrusted hooks.";
  t.restart_note = "Restart Codex (or start a new session) after trusting the hooks.";
  return t;
}

}  // namespace

std::string defaultSettingsPath() { return UnderHome(".claude/settings.json"); }

std::string defaultCodexHooksPath() {
  // A set, non-empty CODEX_HOME wins over the home directory; an empty value falls back to
  // ~/.codex/hooks.json.
  if (const char* codex_home = std::getenv("CODEX_HOME"); codex_home && *codex_home) {
    std::string dir = codex_home;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // This is the same trailing-slash trim as in UnderHome: CODEX_HOME="/x/" gives
    // "/x/hooks.json".
    return (dir == "/" ? dir : dir + "/") + "hooks.json";
  }
  return UnderHome(".codex/hooks.json");
}

Result<HookTarget> hookTargetForTool(std::string_view tool) {
  // An empty tool name selects the ClaudeTarget default, and "claude-code" is accepted as an alias
  // for "claude".
  if (tool == "claude" || tool == "claude-code" || tool.empty()) return ClaudeTarget();
  if (tool == "codex") return CodexTarget();
  // Any other name fails, with the name quoted in the message.
  return Fail(fmt::format("unsupported hook tool {} (want claude or codex)", Quote(tool)));
}

}  // namespace tallo::hookconfig

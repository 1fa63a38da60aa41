// Internal to hookconfig. The rules by which the editor recognises, builds and replaces the
// system's hook entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hookconfig/hookconfig.h"
#include "hookconfig/internal/json_value.h"

namespace tallo::hookconfig {

// True when `command` is non-empty and contains "tallo-agent hook", "hook --tool claude" or
// "hook --tool codex".
bool containsTalloHook(std::string_view command);

// True when `group` is an object whose "hooks" array holds an object whose "command" string is
// recognised by containsTalloHook. Any other shape counts as not the system's.
bool isTalloMatcher(const JsonValue& group);

// `s` made safe as one word of a POSIX shell command line: unchanged when it holds only plain
// characters (ASCII letters and digits, "/._-+,:@%=" and non-ASCII bytes); in double quotes
// when its only other character is the space; otherwise in single quotes, with each "'" written
// as '\''. Nothing a shell would expand, split or run survives unquoted.
std::string quoteForShell(std::string_view s);

// The hook command for one event: [TALLO_HOOK_DEBUG=<capture> ]<exe> hook --tool <tool>
// --event <event>, with the paths quoted by quoteForShell.
std::string HookCommandLine(std::string_view exe, std::string_view capture, std::string_view tool,
                            std::string_view event);

// The system's hook entry {"type": "command", "command": ..., "timeout": ...}, members in that
// order.
JsonValue HookEntry(const std::string& command, int timeout);

// Replaces the system's groups of `event` in the `hooks` object with one new group holding
// `entries` (and "matcher" when `matcher` is non-empty), appended after the user's groups, which
// keep their order. A value of `event` that is not an array is replaced.
void setEventHooks(JsonValue& hooks, std::string_view event, std::string_view matcher,
                   std::vector<JsonValue> entries);

}  // namespace tallo::hookconfig

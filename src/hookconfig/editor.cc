/*
 * Edits the hooks object of a host's settings file. installHooks and uninstallHooksForTarget load
 * the file and copy its hooks object, or start an empty one when it is missing or not an object.
 * They then rewrite each event the target names and save the document. Groups holding a command
 * that containsTalloHook recognises count as the system's: installing keeps the user's groups in
 * order and appends one fresh system group, while removing keeps only the user's groups.
 */
#include "hookconfig/internal/editor.h"

#include <fmt/format.h>

#include "hookconfig/internal/settings_file.h"

namespace tallo::hookconfig {
namespace {

bool IsPlainShellByte(unsigned char b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  if (b >= 0x80) return true;  // part of a non-ASCII character: no shell gives these a meaning
  return std::string_view("/._-+,:@%=").find(static_cast<char>(b)) != std::string_view::npos;
}

// The matcher member is written only when it is non-empty, so installs, which pass "", produce
// groups holding just the hooks array.
JsonValue TalloGroup(std::string_view matcher, std::vector<JsonValue> entries) {
  JsonValue group = JsonValue::Object();
  if (!matcher.empty()) group.AddMember("matcher", JsonValue::String(std::string(matcher)));
  JsonValue& hooks = group.AddMember("hooks", JsonValue::Array());
  hooks.items = std::move(entries);
  return group;
}

// The user's groups of `event`, in order, without the system's.
std::vector<JsonValue> UserGroups(const JsonValue& hooks, std::string_view event) {
  std::vector<JsonValue> kept;
  if (const JsonValue* groups = hooks.FindArray(event)) {
    for (const JsonValue& group : groups->items) {
      // A group holding any system command is dropped whole, user commands beside it included; a
      // missing or non-array event yields no groups.
      if (!isTalloMatcher(group)) kept.push_back(group);
    }
  }
  return kept;
}

}  // namespace

bool containsTalloHook(std::string_view command) {
  if (command.empty()) return false;
  // Either tool's phrase counts, so installing for one target also replaces groups left by the
  // other in the same event; matching is case-sensitive.
  for (std::string_view needle : {"tallo-agent hook", "hook --tool claude", "hook --tool codex"}) {
    if (command.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

bool isTalloMatcher(const JsonValue& group) {
  const JsonValue* entries = group.FindArray("hooks");
  if (!entries) return false;
  for (const JsonValue& entry : entries->items) {
    const JsonValue* command = entry.Find("command");
    if (command && command->IsString() && containsTalloHook(command->text)) return true;
  }
  return false;
}

std::string quoteForShell(std::string_view s) {
  bool space = false;
  bool special = false;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (IsPlainShellByte(b)) continue;
    if (b == ' ') {
      space = true;
    } else {
      special = true;
    }
  }
  // Any special byte means single quotes, inside which only the quote itself needs handling: it is
  // closed, escaped and reopened, so "/it's/x" becomes '/it'\''s/x'.
  if (special) {
    std::string out = "'";
    for (const char c : s) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
    return out;
  }
  // Spaces alone are wrapped in double quotes. The bytes a shell still interprets inside double
  // quotes, such as $, ` and \, are non-plain and already took the single-quote path. An empty
  // string comes back empty.
  if (space) return fmt::format("\"{}\"", s);
  return std::string(s);
}

std::string HookCommandLine(std::string_view exe, std::string_view capture, std::string_view tool,
                            std::string_view event) {
  std::string prefix;
  // A non-empty capture path becomes an environment assignment in front of the command; tool and
  // event are inserted unquoted.
  if (!capture.empty()) prefix = "TALLO_HOOK_DEBUG=" + quoteForShell(capture) + " ";
  return fmt::format("{}{} hook --tool {} --event {}", prefix, quoteForShell(exe), tool, event);
}

// Members go in the order type, command, timeout, and the timeout is stored as decimal number
// text.
JsonValue HookEntry(const std::string& command, int timeout) {
  JsonValue entry = JsonValue::Object();
  entry.AddMember("type", JsonValue::String("command"));
  entry.AddMember("command", JsonValue::String(command));
  entry.AddMember("timeout", JsonValue::Number(std::to_string(timeout)));
  return entry;
}

void setEventHooks(JsonValue& hooks, std::string_view event, std::string_view matcher,
                   std::vector<JsonValue> entries) {
  JsonValue groups = JsonValue::Array();
  // The system's group always ends up last, after the user's groups in their own order, so
  // installing twice gives the same result.
  groups.items = UserGroups(hooks, event);
  groups.items.push_back(TalloGroup(matcher, std::move(entries)));
  hooks.Set(event, std::move(groups));
}

Status installHooks(const std::string& path, const std::string& exe, const std::string& capture,
                    const HookTarget& target) {
  auto settings = loadSettings(path);
  if (!settings) return Fail(settings.error());
  const JsonValue* existing = settings->Find("hooks");
  JsonValue hooks = existing && existing->IsObject() ? *existing : JsonValue::Object();
  auto install = [&](const std::vector<std::string>& events, int timeout) {
    for (const std::string& event : events) {
      const std::string command = HookCommandLine(exe, capture, target.name, event);
      setEventHooks(hooks, event, "", {HookEntry(command, timeout)});
    }
  };
  // Required and supplementary events differ only in timeout, and a load error returns before
  // anything is written.
  install(target.events, kHookTimeout);
  install(target.supplementary_events, kSupplementaryHookTimeout);
  settings->Set("hooks", std::move(hooks));
  return saveSettings(path, *settings);
}

Status uninstallHooksForTarget(const std::string& path, const HookTarget& target) {
  auto settings = loadSettings(path);
  if (!settings) return Fail(settings.error());
  const JsonValue* existing = settings->Find("hooks");
  JsonValue hooks = existing && existing->IsObject() ? *existing : JsonValue::Object();
  auto remove = [&](const std::vector<std::string>& events) {
    for (const std::string& event : events) {
      JsonValue kept = JsonValue::Array();
      kept.items = UserGroups(hooks, event);
      // An event left with no user groups is erased rather than kept as an empty array, and an
      // empty hooks object is removed after that.
      if (kept.items.empty()) {
        hooks.Erase(event);
      } else {
        hooks.Set(event, std::move(kept));
      }
    }
  };
  remove(target.events);
  remove(target.supplementary_events);
  if (hooks.members.empty()) {
    settings->Erase("hooks");
  } else {
    settings->Set("hooks", std::move(hooks));
  }
  return saveSettings(path, *settings);
}

Status uninstallHooks(const std::string& settings_path) {
  // Removes the claude target's events only.
  auto claude = hookTargetForTool("claude");
  if (!claude) return Fail(claude.error());
  return uninstallHooksForTarget(settings_path, *claude);
}

std::string InstallSummary(const HookTarget& target, const std::string& path,
                           const std::string& exe, const std::string& capture) {
  std::string out =
      fmt::format("Installed Tallo hooks for {} into {}\n", target.display_name, path);
  out += fmt::format("Hook command: {} hook --tool {} --event <event>\n", exe, target.name);
  if (!capture.empty()) {
    out += fmt::format("Event capture ON → {} (privacy-safe: event kinds + field names only)\n",
                       capture);
  }
  // The trust note appears only for targets that require trust, and the exe is printed unquoted.
  if (target.requires_trust) out += target.trust_note + "\n";
  out += target.restart_note + "\n";
  return out;
}

}  // namespace tallo::hookconfig

/*
 * Checks that a host's hook file holds the system's hook for every required event of a target and,
 * where the target requires it, that each of those hooks is trusted. inspectHookConfig records
 * where each event's first system hook sits, and only when none is missing does it ask a
 * TrustLookup about each one. runHookCheck turns that result, or its error, into report text, a
 * JSON line and an exit status. Trust comes from a matching trusted_hash in the hook's own group
 * or, for the codex target only, from config.toml beside the file, read at most once per check.
 */
#include "hookconfig/internal/check.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "hookconfig/internal/settings_file.h"
#include "hookconfig/internal/trust.h"

namespace tallo::hookconfig {
namespace {

// Holds the index of the event's group and the index of the entry within it, plus a pointer into
// the loaded settings that is valid only while they live.
struct FoundHook {
  std::string event;
  size_t matcher_index = 0;
  size_t hook_index = 0;
  const JsonValue* matcher = nullptr;
};

// A "." directory gives the bare config.toml, and "/" gets no doubled slash; "sub/hooks.json" maps
// to "sub/config.toml".
std::string CodexConfigPath(const std::string& hooks_path) {
  const std::string dir = DirName(hooks_path);
  if (dir == ".") return "config.toml";
  return (dir == "/" ? dir : dir + "/") + "config.toml";
}

// Trust of one found hook. Codex's trust records are read at most once per check.
class TrustLookup {
 public:
  TrustLookup(const std::string& path, const HookTarget& target) : path_(path), target_(target) {}

  // A matching hash in the group wins first. Otherwise only the codex target consults config.toml,
  // keyed by the path exactly as given. A hook whose digest cannot be made is never trusted.
  Result<bool> hookTrusted(const FoundHook& found) {
    const JsonValue& entry = found.matcher->Find("hooks")->items[found.hook_index];
    const std::optional<std::string> digest = CodexHookDigest(found.event, entry);
    if (digest && matcherTrusted(*found.matcher, *digest)) return true;
    if (target_.name != "codex") return false;
    if (!records_) {
      auto loaded = loadCodexTrustedHookKeys(CodexConfigPath(path_));
      if (!loaded) return Fail(loaded.error());
      records_ = std::move(*loaded);
    }
    const auto it = records_->find(
        codexHookTrustKey(path_, found.event, found.matcher_index, found.hook_index));
    return digest && it != records_->end() && it->second == *digest;
  }

 private:
  const std::string& path_;
  const HookTarget& target_;
  std::optional<std::map<std::string, std::string>> records_;
};

}  // namespace

// Matching "hook --tool <name>" as a substring keeps a codex command from counting in a claude
// file; the index of the first matching entry is returned.
std::optional<size_t> matcherTalloHookIndex(const JsonValue& group, std::string_view name) {
  const std::string needle = "hook --tool " + std::string(name);
  const JsonValue* entries = group.FindArray("hooks");
  if (!entries) return std::nullopt;
  for (size_t i = 0; i < entries->items.size(); ++i) {
    const JsonValue* command = entries->items[i].Find("command");
    if (command && command->IsString() && command->text.find(needle) != std::string::npos) {
      return i;
    }
  }
  return std::nullopt;
}

// Any entry of the group counts, not only the system's, and an empty trusted_hash never matches.
bool matcherTrusted(const JsonValue& group, std::string_view digest) {
  const JsonValue* entries = group.FindArray("hooks");
  if (!entries) return false;
  for (const JsonValue& entry : entries->items) {
    const JsonValue* hash = entry.Find("trusted_hash");
    if (hash && hash->IsString() && !hash->text.empty() && hash->text == digest) return true;
  }
  return false;
}

Result<CheckResult> inspectHookConfig(const std::string& path, const HookTarget& target) {
  auto settings = loadSettings(path);
  if (!settings) return Fail(settings.error());
  static const JsonValue kEmpty = JsonValue::Object();
  const JsonValue* hooks = settings->Find("hooks");
  if (!hooks || !hooks->IsObject()) hooks = &kEmpty;

  CheckResult result;
  result.required = static_cast<int>(target.events.size());
  std::vector<FoundHook> found;
  for (const std::string& event : target.events) {
    bool installed = false;
    if (const JsonValue* groups = hooks->FindArray(event)) {
      for (size_t i = 0; i < groups->items.size() && !installed; ++i) {
        if (auto at = matcherTalloHookIndex(groups->items[i], target.name)) {
          found.push_back(FoundHook{event, i, *at, &groups->items[i]});
          installed = true;
        }
      }
    }
    ++(installed ? result.installed : result.missing);
  }
  // With any event missing, trust is never examined, so config.toml is not read and untrusted
  // stays 0.
  if (result.missing > 0) {
    result.status = "hooks_missing";
    return result;
  }
  TrustLookup trust(path, target);
  for (const FoundHook& hook : found) {
    auto trusted = trust.hookTrusted(hook);
    if (!trusted) return Fail(trusted.error());
    // hookTrusted runs for every target, so its errors fail the check, but untrusted only grows
    // when the target requires trust.
    if (target.requires_trust && !*trusted) ++result.untrusted;
  }
  result.status = result.untrusted == 0 ? "trusted" : "needs_trust";
  return result;
}

std::string HookCheckJson(std::string_view status, int installed, int required, int missing,
                          int untrusted) {
  JsonWriter w;
  w.BeginObject()
      .Field("status", status)
      .FieldInt("installedEvents", installed)
      .FieldInt("requiredEvents", required)
      .FieldInt("missingEvents", missing)
      .FieldInt("untrustedEvents", untrusted)
      .EndObject();
  return w.Take() + "\n";
}

// Exit 0 only for "trusted". A failed check gives exit 2 and a check_failed line in JSON mode, or
// exit 1 with fatal_message set and out empty in text mode.
CheckOutcome runHookCheck(const std::string& path, bool json, const HookTarget& target) {
  CheckOutcome outcome;
  auto result = inspectHookConfig(path, target);
  if (!result) {
    if (json) {
      outcome.out = HookCheckJson("check_failed", 0, static_cast<int>(target.events.size()), 0, 0);
      outcome.exit_status = 2;
    } else {
      outcome.fatal_message = result.error().Message();
      outcome.exit_status = 1;
    }
    return outcome;
  }
  const CheckResult& r = *result;
  outcome.exit_status = r.status == "trusted" ? 0 : 1;
  if (json) {
    outcome.out = HookCheckJson(r.status, r.installed, r.required, r.missing, r.untrusted);
    return outcome;
  }
  std::string& out = outcome.out;
  out += fmt::format("{} hook config: {}\n", target.display_name, path);
  out += fmt::format("Tallo hooks installed: {}/{} events\n", r.installed, r.required);
  if (r.status == "hooks_missing") {
    out += fmt::format("Missing: {} event(s)\n", r.missing);
    out += fmt::format("Run `tallo-agent install-hooks --tool {}` to (re)install.\n", target.name);
  } else if (r.status == "needs_trust") {
    out += fmt::format("Untrusted: {} event(s)\n", r.untrusted);
    out += target.trust_note + "\n";
  } else {
    out += "All Tallo hooks present.\n";
    if (target.requires_trust) out += "Codex trust status: Tallo hook entries are trusted.\n";
    out +=
        "If status still isn't updating, confirm hooks are enabled/trusted and that `tallo-agent "
        "serve` is running.\n";
  }
  return outcome;
}

}  // namespace tallo::hookconfig

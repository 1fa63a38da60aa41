/*
 * Reproduces a tool's hook-trust bookkeeping. codexHookTrustKey builds the key under which one
 * hook's trust is recorded. CodexHookDigest hashes a fixed JSON rendering of one hook entry.
 * ScanCodexTrustedKeys pulls key-to-hash pairs out of a config text, matching [hooks.state.KEY]
 * headers and trusted_hash lines. loadCodexTrustedHookKeys reads that file and treats a missing
 * file as no trusted keys. A fresh digest and a stored hash both carry the "sha256:" prefix, so
 * they can be compared as plain strings.
 */
#include "hookconfig/internal/trust.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "hookconfig/internal/settings_file.h"

namespace tallo::hookconfig {
namespace {

constexpr std::string_view kStatePrefix = "[hooks.state.";

// A timeout Codex reads as a whole number of seconds: digits only, within 64 bits.
bool IsWholeSeconds(const JsonValue& v) {
  // A non-number or empty text is rejected. The raw text is checked, not a parsed double, so "30"
  // passes while "30.0", "-1" and "1e3" fail.
  if (!v.IsNumber() || v.text.empty()) return false;
  uint64_t n = 0;
  const char* end = v.text.data() + v.text.size();
  const auto [ptr, ec] = std::from_chars(v.text.data(), end, n);
  // The ec check catches text with no digits and values above 2^64-1; ptr == end rejects trailing
  // characters.
  return ec == std::errc() && ptr == end;
}

}  // namespace

// PascalCase becomes snake_case: "PreToolUse" gives "pre_tool_use". A leading capital gets no
// underscore, and lowercase letters, digits and other bytes pass through unchanged.
std::string codexHookStateEvent(std::string_view event) {
  std::string out;
  for (size_t i = 0; i < event.size(); ++i) {
    const char c = event[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::string codexHookTrustKey(std::string_view hooks_path, std::string_view event,
                              size_t matcher_index, size_t hook_index) {
  // For example ("/h/hooks.json", "PreToolUse", 0, 1) gives "/h/hooks.json:pre_tool_use:0:1".
  return fmt::format("{}:{}:{}:{}", hooks_path, codexHookStateEvent(event), matcher_index,
                     hook_index);
}

std::optional<std::string> CodexHookDigest(std::string_view event, const JsonValue& entry) {
  const JsonValue* type = entry.Find("type");
  const JsonValue* command = entry.Find("command");
  const JsonValue* timeout = entry.Find("timeout");
  const JsonValue* async = entry.Find("async");
  // Only a command hook gets a digest: it needs a string command and a whole-seconds timeout. An
  // absent async is allowed and is hashed as false.
  if (!type || !type->IsString() || type->text != "command") return std::nullopt;
  if (!command || !command->IsString()) return std::nullopt;
  if (!timeout || !IsWholeSeconds(*timeout)) return std::nullopt;
  if (async && !async->IsBool()) return std::nullopt;
  // Members sorted by name at both levels, as Codex writes them before hashing.
  std::string json = "{\"event_name\":";
  AppendJsonString(json, codexHookStateEvent(event), JsonEscaping::kMinimal);
  json += ",\"hooks\":[{\"async\":";
  json += async && async->boolean ? "true" : "false";
  json += ",\"command\":";
  AppendJsonString(json, command->text, JsonEscaping::kMinimal);
  // The timeout's original text is copied verbatim; IsWholeSeconds has limited it to digits.
  json += ",\"timeout\":" + timeout->text + ",\"type\":\"command\"}]}";
  return "sha256:" + Sha256Hex(json);
}

std::map<std::string, std::string> ScanCodexTrustedKeys(std::string_view content) {
  std::map<std::string, std::string> trusted;
  std::string current;
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    std::string_view line = TrimSpace(content.substr(0, nl));
    // npos means the last line has no newline, so the rest of the text is consumed and the loop
    // ends.
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (line.starts_with(kStatePrefix) && line.ends_with("]") &&
        line.size() > kStatePrefix.size()) {
      std::string_view key =
          line.substr(kStatePrefix.size(), line.size() - kStatePrefix.size() - 1);
      while (key.starts_with('"')) key.remove_prefix(1);
      while (key.ends_with('"')) key.remove_suffix(1);
      current = std::string(key);
    } else if (line.starts_with('[') && line.ends_with(']')) {
      // Any other section header ends the current state section, so a later trusted_hash belongs
      // to no key and is ignored.
      current.clear();
    } else if (!current.empty() && line.starts_with("trusted_hash")) {
      // The value runs from the first "sha256: quote up to the next quote; a line without both is
      // skipped.
      const size_t at = line.find("\"sha256:");
      if (at == std::string_view::npos) continue;
      const std::string_view value = line.substr(at + 1);
      const size_t close = value.find('"');
      if (close == std::string_view::npos) continue;
      // A later trusted_hash under the same key overwrites the earlier one.
      trusted[current] = std::string(value.substr(0, close));
    }
  }
  return trusted;
}

Result<std::map<std::string, std::string>> loadCodexTrustedHookKeys(const std::string& path) {
  auto content = ReadFileIfExists(path);
  if (!content) return Fail(content.error());
  // The outer failure is a read error; an empty optional means the file is absent, reported as an
  // empty map.
  if (!*content) return std::map<std::string, std::string>();
  return ScanCodexTrustedKeys(**content);
}

std::string Sha256Hex(std::string_view data) {
  const auto digest = crypto::Sha256(crypto::ByteView(data));
  return Hex(std::span<const uint8_t>(digest.data(), digest.size()));
}

}  // namespace tallo::hookconfig

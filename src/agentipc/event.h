// The hook event record: what one AI-tool hook invocation tells the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallo::agentipc {

struct Event {
  std::string tool;        // "tool": the AI tool, as passed to the hook command
  std::string kind;        // "kind": the tool's hook event name, e.g. "PreToolUse"
  std::string session_id;  // "sessionId": may be empty
  int64_t ts = 0;          // "ts": Unix seconds when the hook command ran
  bool permission_wait = false;  // "permissionWait": left out of the JSON when false
  friend bool operator==(const Event&, const Event&) = default;
};

// Compact JSON with the keys in the order above, without a line feed.
std::string EncodeEvent(const Event& ev);
// Lenient decoding of one line: unknown keys ignored, missing keys empty; nullopt for invalid
// JSON, a value that is not an object, or a key of the wrong type.
std::optional<Event> DecodeEvent(std::string_view line);

}  // namespace tallo::agentipc

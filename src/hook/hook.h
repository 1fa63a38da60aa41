// What the hook command does with one AI-tool hook invocation: reads the host's record from
// standard input, turns it into one canonical::Event and delivers it to the service. The command
// itself (cli's cmdHook) silences the process and always ends with status 0.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tallo::hook {

// Reads the record from standard input, writes the debug record when TALLO_HOOK_DEBUG names a
// file, and delivers the event of `tool` (kind `event`, or the record's hook_event_name when
// empty) within the socket client's bound. Every failure is silent.
void Run(std::string_view tool, std::string_view event);

// The parts of a hook host's standard-input record that the command uses.
struct HookStdin {
  std::string hook_event_name;  // "hook_event_name"
  std::string session_id;       // "session_id"
  std::string message;          // "message"
  // Names of the record's top-level keys, plus "tool_response.<key>" for each key of a
  // "tool_response" object; sorted by bytes. Never any value.
  std::vector<std::string> fields;
};

// Largest part of standard input that is read; anything beyond stays unread.
inline constexpr size_t kMaxHookStdin = 64 * 1024;

// Reads at most kMaxHookStdin bytes from `fd` and decodes them. A read error, empty input or
// input that is not a JSON object gives empty values and no fields; a key whose value is not
// text leaves only that value empty.
HookStdin readHookStdin(int fd);

// The standard-input session id, or else $CLAUDE_CODE_SESSION_ID (possibly empty).
std::string resolveSessionID(std::string_view stdin_session_id);

// True for a "Notification" whose message, lower-cased, mentions a permission or a wait for
// the user's input.
bool classifyPermissionWait(std::string_view kind, std::string_view message);

// One debug line without its line feed: "<RFC 3339 local time> kind=<kind> fields=[a b]", then
// " message=<%q of message>" when the message is not empty. The kind and every field name have
// their non-printable characters escaped (EscapeNonPrintable: \n, \r, \x1b, \u2028...), as in
// the service log, so the line is always one line.
std::string FormatDebugRecord(std::chrono::system_clock::time_point now, std::string_view kind,
                              std::string_view message, const std::vector<std::string>& fields);

// Appends FormatDebugRecord(now, ...) + "\n" to `path` in one write, creating the file with
// mode 0600. Any failure leaves no trace.
void captureEvent(const std::string& path, std::string_view kind, std::string_view message,
                  const std::vector<std::string>& fields,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tallo::hook

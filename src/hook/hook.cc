#include "hook/hook.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "agentipc/agentipc.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "canonical/canonical.h"

namespace tallo::hook {

HookStdin readHookStdin(int fd) {
  // Read in pieces rather than into a zeroed 64 KiB buffer: a hook record is usually a few
  // hundred bytes, and every page the buffer touches is a page fault at start.
  std::string data;
  char piece[4096];
  while (data.size() < kMaxHookStdin) {
    const size_t want = std::min(sizeof piece, kMaxHookStdin - data.size());
    const ssize_t n = ::read(fd, piece, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    data.append(piece, static_cast<size_t>(n));
  }
  if (data.empty()) return {};

  const auto json = ParseJson(data);
  if (!json || !json->is_object()) return {};
  HookStdin out;
  for (const auto& [key, dest] :
       {std::pair{"hook_event_name", &out.hook_event_name},
        std::pair{"session_id", &out.session_id}, std::pair{"message", &out.message}}) {
    if (!ReadString(*json, key, *dest)) dest->clear();
  }
  for (const auto& [key, value] : json->items()) {
    out.fields.push_back(key);
    if (key == "tool_response" && value.is_object()) {
      for (const auto& [inner, ignored] : value.items())
        out.fields.push_back("tool_response." + inner);
    }
  }
  std::sort(out.fields.begin(), out.fields.end());
  return out;
}

std::string resolveSessionID(std::string_view stdin_session_id) {
  if (!stdin_session_id.empty()) return std::string(stdin_session_id);
  const char* env = std::getenv("CLAUDE_CODE_SESSION_ID");
  return env != nullptr ? env : "";
}

bool classifyPermissionWait(std::string_view kind, std::string_view message) {
  if (kind != "Notification") return false;
  const std::string lower = ToLowerUnicode(message);
  for (std::string_view phrase : {"permission", "waiting for your input", "needs your"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string FormatDebugRecord(std::chrono::system_clock::time_point now, std::string_view kind,
                              std::string_view message, const std::vector<std::string>& fields) {
  // The kind and the field names come from the host's input: escaped as the service log escapes
  // event text, so none of them can end the record or write one of its own.
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const std::string& field : fields) names.push_back(EscapeNonPrintable(field));
  std::string line = fmt::format("{} kind={} fields={}", Rfc3339Local(now),
                                 EscapeNonPrintable(kind), JoinList(names));
  if (!message.empty()) {
    line += " message=";
    line += Quote(message);
  }
  return line;
}

void captureEvent(const std::string& path, std::string_view kind, std::string_view message,
                  const std::vector<std::string>& fields,
                  std::chrono::system_clock::time_point now) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = FormatDebugRecord(now, kind, message, fields) + "\n";
  // One write, so records of hooks running side by side never interleave.
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

void Run(std::string_view tool, std::string_view event) {
  const HookStdin in = readHookStdin(STDIN_FILENO);
  const std::string kind(event.empty() ? std::string_view(in.hook_event_name) : event);
  if (kind.empty()) return;

  if (const char* debug = std::getenv("TALLO_HOOK_DEBUG"); debug != nullptr && *debug != '\0') {
    captureEvent(debug, kind, in.message, in.fields);
  }

  canonical::Event ev;
  ev.tool = std::string(tool);
  ev.kind = kind;
  ev.session_id = resolveSessionID(in.session_id);
  ev.ts = static_cast<int64_t>(std::time(nullptr));
  ev.permission_wait = classifyPermissionWait(kind, in.message);
  (void)agentipc::Deliver(ev);
}

}  // namespace tallo::hook

// The hook command: runs on every AI-tool hook event, so it starts lean, prints nothing and
// always ends with status 0.
#include "agent/cmd_hook.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "agent/commands.h"
#include "agentipc/client.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace tallo::agent {

namespace {

// Ends the process with status 0 through _exit, which skips atexit handlers, static destructors
// and stdio flushing; it serves as the terminate handler and as cmdHook's final step.
[[noreturn]] void quietExit() { ::_exit(0); }

// Every signal in silenceAndGuard's list lands here; _exit is async-signal-safe, so the handler
// can end the process even after memory corruption.
extern "C" void onFatalSignal(int) { ::_exit(0); }

// From here on nothing reaches the AI tool's terminal, and every way of ending is status 0.
void silenceAndGuard() {
  // Standard output and error are pointed at /dev/null; if that cannot be opened they are closed
  // instead, so writes fail rather than reach the terminal.
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    // When 1 or 2 were already closed, open returns that number and it now serves as stdout or
    // stderr, so closing it would undo the redirection.
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  } else {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
  }

  // A stack of its own, so that even a stack overflow ends quietly.
  static char alt_stack[64 * 1024];
  // SA_ONSTACK below makes the handler run on this 64 KiB buffer, which is still usable when the
  // normal stack is exhausted.
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // The list includes the stop signals SIGINT, SIGTERM and SIGHUP as well as the crash signals, so
  // being killed also reports success; SIGPIPE is ignored, so a write to a closed peer returns an
  // error instead.
  for (int sig :
       {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP, SIGHUP, SIGINT, SIGQUIT, SIGTERM,
        SIGALRM, SIGXCPU, SIGXFSZ, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF}) {
    ::sigaction(sig, &sa, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // An exception escaping a noexcept path or a destructor ends here instead of in abort().
  std::set_terminate(quietExit);
}

void runHook(Args args) {
  FlagSet flags("hook", nullptr);
  const std::string* tool = flags.String("tool", "claude", "source tool identifier");
  const std::string* event = flags.String(
      "event", "", "Claude Code hook event name (falls back to stdin hook_event_name)");
  // A flag error just returns; cmdHook still exits 0.
  if (flags.Parse(args) != FlagSet::Outcome::kOk) return;

  // Standard input is read even when --event is given, because the session id and message come
  // only from it.
  const HookStdin in = readHookStdin(STDIN_FILENO);
  const std::string& kind = event->empty() ? in.hook_event_name : *event;
  if (kind.empty()) return;

  if (const char* debug = std::getenv("TALLO_HOOK_DEBUG"); debug != nullptr && *debug != '\0') {
    captureEvent(debug, kind, in.message, in.fields);
  }

  agentipc::Event ev;
  ev.tool = *tool;
  ev.kind = kind;
  ev.session_id = resolveSessionID(in.session_id);
  ev.ts = static_cast<int64_t>(std::time(nullptr));
  ev.permission_wait = classifyPermissionWait(kind, in.message);
  (void)agentipc::Deliver(ev);
}

}  // namespace

// At most kMaxHookStdin bytes are read, and anything longer is cut off. A read error other than
// EINTR, empty input, or input that is not a JSON object all yield an empty HookStdin.
HookStdin readHookStdin(int fd) {
  std::string data;
  data.resize(kMaxHookStdin);
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (data.empty()) return {};

  const auto json = ParseJson(data);
  if (!json || !json->is_object()) return {};
  HookStdin out;
  for (const auto& [key, dest] :
       {std::pair{"hook_event_name", &out.hook_event_name},
        std::pair{"session_id", &out.session_id}, std::pair{"message", &out.message}}) {
    // When ReadString reports failure, the field is left empty.
    if (!ReadString(*json, key, *dest)) dest->clear();
  }
  // Every top-level key, plus one level of keys inside an object-valued tool_response, sorted:
  // {"b":1,"tool_response":{"x":0},"a":2} gives a, b, tool_response, tool_response.x.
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

// Only Notification events count. The message is lowercased first, so "Claude Needs Your
// permission" matches.
bool classifyPermissionWait(std::string_view kind, std::string_view message) {
  if (kind != "Notification") return false;
  const std::string lower = ToLowerUnicode(message);
  for (std::string_view phrase : {"permission", "waiting for your input", "needs your"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string formatDebugRecord(std::chrono::system_clock::time_point now, std::string_view kind,
                              std::string_view message, const std::vector<std::string>& fields) {
  std::string line =
      fmt::format("{} kind={} fields={}", Rfc3339Local(now), kind, JoinList(fields));
  // The message part is left out entirely when there is no message.
  if (!message.empty()) {
    line += " message=";
    line += Quote(message);
  }
  return line;
}

void captureEvent(const std::string& path, std::string_view kind, std::string_view message,
                  const std::vector<std::string>& fields,
                  std::chrono::system_clock::time_point now) {
  // A path that cannot be opened skips the record silently; a new file is created readable by its
  // owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = formatDebugRecord(now, kind, message, fields) + "\n";
  // One write, so records of hooks running side by side never interleave.
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

void cmdHook(Args args) {
  // Silencing comes first, so even flag errors from runHook never reach the terminal.
  silenceAndGuard();
  try {
    runHook(args);
  } catch (...) {
  }
  quietExit();
}

}  // namespace tallo::agent

// Pieces the two service managers share, and their renderers, for the managers and their tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace tallo::platform::service_internal {

// One run of launchctl or systemctl.
struct ToolRun {
  Status status;          // success, or "exit status N", "timed out after N ms", a start failure
  std::string output;     // standard output and error combined, when captured
  bool retryable = true;  // false when the tool could not be started or ran past its deadline
};

// Runs `tool` with `args` under `deadline`. With `capture` its standard output and error are
// collected together; otherwise both go to /dev/null.
ToolRun RunServiceTool(Tool tool, const std::vector<std::string>& args, bool capture,
                       std::chrono::milliseconds deadline);

// Runs `attempt` until it succeeds, fails in a way not worth retrying, or options.attempts
// attempts have failed, pausing options.pause between attempts (never after the last).
// Returns the last run.
ToolRun RetryToolRun(const std::function<ToolRun()>& attempt, const ServiceManagerOptions& options);

// "<what>: <failure>: <output without surrounding white space>", keeping the failure.
Error ToolError(std::string_view what, const ToolRun& run);

// What Unload reports for a failed run: the output, or the failure when there was none.
std::string FailureText(const ToolRun& run);

// A property-list document for `config`, every value as XML character data.
Result<std::string> RenderPlist(const DaemonConfig& config);
// `value` as XML character data: "&", "<" and ">" as the predefined entities. Fails for a
// character XML cannot carry (a control character other than tab and line feed, invalid UTF-8).
Result<std::string> XmlText(std::string_view value);

// A systemd user unit for `config`.
Result<std::string> RenderSystemdUnit(const DaemonConfig& config);
// One word of an ExecStart= line that systemd reads back as exactly `arg`: "%" doubled, "$"
// doubled (except in the program path, which systemd does not expand), and the word in double
// quotes with backslash escapes when it is empty or holds white space, quotes, backslashes,
// ";", control characters or invalid UTF-8. The program path fails when it holds a quote, a
// backslash or a control character: systemd refuses to start such a program.
Result<std::string> SystemdWord(std::string_view arg, bool program);

}  // namespace tallo::platform::service_internal

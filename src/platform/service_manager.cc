/*
 * Holds the parts both service managers share: the agent's log path, the factory that picks a
 * manager by Current() at run time, and the helpers that run launchctl or systemctl.
 * RunServiceTool runs one tool call under a deadline and fills a ToolRun with its status, its
 * output and whether a retry makes sense. RetryToolRun repeats such calls under
 * ServiceManagerOptions. ToolError and FailureText turn a failed ToolRun into an error or into
 * text.
 */
#include "platform/internal/service_manager.h"

#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tallo::platform {

Result<std::string> daemonLogPath() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return *home + "/.tallo/logs/agent.log";
}

std::unique_ptr<ServiceManager> NewServiceManager(ServiceManagerOptions options) {
  return Current() == Os::kMac ? NewLaunchdManager(std::move(options))
                               : NewSystemdManager(std::move(options));
}

namespace service_internal {

ToolRun RunServiceTool(Tool tool, const std::vector<std::string>& args, bool capture,
                       std::chrono::milliseconds deadline) {
  ToolRun run;
  auto path = ResolveTool(tool);
  // A tool that cannot be resolved or started, or that times out, is marked not retryable, so
  // RetryToolRun gives up at once. Only a finished run with a failing exit keeps ToolRun's default
  // retryable value.
  if (!path) {
    run.status = Fail(path.error());
    run.retryable = false;
    return run;
  }
  RunOptions options;
  options.argv.push_back(std::move(*path));
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // When capturing, standard error is merged into the same output, so ToolError and FailureText
  // can quote whatever the tool printed on either stream.
  options.capture_out = capture;
  options.capture_err = capture;
  options.merge_err = capture;
  options.timeout = deadline;
  auto result = Run(options);
  if (!result) {
    run.status = Fail(result.error());
    run.retryable = false;
    return run;
  }
  run.output = std::move(result->out);
  if (result->timed_out) {
    run.status = Fail(fmt::format("timed out after {} ms", deadline.count()));
    run.retryable = false;
  } else if (!result->Ok()) {
    run.status = Fail(ExitError(*result));
  }
  return run;
}

// Calls attempt up to options.attempts times, and at least once because the check follows the
// call. It pauses between tries but not after the last one. For example, attempts=10 and
// pause=300ms give at most nine pauses, 2.7 s in all, plus the tool time.
ToolRun RetryToolRun(const std::function<ToolRun()>& attempt,
                     const ServiceManagerOptions& options) {
  ToolRun run;
  for (int n = 1;; ++n) {
    run = attempt();
    if (run.status || !run.retryable || n >= options.attempts) return run;
    if (options.sleep) {
      options.sleep(options.pause);
    } else {
      std::this_thread::sleep_for(options.pause);
    }
  }
}

// run.status must hold an error. The result reads "<what>: <failure>: <trimmed output>", e.g.
// "launchctl bootstrap: timed out after 10000 ms: ".
Error ToolError(std::string_view what, const ToolRun& run) {
  return Error::Wrap(
      fmt::format("{}: {}: {}", what, run.status.error().Message(), TrimSpace(run.output)),
      run.status.error());
}

// Prefers the tool's trimmed output. The error message is used only when that output is empty and
// the run failed. A successful run returns its trimmed output, which may be empty.
std::string FailureText(const ToolRun& run) {
  const std::string_view text = TrimSpace(run.output);
  if (!text.empty() || run.status) return std::string(text);
  return run.status.error().Message();
}

}  // namespace service_internal
}  // namespace tallo::platform

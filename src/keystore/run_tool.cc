/*
 * Runs a resolved tool under one process-wide timeout, which SetToolTimeout stores atomically and
 * ToolTimeout reads; ToolFailed builds the keystore's error for a failed command.
 */
#include <atomic>

#include <fmt/format.h>

#include "base/text.h"
#include "keystore/internal/backend.h"

namespace tallo::keystore {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDefaultToolTimeout = 30s;
// Zero means unset, and any value of zero or below makes ToolTimeout return the 30 s default.
std::atomic<int64_t> tool_timeout_ms{0};

}  // namespace

std::chrono::milliseconds ToolTimeout() {
  const int64_t ms = tool_timeout_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kDefaultToolTimeout;
}

void SetToolTimeout(std::chrono::milliseconds timeout) { tool_timeout_ms.store(timeout.count()); }

Result<RunResult> RunTool(platform::Tool tool, RunOptions opts) {
  auto path = platform::ResolveTool(tool);
  if (!path) return Fail(path.error());
  opts.argv.insert(opts.argv.begin(), std::move(*path));
  // Replaces any timeout the caller set in opts.
  opts.timeout = ToolTimeout();
  return Run(opts);
}

Error ToolFailed(std::string_view command, std::string_view err, Error cause) {
  return Error::Wrap(fmt::format("keystore: {}: {}: {}", command, cause.Message(), TrimSpace(err)),
                     cause);
}

}  // namespace tallo::keystore

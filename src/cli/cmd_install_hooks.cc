// `tallo-agent install-hooks`: puts the hook command into Claude Code's or Codex's hook
// configuration, or with --check reports whether it is there (and trusted) without writing.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/flags.h"
#include "cli/commands.h"
#include "hookconfig/hookconfig.h"
#include "platform/platform.h"

namespace tallo::cli {

// The tool is resolved to a target before anything else, so an unknown --tool is fatal even with
// --check. --settings replaces only the path and keeps the tool's target.
void cmdInstallHooks(Args args) {
  FlagSet flags("install-hooks");
  const std::string* tool =
      flags.String("tool", "claude", "tool to install hooks for: claude or codex");
  const bool* check = flags.Bool(
      "check", false,
      "report whether Tallo hooks are installed, without modifying anything (§3.5 onboarding)");
  const bool* json =
      flags.Bool("json", false, "write a content-free JSON hook health report (requires --check)");
  const std::string* settings =
      flags.String("settings", "",
                   "hook config path to write (default: Claude ~/.claude/settings.json or Codex "
                   "$CODEX_HOME/hooks.json)");
  const std::string* debug_log = flags.String(
      "debug-log", "",
      "capture events to this path (sets TALLO_HOOK_DEBUG in the hook command) — for validating "
      "the §3.4 mapping; empty = off");
  flags.ParseOrExit(args);

  auto target = hookconfig::hookTargetForTool(*tool);
  if (!target) fatal("{}", target.error().Message());
  const std::string path = settings->empty() ? target->path : *settings;

  if (*check) {
    const hookconfig::CheckOutcome outcome = hookconfig::runHookCheck(path, *json, *target);
    // The report is written and flushed before any fatal message, so partial output survives. The
    // process then exits with the outcome's own status.
    std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
    std::fflush(stdout);
    if (outcome.fatal_message) fatal("{}", *outcome.fatal_message);
    std::exit(outcome.exit_status);
  }

  // The invoked path is written into the hook command, whereas install-daemon resolves
  // ExecutablePath through realpath.
  auto exe = platform::InvokedPath();
  if (!exe) fatal("resolve own path: {}", exe.error().Message());
  if (auto st = hookconfig::installHooks(path, *exe, *debug_log, *target); !st) {
    fatal("install hooks: {}", st.error().Message());
  }
  const std::string summary = hookconfig::InstallSummary(*target, path, *exe, *debug_log);
  // The summary is not flushed here; it is flushed when the return from main exits normally.
  std::fwrite(summary.data(), 1, summary.size(), stdout);
}

}  // namespace tallo::cli

// The app's service layer: finds the agent, runs its sub-commands and turns their output into
// the values the window shows. It keeps no state between calls beyond its configuration, and
// every operation may be called from any thread, also from several at once. Every operation
// that runs a child process blocks until that child has ended.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <memory>
#include <optional>

#include "app/agent_error.h"
#include "app/process_runner.h"
#include "app/service_config.h"

namespace tallo::app {

// Hook status of one AI tool, as the window shows it.
enum class ToolHookStatus {
  NotDetected,       // the tool is not on this computer (set by the caller)
  Healthy,           // every hook present and, for Codex, trusted
  NeedsTrust,        // every hook present, some not yet trusted in Codex
  HooksMissing,      // some required hook events lack our hook
  AgentUnavailable,  // no agent could be run, or it is too old to know the check
  CheckFailed,       // the check ran but gave no usable answer
};

// Codex's hook state right after an install; the same six states.
using CodexHook = ToolHookStatus;

struct InstallReport {
  CodexHook codexHook = CodexHook::NotDetected;
};

class AgentService {
  Q_DECLARE_TR_FUNCTIONS(tallo::app::AgentService)

 public:
  AgentService(ServiceConfig config, std::shared_ptr<const ProcessRunner> runner);

  const ServiceConfig& config() const { return m_config; }

  // ~/.tallo/bin/tallo-agent, whether or not it exists.
  QString installedAgentURL() const;
  // The shipped agent when it exists, else the installed one when executable, else none.
  std::optional<QString> agentURL() const;
  // The installed agent when executable, else the shipped one when it exists, else none.
  std::optional<QString> agentURLForInstalledStatus() const;

  // Runs one child process; the error is a start failure described for the window.
  AgentResult<RunResult> run(const QString& executable, const QStringList& arguments) const;

  bool isClaudeAvailable() const;
  bool isCodexAvailable() const;
  // CODEX_HOME/hooks.json when CODEX_HOME is non-empty, else ~/.codex/hooks.json.
  QString codexHooksURL() const;
  // Runs `install-hooks --tool <tool> --check --json` and reads its status word. Never
  // NotDetected; failures become AgentUnavailable or CheckFailed.
  ToolHookStatus hookStatus(const QString& tool) const;
  // NotDetected when Codex is absent, else hookStatus("codex").
  CodexHook codexHookStatus() const;
  // True when a process of this user whose command line holds "tallo-agent serve" runs
  // (pgrep -u <uid> -f).
  bool isDaemonRunning() const;

  // The file whose presence means "installed": the LaunchAgent property list on macOS, the
  // systemd user unit on Linux.
  QString daemonPlistURL() const;

  // Copies the shipped agent to ~/.tallo/bin, installs the hooks, makes sure a pairing secret
  // exists and installs the login service. Stops at the first failure; earlier steps stay.
  AgentResult<InstallReport> install() const;
  // Re-runs install-daemon with the installed agent, which replaces and restarts the service.
  AgentResult<void> restartDaemon() const;
  // Re-installs the Codex hooks with the installed agent and reports their state.
  AgentResult<CodexHook> reconnectCodexHooks() const;
  // Runs the agent's uninstall (hooks, login service, pairing secret).
  AgentResult<void> uninstall() const;
  // Runs `pair --emit` and returns the payload line without surrounding white space.
  AgentResult<QString> qrPayload() const;

 private:
  // Runs `executable arguments`; a non-zero status becomes AgentError::command(label, stderr).
  AgentResult<RunResult> runStep(const QString& executable, const QStringList& arguments,
                                 const QString& label) const;
  // The install steps that install() shares with the repairs: `install-hooks --tool codex` and
  // `install-daemon` with the configured arguments, run with `agent`.
  AgentResult<void> installCodexHooks(const QString& agent) const;
  AgentResult<void> installDaemon(const QString& agent) const;
  QStringList installDaemonArguments() const;
  QString homePath(const QString& relative) const;
  bool anyExecutable(const QStringList& paths) const;
  // Copies the shipped agent over the installed one through a temporary file and a rename.
  AgentResult<void> copyShippedAgent(const QString& destination) const;

  ServiceConfig m_config;
  std::shared_ptr<const ProcessRunner> m_runner;
};

}  // namespace tallo::app

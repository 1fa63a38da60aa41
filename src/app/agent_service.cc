/*
 * Finds the agent executable, runs its sub-commands through the shared ProcessRunner and turns the
 * results into AgentResult values and hook states. Every path comes from ServiceConfig: the
 * shipped copy at agentResourcePath and the installed copy under the home directory, which
 * agentURL and agentURLForInstalledStatus try in opposite orders. run turns only a failure to
 * start into a System error, and runStep also turns a non-zero exit into a Command error that
 * carries the label and the standard error. install chains copyShippedAgent, install-hooks, the
 * Codex hooks when Codex is found, pair --emit and install-daemon, and returns at the first error.
 * The one shared state beyond the configuration is childStartLock, which copyShippedAgent holds
 * while its temporary file is open for writing.
 */
#include "app/agent_service.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace tallo::app {
namespace {

// The upper bound that isDaemonRunning passes to the runner for its pgrep call.
constexpr std::chrono::milliseconds kPgrepLimit{5000};

// A directory fails this test, and so does a file without execute permission; QFileInfo follows
// symbolic links, so a link to an executable passes.
bool isExecutableFile(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && info.isExecutable();
}

// `what` is one of the file steps below ("创建目录", "读取", ...), already translated.
QString fileError(const QString& what, const QString& path, const QString& reason) {
  //: %1 is a file step ("Creating the folder", "Reading", ...), %2 the path, %3 the reason the
  //: system gave.
  return QCoreApplication::translate("tallo::app::AgentService", "%1 %2 失败：%3")
      .arg(what, QDir::toNativeSeparators(path), reason);
}

}  // namespace

AgentService::AgentService(ServiceConfig config, std::shared_ptr<const ProcessRunner> runner)
    : m_config(std::move(config)), m_runner(std::move(runner)) {}

// Joins `relative` onto the configured homeDir; nothing checks that the result exists.
QString AgentService::homePath(const QString& relative) const {
  return QDir(m_config.homeDir).filePath(relative);
}

QString AgentService::installedAgentURL() const {
  return homePath(QStringLiteral(".tallo/bin/tallo-agent"));
}

// The shipped copy wins as soon as it exists, while the installed copy must also be an executable
// regular file. uninstall and qrPayload use this, so they can work before anything is installed.
std::optional<QString> AgentService::agentURL() const {
  if (!m_config.agentResourcePath.isEmpty() && QFileInfo::exists(m_config.agentResourcePath)) {
    return m_config.agentResourcePath;
  }
  if (isExecutableFile(installedAgentURL())) return installedAgentURL();
  return std::nullopt;
}

// This reverses agentURL's order, so status checks ask the installed copy whenever there is one.
std::optional<QString> AgentService::agentURLForInstalledStatus() const {
  if (isExecutableFile(installedAgentURL())) return installedAgentURL();
  if (!m_config.agentResourcePath.isEmpty() && QFileInfo::exists(m_config.agentResourcePath)) {
    return m_config.agentResourcePath;
  }
  return std::nullopt;
}

// Only a failure to start is an error here. Any exit status, non-zero included, comes back inside
// RunResult for the caller to judge, and the runner's error text becomes the reason in the
// message.
AgentResult<RunResult> AgentService::run(const QString& executable,
                                         const QStringList& arguments) const {
  auto result = m_runner->run(executable, arguments);
  if (!result) {
    //: %1 is the program's path, %2 the reason the system gave.
    const QString text =
        tr("无法启动 %1：%2").arg(QDir::toNativeSeparators(executable), result.error());
    return std::unexpected(AgentError::system(text));
  }
  return std::move(*result);
}

// Start errors pass through unchanged. A run that exits with, say, status 2 becomes a Command
// error whose detail is the captured stderr, which AgentError::friendly later puts into words.
AgentResult<RunResult> AgentService::runStep(const QString& executable,
                                             const QStringList& arguments,
                                             const QString& label) const {
  auto result = run(executable, arguments);
  if (!result) return result;
  if (result->status != 0) return std::unexpected(AgentError::command(label, result->stdErr));
  return result;
}

// Empty entries, such as unset configuration values, are skipped, and the first executable regular
// file ends the scan.
bool AgentService::anyExecutable(const QStringList& paths) const {
  for (const QString& path : paths) {
    if (!path.isEmpty() && isExecutableFile(path)) return true;
  }
  return false;
}

// Claude counts as present when a claude executable is found in one of the usual home locations, a
// configured system bin directory or npm's prefix. Failing that, Claude's own state
// (~/.claude.json or ~/.claude/projects) is enough, even with no executable found.
bool AgentService::isClaudeAvailable() const {
  QStringList candidates = {
      homePath(QStringLiteral(".claude/local/claude")),
      homePath(QStringLiteral(".local/bin/claude")),
      homePath(QStringLiteral(".npm-global/bin/claude")),
      homePath(QStringLiteral(".bun/bin/claude")),
  };
  // Each system bin directory adds dir/claude, and a non-empty npmPrefix adds prefix/bin/claude.
  for (const QString& dir : m_config.systemBinDirs) {
    candidates << QDir(dir).filePath(QStringLiteral("claude"));
  }
  if (!m_config.npmPrefix.isEmpty()) {
    candidates << QDir(m_config.npmPrefix).filePath(QStringLiteral("bin/claude"));
  }
  if (anyExecutable(candidates)) return true;
  if (QFileInfo::exists(homePath(QStringLiteral(".claude.json")))) return true;
  return QFileInfo::exists(homePath(QStringLiteral(".claude/projects")));
}

// On platforms other than Linux, the only executable probed is the configured codexAppProgram.
bool AgentService::isCodexAvailable() const {
  QStringList candidates;
  if (!m_config.codexAppProgram.isEmpty()) candidates << m_config.codexAppProgram;
  if (m_config.platform == Platform::Linux) {
    candidates << homePath(QStringLiteral(".local/bin/codex"))
               << homePath(QStringLiteral(".npm-global/bin/codex"));
    for (const QString& dir : m_config.systemBinDirs) {
      candidates << QDir(dir).filePath(QStringLiteral("codex"));
    }
    if (!m_config.npmPrefix.isEmpty()) {
      candidates << QDir(m_config.npmPrefix).filePath(QStringLiteral("bin/codex"));
    }
  }
  if (anyExecutable(candidates)) return true;
  // Any CODEX_HOME value counts as Codex being present, even an empty one.
  if (m_config.codexHome.has_value()) return true;
  // CODEX_HOME is unset at this point, so this asks whether ~/.codex exists; hooks.json itself
  // need not exist.
  return QFileInfo(codexHooksURL()).absoluteDir().exists();
}

QString AgentService::codexHooksURL() const {
  // An empty CODEX_HOME falls back to ~/.codex, and a relative one is resolved against the
  // process's working directory.
  if (m_config.codexHome.has_value() && !m_config.codexHome->isEmpty()) {
    return QDir(*m_config.codexHome).absoluteFilePath(QStringLiteral("hooks.json"));
  }
  return homePath(QStringLiteral(".codex/hooks.json"));
}

ToolHookStatus AgentService::hookStatus(const QString& tool) const {
  // The installed copy is asked first, so the answer reflects what is in place.
  const std::optional<QString> agent = agentURLForInstalledStatus();
  if (!agent) return ToolHookStatus::AgentUnavailable;
  const auto result = run(*agent, {QStringLiteral("install-hooks"), QStringLiteral("--tool"), tool,
                                   QStringLiteral("--check"), QStringLiteral("--json")});
  if (!result) return ToolHookStatus::AgentUnavailable;
  // The exit status is ignored: the check exits 1 for every state but "trusted", 2 on failure.
  const QJsonDocument doc = QJsonDocument::fromJson(result->stdOut.toUtf8());
  const QJsonValue status =
      doc.isObject() ? doc.object().value(QLatin1String("status")) : QJsonValue();
  // A status word is missing here. An agent whose argument parser reports an unknown flag is too
  // old for --check, so it counts as unavailable; anything else counts as a failed check.
  if (!status.isString()) {
    if (result->stdErr.contains(QLatin1String("flag provided but not defined"))) {
      return ToolHookStatus::AgentUnavailable;
    }
    return ToolHookStatus::CheckFailed;
  }
  const QString word = status.toString();
  // For example, {"status":"needs_trust"} gives NeedsTrust, while an unknown word such as "foo"
  // gives CheckFailed.
  if (word == QLatin1String("trusted")) return ToolHookStatus::Healthy;
  if (word == QLatin1String("needs_trust")) return ToolHookStatus::NeedsTrust;
  if (word == QLatin1String("hooks_missing")) return ToolHookStatus::HooksMissing;
  return ToolHookStatus::CheckFailed;
}

// The agent is not run when Codex is absent, which lets the window show NotDetected.
CodexHook AgentService::codexHookStatus() const {
  if (!isCodexAvailable()) return CodexHook::NotDetected;
  return hookStatus(QStringLiteral("codex"));
}

bool AgentService::isDaemonRunning() const {
  // Only this user's processes count: on a shared computer another user's service says nothing
  // about ours. Bounded, because the window asks this on its own thread.
  const auto result = m_runner->run(m_config.pgrepProgram,
                                    {QStringLiteral("-u"), QString::number(::getuid()),
                                     QStringLiteral("-f"), QStringLiteral("tallo-agent serve")},
                                    kPgrepLimit);
  // A runner error reads as "not running", and so does pgrep's status 1, which means no process
  // matched.
  return result && result->status == 0;
}

// On Linux the path is XDG_CONFIG_HOME when set, else ~/.config, for example
// ~/.config/systemd/user/tallo-agent.service.
QString AgentService::daemonPlistURL() const {
  if (m_config.platform == Platform::Mac) {
    return homePath(QStringLiteral("Library/LaunchAgents/com.vask.tallo.agent.plist"));
  }
  const QString configHome = m_config.xdgConfigHome.isEmpty() ? homePath(QStringLiteral(".config"))
                                                              : m_config.xdgConfigHome;
  return QDir(configHome).filePath(QStringLiteral("systemd/user/tallo-agent.service"));
}

// The command's output is dropped; only success or the Command error is passed on.
AgentResult<void> AgentService::installCodexHooks(const QString& agent) const {
  auto r = runStep(
      agent, {QStringLiteral("install-hooks"), QStringLiteral("--tool"), QStringLiteral("codex")},
      QStringLiteral("install-hooks --tool codex"));
  if (!r) return std::unexpected(r.error());
  return {};
}

AgentResult<void> AgentService::installDaemon(const QString& agent) const {
  auto r = runStep(agent, installDaemonArguments(), QStringLiteral("install-daemon"));
  if (!r) return std::unexpected(r.error());
  return {};
}

// For example, relayUrl R gives [install-daemon, --relay, R]; an empty relayUrl gives
// install-daemon alone.
QStringList AgentService::installDaemonArguments() const {
  QStringList arguments{QStringLiteral("install-daemon")};
  if (!m_config.relayUrl.isEmpty()) arguments << QStringLiteral("--relay") << m_config.relayUrl;
  return arguments;
}

AgentResult<void> AgentService::copyShippedAgent(const QString& destination) const {
  const QString source = m_config.agentResourcePath;
  const QFileInfo destinationInfo(destination);
  // The app may itself be run from the installed copy's directory; copying a file over itself
  // would destroy it.
  if (destinationInfo.exists() &&
      QFileInfo(source).canonicalFilePath() == destinationInfo.canonicalFilePath()) {
    return {};
  }
  // absolutePath is the destination's parent directory in absolute form.
  const QString dirPath = destinationInfo.absolutePath();
  std::error_code ec;
  // create_directories reports no error when the directories already exist, and failures land in
  // ec instead of raising an exception.
  std::filesystem::create_directories(QFile::encodeName(dirPath).toStdString(), ec);
  if (ec) {
    //: The file steps (创建目录, 读取, 写入, 删除, 安装) start the sentence "<step> <path> failed:
    //: <reason>".
    return std::unexpected(AgentError::system(
        fileError(tr("创建目录"), dirPath, QString::fromLocal8Bit(ec.message()))));
  }
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) {
    return std::unexpected(AgentError::system(fileError(tr("读取"), source, in.errorString())));
  }
  // No child may start while the copy is open for writing (see childStartLock). Held to the end:
  // QTemporaryFile keeps its descriptor open after close(), until the object is destroyed.
  const std::unique_lock writing(childStartLock());
  // A new file renamed into place, so a running service or hook never sees a half-written one.
  QTemporaryFile out(QDir(dirPath).filePath(QStringLiteral(".tallo-agent.XXXXXX")));
  // The temporary file is created in the destination's own directory, so the later rename stays
  // within one filesystem. QTemporaryFile fills XXXXXX with a unique suffix.
  if (!out.open()) {
    return std::unexpected(AgentError::system(fileError(tr("写入"), dirPath, out.errorString())));
  }
  while (!in.atEnd()) {
    // The copy moves in chunks of 1 << 16 = 65536 bytes.
    const QByteArray chunk = in.read(1 << 16);
    // An empty chunk on its own can be a normal end of file; only an empty read together with a
    // device error counts as a failure.
    if (chunk.isEmpty() && in.error() != QFileDevice::NoError) {
      return std::unexpected(AgentError::system(fileError(tr("读取"), source, in.errorString())));
    }
    // A short write counts as a failure, just like a failed one.
    if (out.write(chunk) != chunk.size()) {
      return std::unexpected(
          AgentError::system(fileError(tr("写入"), out.fileName(), out.errorString())));
    }
  }
  // The mode is 0755: the owner may read, write and execute, and group and others may read and
  // execute. Flushing first makes buffered write errors appear before the rename.
  if (!out.flush() ||
      !out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                          QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                          QFileDevice::ExeOther)) {
    return std::unexpected(
        AgentError::system(fileError(tr("写入"), out.fileName(), out.errorString())));
  }
  out.close();
  // Whatever sits at the destination is replaced; a directory there is removed first because a
  // rename cannot replace it.
  if (destinationInfo.isDir() && !destinationInfo.isSymLink()) {
    // A symbolic link to a directory is not followed here, so the rename replaces the link itself.
    if (!QDir(destination).removeRecursively()) {
      return std::unexpected(
          AgentError::system(fileError(tr("删除"), destination, tr("无法删除目录"))));
    }
  }
  // On POSIX, rename atomically replaces an existing file or link at the destination.
  if (std::rename(QFile::encodeName(out.fileName()).constData(),
                  QFile::encodeName(destination).constData()) != 0) {
    return std::unexpected(AgentError::system(
        fileError(tr("安装"), destination, QString::fromLocal8Bit(std::strerror(errno)))));
  }
  // Auto-removal is turned off only after a successful rename, so on every earlier return the
  // destructor deletes the partial temporary file.
  out.setAutoRemove(false);
  return {};
}

AgentResult<InstallReport> AgentService::install() const {
  const QString installed = installedAgentURL();
  // When no shipped agent exists, an already installed copy is used as it is.
  if (!m_config.agentResourcePath.isEmpty() && QFileInfo::exists(m_config.agentResourcePath)) {
    if (auto copied = copyShippedAgent(installed); !copied) {
      return std::unexpected(copied.error());
    }
  }
  // NotFound covers the case where nothing was shipped and nothing is installed, and the case
  // where the copy left no executable file.
  if (!isExecutableFile(installed)) return std::unexpected(AgentError::notFound());

  // Plain install-hooks runs without --tool; if it fails, the install stops before Codex, pairing
  // and the service.
  if (auto r =
          runStep(installed, {QStringLiteral("install-hooks")}, QStringLiteral("install-hooks"));
      !r) {
    return std::unexpected(r.error());
  }
  InstallReport report;
  // Codex hooks are installed only when Codex is detected; otherwise the report keeps NotDetected.
  if (isCodexAvailable()) {
    if (auto r = installCodexHooks(installed); !r) return std::unexpected(r.error());
    // The hooks are checked again after installing, so the report can show NeedsTrust instead of
    // assuming Healthy.
    report.codexHook = codexHookStatus();
  }
  // The payload is not used here: the step creates the pairing secret before the service starts.
  if (auto r = runStep(installed, {QStringLiteral("pair"), QStringLiteral("--emit")},
                       QStringLiteral("pair --emit"));
      !r) {
    return std::unexpected(r.error());
  }
  // The service is installed last, after the pairing secret exists.
  if (auto r = installDaemon(installed); !r) return std::unexpected(r.error());
  return report;
}

// Unlike uninstall, this never falls back to the shipped copy.
AgentResult<void> AgentService::restartDaemon() const {
  const QString installed = installedAgentURL();
  if (!isExecutableFile(installed)) return std::unexpected(AgentError::notFound());
  return installDaemon(installed);
}

// This needs the installed copy as well; the state it reports comes from a fresh check.
AgentResult<CodexHook> AgentService::reconnectCodexHooks() const {
  const QString installed = installedAgentURL();
  if (!isExecutableFile(installed)) return std::unexpected(AgentError::notFound());
  if (auto r = installCodexHooks(installed); !r) return std::unexpected(r.error());
  return codexHookStatus();
}

// Because this uses agentURL, a shipped agent can run uninstall even when no installed copy
// exists.
AgentResult<void> AgentService::uninstall() const {
  const std::optional<QString> agent = agentURL();
  if (!agent) return std::unexpected(AgentError::notFound());
  if (auto r = runStep(*agent, {QStringLiteral("uninstall")}, QStringLiteral("uninstall")); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

AgentResult<QString> AgentService::qrPayload() const {
  const std::optional<QString> agent = agentURL();
  if (!agent) return std::unexpected(AgentError::notFound());
  auto r = runStep(*agent, {QStringLiteral("pair"), QStringLiteral("--emit")},
                   QStringLiteral("pair --emit"));
  if (!r) return std::unexpected(r.error());
  // trimmed removes only the outer white space, for example "payload\n" becomes "payload".
  return r->stdOut.trimmed();
}

}  // namespace tallo::app

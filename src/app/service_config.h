// Where the app looks for things: the home directory, the agent copy it ships, the outside
// tools it runs and the places AI tools are installed. Built from the process environment by
// fromEnvironment(); tests build one by hand to point the app at a fake agent and a scratch home.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace tallo::app {

enum class Platform { Mac, Linux };

struct ServiceConfig {
  Platform platform = Platform::Linux;
  // The user's home directory; every per-user path is joined to it.
  QString homeDir;
  // The agent copy shipped with the app; empty when the app ships none.
  QString agentResourcePath;
  // The pgrep program: an absolute path, or a bare name looked up on PATH.
  QString pgrepProgram;
  // Base URL passed to install-daemon --relay; empty passes no --relay (LAN only).
  QString relayUrl;
  // XDG_CONFIG_HOME when it is set to an absolute path, else empty (~/.config is used).
  QString xdgConfigHome;
  // CODEX_HOME when the environment holds it, even with an empty value.
  std::optional<QString> codexHome;
  // npm's global prefix when one is configured (NPM_CONFIG_PREFIX or prefix= in ~/.npmrc).
  QString npmPrefix;
  // System directories searched for the AI tools' programs, in order.
  QStringList systemBinDirs;
  // The Codex program inside the ChatGPT desktop app (macOS only; empty elsewhere).
  QString codexAppProgram;

  // The configuration of this process: platform (TALLO_PLATFORM=mac|linux forces one), HOME,
  // TALLO_TOOL_PGREP, CODEX_HOME, XDG_CONFIG_HOME, the npm prefix and the shipped agent found
  // relative to appDir (the directory of the running executable). A non-empty agentOverride
  // replaces the shipped agent's path.
  static ServiceConfig fromEnvironment(const QString& appDir, const QString& agentOverride = {});

  // The platform this process runs as, honouring TALLO_PLATFORM.
  static Platform currentPlatform();
  // Where the app's shipped agent copy sits relative to the executable's directory: macOS
  // <Contents>/Resources/tallo-agent; Linux <prefix>/libexec/tallo/tallo-agent when it exists,
  // else tallo-agent beside the executable (the build tree; the package's /usr/bin/tallo-agent
  // beside /usr/bin/tallo), else the libexec path.
  static QString shippedAgentPath(Platform platform, const QString& appDir);
};

}  // namespace tallo::app

/*
 * Builds a ServiceConfig from the process environment and the directory of the running executable.
 * fromEnvironment settles the platform first, because the agent path, the pgrep program, the
 * system directories and the npm-prefix lookup all branch on it. On Linux the npm prefix comes
 * from NPM_CONFIG_PREFIX, then from npm_config_prefix, then from ~/.npmrc. npmrcPrefix reads that
 * file.
 */
#include "app/service_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace tallo::app {
namespace {

// Reads "prefix=<path>" from an npmrc file; only absolute paths (after ~ expansion) count.
QString npmrcPrefix(const QString& npmrcPath, const QString& home) {
  QFile file(npmrcPath);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    // Lines starting with ';' or '#' are npmrc comments.
    if (line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#'))) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    // The first prefix key decides the result: its value is returned or rejected, and later lines
    // are not read.
    if (eq < 0 || line.left(eq).trimmed() != QLatin1String("prefix")) continue;
    QString value = line.mid(eq + 1).trimmed();
    // Strips one matching pair of quotes, so "/opt/npm" becomes /opt/npm; a lone or mismatched
    // quote stays.
    if (value.size() >= 2 &&
        (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
        value.back() == value.front()) {
      value = value.mid(1, value.size() - 2);
    }
    // With home /home/u, "~/lib" becomes /home/u/lib; mid(1) keeps the slash.
    if (value.startsWith(QLatin1String("~/"))) value = home + value.mid(1);
    value.replace(QLatin1String("${HOME}"), home);
    return QDir::isAbsolutePath(value) ? QDir::cleanPath(value) : QString();
  }
  return {};
}

}  // namespace

Platform ServiceConfig::currentPlatform() {
  const QString forced = qEnvironmentVariable("TALLO_PLATFORM");
  // Matching is case-sensitive; an unset or unknown value falls back to the build platform.
  if (forced == QLatin1String("mac") || forced == QLatin1String("macos") ||
      forced == QLatin1String("darwin")) {
    return Platform::Mac;
  }
  if (forced == QLatin1String("linux")) return Platform::Linux;
#ifdef Q_OS_MACOS
  return Platform::Mac;
#else
  return Platform::Linux;
#endif
}

QString ServiceConfig::shippedAgentPath(Platform platform, const QString& appDir) {
  const QDir dir(appDir);
  if (platform == Platform::Mac) {
    return QDir::cleanPath(dir.filePath(QStringLiteral("../Resources/tallo-agent")));
  }
  const QString installed =
      QDir::cleanPath(dir.filePath(QStringLiteral("../libexec/tallo/tallo-agent")));
  // With appDir /usr/bin this checks /usr/libexec/tallo/tallo-agent. When neither candidate
  // exists, the libexec path is still returned.
  if (QFileInfo::exists(installed)) return installed;
  const QString beside = dir.filePath(QStringLiteral("tallo-agent"));
  if (QFileInfo::exists(beside)) return beside;
  return installed;
}

ServiceConfig ServiceConfig::fromEnvironment(const QString& appDir, const QString& agentOverride) {
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  ServiceConfig config;
  config.platform = currentPlatform();
  config.homeDir = QDir::homePath();
  config.agentResourcePath =
      agentOverride.isEmpty() ? shippedAgentPath(config.platform, appDir) : agentOverride;
  config.relayUrl = QStringLiteral(TALLO_DEFAULT_RELAY_URL);

  const QString pgrepOverride = env.value(QStringLiteral("TALLO_TOOL_PGREP"));
  if (!pgrepOverride.isEmpty()) {
    config.pgrepProgram = pgrepOverride;
  } else {
    config.pgrepProgram = config.platform == Platform::Mac ? QStringLiteral("/usr/bin/pgrep")
                                                           : QStringLiteral("pgrep");
  }

  // Checked with contains() so that a CODEX_HOME set to an empty string is still kept as a value.
  if (env.contains(QStringLiteral("CODEX_HOME"))) {
    config.codexHome = env.value(QStringLiteral("CODEX_HOME"));
  }
  const QString xdg = env.value(QStringLiteral("XDG_CONFIG_HOME"));
  // An empty or relative XDG_CONFIG_HOME is ignored, leaving the field empty.
  if (QDir::isAbsolutePath(xdg)) config.xdgConfigHome = xdg;

  if (config.platform == Platform::Mac) {
    config.systemBinDirs = {QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin")};
    config.codexAppProgram = QStringLiteral("/Applications/ChatGPT.app/Contents/Resources/codex");
  } else {
    config.systemBinDirs = {QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin")};
    QString prefix = env.value(QStringLiteral("NPM_CONFIG_PREFIX"));
    if (prefix.isEmpty()) prefix = env.value(QStringLiteral("npm_config_prefix"));
    // An environment prefix that is empty or relative is replaced by the one from ~/.npmrc, which
    // may itself be empty.
    if (!QDir::isAbsolutePath(prefix)) {
      prefix = npmrcPrefix(QDir(config.homeDir).filePath(QStringLiteral(".npmrc")), config.homeDir);
    }
    config.npmPrefix = prefix;
  }
  return config;
}

}  // namespace tallo::app

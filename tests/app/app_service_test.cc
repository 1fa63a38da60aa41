// The app's service layer against a fake agent script in a scratch home: agent lookup, running
// children, error texts, tool detection, hook status, and the install, restart, reconnect,
// uninstall and pairing flows with the exact agent command lines they run. The error texts are
// checked in both of the app's languages.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <atomic>
#include <thread>
#include <vector>

#include "app/agent_error.h"
#include "app/agent_service.h"
#include "fake_agent.h"
#include "languages.h"

using namespace tallo::app;
using tallo::app::testing::checkArgs;
using tallo::app::testing::FakeEnvironment;
using tallo::app::testing::kInstallCodexHooks;
using tallo::app::testing::kInstallDaemon;
using tallo::app::testing::kInstallHooks;
using tallo::app::testing::kPairEmit;
using tallo::app::testing::kUninstall;
using tallo::app::testing::Text;

namespace {

// Exercises AgentService against FakeEnvironment's agent script. The script records each command
// line it is run with and answers with the output and exit status that respond() set for that
// command. Each test builds a fresh scratch home and service, then compares both the service's
// result and the exact recorded calls, so a change in argument order or in the set of steps shows
// up here. Error descriptions are checked under every entry of kLanguages by installing that
// translation inside the loop. Checks made with no translation installed compare against the
// Chinese source text.
constexpr Language kLanguages[] = {Language::Chinese, Language::English};

}  // namespace

// Lets ToolHookStatus be a column in the data tables.
Q_DECLARE_METATYPE(ToolHookStatus)

namespace {

// env is unused here; each service gets its own new QProcessRunner.
AgentService makeService(const FakeEnvironment& env, ServiceConfig config) {
  Q_UNUSED(env);
  return AgentService(std::move(config), std::make_shared<QProcessRunner>());
}

// Uses the environment's default config, whose shipped agent is the agent script.
AgentService makeService(const FakeEnvironment& env) { return makeService(env, env.config()); }

// A missing or unreadable file reads as empty; callers compare against the agent script, which
// does exist.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class AgentServiceTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void agentLookup_data();
  void agentLookup();
  void runDecodesAndReportsStartFailures();
  void errorTexts_data();
  void errorTexts();
  void hookStatusFromReport_data();
  void hookStatusFromReport();
  void hookStatusWithoutUsableAgent();
  void toolDetection_data();
  void toolDetection();
  void codexHooksLocation();
  void daemonRunningThroughPgrep();
  void installedMarkerPerPlatform();
  void environmentConfiguration();
  void installRunsEveryStepInOrder();
  void installWithoutCodexOrRelay();
  void installStopsAtFirstFailure_data();
  void installStopsAtFirstFailure();
  void installAgentSources();
  void installReplacesWhateverIsInstalled();
  void installReportsFileErrors();
  void installWhileOtherChildrenStart();
  void restartAndReconnectNeedInstalledAgent();
  void uninstallAndPayload();
};

// The rows show two lookup orders. agentURL prefers the shipped copy, while
// agentURLForInstalledStatus prefers the installed one. Neither accepts an installed file without
// the execute bit. For example, "both" gives shipped for use but installed for status.
void AgentServiceTest::agentLookup_data() {
  QTest::addColumn<bool>("shipped");
  QTest::addColumn<QString>("installed");  // "", "exec" or "plain"
  QTest::addColumn<QString>("forUse");     // expected agentURL: "shipped", "installed" or ""
  QTest::addColumn<QString>("forStatus");  // expected agentURLForInstalledStatus

  QTest::newRow("neither") << false << "" << "" << "";
  QTest::newRow("shipped only") << true << "" << "shipped" << "shipped";
  QTest::newRow("installed only") << false << "exec" << "installed" << "installed";
  QTest::newRow("both") << true << "exec" << "shipped" << "installed";
  QTest::newRow("installed not executable") << false << "plain" << "" << "";
  QTest::newRow("shipped, installed not executable") << true << "plain" << "shipped" << "shipped";
}

void AgentServiceTest::agentLookup() {
  QFETCH(bool, shipped);
  QFETCH(QString, installed);
  QFETCH(QString, forUse);
  QFETCH(QString, forStatus);
  FakeEnvironment env;
  ServiceConfig config = env.config();
  // Pointing at a path that does not exist removes the shipped copy.
  if (!shipped) config.agentResourcePath = env.homePath(QStringLiteral("no/such/tallo-agent"));
  const AgentService service = makeService(env, config);
  // The installed location is fixed under the home, whatever the shipped path is.
  QCOMPARE(service.installedAgentURL(), env.homePath(QStringLiteral(".tallo/bin/tallo-agent")));
  if (!installed.isEmpty()) {
    env.createFile(service.installedAgentURL(), installed == QLatin1String("exec"));
  }
  // Maps the row's word to the expected optional path; an empty word maps to nullopt.
  auto expect = [&](const QString& which) -> std::optional<QString> {
    if (which == QLatin1String("shipped")) return env.agent().path();
    if (which == QLatin1String("installed")) return service.installedAgentURL();
    return std::nullopt;
  };
  QCOMPARE(service.agentURL(), expect(forUse));
  QCOMPARE(service.agentURLForInstalledStatus(), expect(forStatus));
}

void AgentServiceTest::runDecodesAndReportsStartFailures() {
  FakeEnvironment env;
  const AgentService service = makeService(env);
  // Invalid UTF-8 on both streams must come out as U+FFFD, and exit status 3 must be passed
  // through as a result rather than treated as a start failure.
  env.agent().respond(kPairEmit, QByteArray("ok \xff\xfe end\n"), QByteArray("warn \xc3\x28\n"), 3);
  const auto result = service.run(env.agent().path(), kPairEmit);
  QVERIFY(result.has_value());
  QCOMPARE(result->stdOut, QStringLiteral("ok \uFFFD\uFFFD end\n"));
  QVERIFY(result->stdErr.startsWith(QStringLiteral("warn \uFFFD")));
  QCOMPARE(result->status, 3);
  // Recorded calls are the agent's arguments joined by single spaces.
  QCOMPARE(env.agent().calls(), QStringList{QStringLiteral("pair --emit")});

  // A file that is not executable cannot be started: a system error, not a command failure.
  const QString plain = env.homePath(QStringLiteral("plain"));
  env.createFile(plain, false);
  const Text prefix{QStringLiteral("无法启动 %1：").arg(plain),
                    QStringLiteral("Can't start %1: ").arg(plain)};
  // The run is repeated under each translation, so the check holds whether the text is made at
  // failure time or when errorDescription is called.
  for (const Language language : kLanguages) {
    const AppTranslation translation(language);
    QVERIFY(translation.isLoaded());
    const auto failed = service.run(plain, kPairEmit);
    QVERIFY(!failed.has_value());
    // System marks a program that could not be started; Command is kept for one that ran and
    // failed.
    QCOMPARE(failed.error().kind(), AgentError::Kind::System);
    const QString description = failed.error().errorDescription();
    QVERIFY2(description.startsWith(prefix.in(language)), qPrintable(description));
  }
}

// label is the agent command as shown in the message. The rows pin down how AgentError::command
// turns stderr into a message in both languages.
void AgentServiceTest::errorTexts_data() {
  QTest::addColumn<QString>("label");
  QTest::addColumn<QString>("stdErr");
  QTest::addColumn<Text>("expected");

  // U+2011 is a non-breaking hyphen, so "Wi-Fi" never wraps at the hyphen.
  const Text wifi{
      QStringLiteral("这台电脑还没连上局域网，无法生成二维码。请先把它连到 "
                     "Wi\u2011Fi（和手机同一个网络），再点「重新生成二维码」。"),
      QStringLiteral("This computer isn't on a local network, so no QR code can be made. Connect "
                     "it to Wi\u2011Fi (the same network as your phone), then click \"New QR "
                     "Code\".")};
  QTest::newRow("no LAN address") << "pair --emit"
                                  << "tallo-agent: pairing: no non-loopback IPv4 address found\n"
                                  << wifi;
  // Matching is a substring test: "x non-loopback y" under an unrelated label still gives the
  // Wi-Fi text.
  QTest::newRow("no LAN address, any label") << "install-daemon" << "x non-loopback y" << wifi;
  // Whitespace is trimmed from both ends of stderr, but a line break inside it is kept.
  QTest::newRow("trimmed, inner break kept")
      << "install-hooks" << "  \n tallo-agent: first\nsecond \n\n"
      << Text{QStringLiteral("tallo-agent install-hooks 失败：tallo-agent: first\nsecond"),
              QStringLiteral("tallo-agent install-hooks failed: tallo-agent: first\nsecond")};
  QTest::newRow("empty stderr ends in the colon")
      << "uninstall" << ""
      << Text{QStringLiteral("tallo-agent uninstall 失败："),
              QStringLiteral("tallo-agent uninstall failed: ")};
  // "Non-Loopback" does not match, so the match is case-sensitive and the generic form is used.
  QTest::newRow("case matters")
      << "pair --emit" << "Non-Loopback"
      << Text{QStringLiteral("tallo-agent pair --emit 失败：Non-Loopback"),
              QStringLiteral("tallo-agent pair --emit failed: Non-Loopback")};
  // The agent's words are shown as they are, even where they look like placeholders.
  QTest::newRow("placeholders in stderr")
      << "install-hooks" << "bad %1 and %2"
      << Text{QStringLiteral("tallo-agent install-hooks 失败：bad %1 and %2"),
              QStringLiteral("tallo-agent install-hooks failed: bad %1 and %2")};
}

void AgentServiceTest::errorTexts() {
  QFETCH(QString, label);
  QFETCH(QString, stdErr);
  QFETCH(Text, expected);
  const Text notFound{QStringLiteral("找不到 tallo-agent（未打包也未安装）。"),
                      QStringLiteral("Can't find tallo-agent: it isn't bundled with the app or "
                                     "installed.")};
  for (const Language language : kLanguages) {
    const AppTranslation translation(language);
    QVERIFY(translation.isLoaded());
    // Both the command text and the not-found text are checked under each translation.
    QCOMPARE(AgentError::command(label, stdErr).errorDescription(), expected.in(language));
    QCOMPARE(AgentError::notFound().errorDescription(), notFound.in(language));
  }
}

// The status word in the JSON decides, not the exit code: "trusted" with exit 2 is still Healthy.
// Only the exact lowercase words map. "Trusted", a non-string status, a non-object, plain text and
// empty stdout all give CheckFailed. The event counts are not needed, since a report holding only
// status maps the same way.
void AgentServiceTest::hookStatusFromReport_data() {
  QTest::addColumn<QByteArray>("stdOut");
  QTest::addColumn<QByteArray>("stdErr");
  QTest::addColumn<int>("status");
  QTest::addColumn<ToolHookStatus>("expected");

  QTest::newRow("trusted")
      << QByteArray(
             R"({"status":"trusted","installedEvents":11,"requiredEvents":11,"missingEvents":0,"untrustedEvents":0})"
             "\n")
      << QByteArray() << 0 << ToolHookStatus::Healthy;
  QTest::newRow("needs trust, exit 1")
      << QByteArray(
             R"({"status":"needs_trust","installedEvents":10,"requiredEvents":10,"missingEvents":0,"untrustedEvents":10})")
      << QByteArray() << 1 << ToolHookStatus::NeedsTrust;
  QTest::newRow("hooks missing, exit 1")
      << QByteArray(
             R"({"status":"hooks_missing","installedEvents":0,"requiredEvents":11,"missingEvents":11,"untrustedEvents":0})")
      << QByteArray() << 1 << ToolHookStatus::HooksMissing;
  QTest::newRow("check failed, exit 2")
      << QByteArray(
             R"({"status":"check_failed","installedEvents":0,"requiredEvents":10,"missingEvents":0,"untrustedEvents":0})")
      << QByteArray() << 2 << ToolHookStatus::CheckFailed;
  QTest::newRow("unknown word") << QByteArray(R"({"status":"Trusted"})") << QByteArray() << 0
                                << ToolHookStatus::CheckFailed;
  QTest::newRow("trusted word even with a failing status")
      << QByteArray(R"({"status":"trusted"})") << QByteArray() << 2 << ToolHookStatus::Healthy;
  // Usage text on stderr with no stdout gives AgentUnavailable, while empty stdout with other
  // stderr ("boom") gives CheckFailed.
  QTest::newRow("old agent without the flags")
      << QByteArray()
      << QByteArray("flag provided but not defined: -check\nUsage of install-hooks:\n") << 2
      << ToolHookStatus::AgentUnavailable;
  QTest::newRow("empty output") << QByteArray() << QByteArray("boom") << 1
                                << ToolHookStatus::CheckFailed;
  QTest::newRow("not JSON") << QByteArray("trusted\n") << QByteArray() << 0
                            << ToolHookStatus::CheckFailed;
  QTest::newRow("status not a string")
      << QByteArray(R"({"status":1})") << QByteArray() << 0 << ToolHookStatus::CheckFailed;
  QTest::newRow("not an object") << QByteArray(R"(["trusted"])") << QByteArray() << 0
                                 << ToolHookStatus::CheckFailed;
}

void AgentServiceTest::hookStatusFromReport() {
  QFETCH(QByteArray, stdOut);
  QFETCH(QByteArray, stdErr);
  QFETCH(int, status);
  QFETCH(ToolHookStatus, expected);
  FakeEnvironment env;
  const AgentService service = makeService(env);
  // The same canned answer is set for both tools; the recorded calls show that each check passes
  // its own --tool value.
  for (const QString& tool : {QStringLiteral("claude"), QStringLiteral("codex")}) {
    env.agent().respond(checkArgs(tool), stdOut, stdErr, status);
    QCOMPARE(service.hookStatus(tool), expected);
  }
  QCOMPARE(env.agent().calls(),
           (QStringList{QStringLiteral("install-hooks --tool claude --check --json"),
                        QStringLiteral("install-hooks --tool codex --check --json")}));
}

// A shipped copy that is missing or cannot be executed gives AgentUnavailable, not CheckFailed;
// there is no installed copy in either case.
void AgentServiceTest::hookStatusWithoutUsableAgent() {
  FakeEnvironment env;
  ServiceConfig config = env.config();
  config.agentResourcePath = env.homePath(QStringLiteral("missing"));
  QCOMPARE(makeService(env, config).hookStatus(QStringLiteral("claude")),
           ToolHookStatus::AgentUnavailable);

  // A shipped copy that exists but cannot be started.
  config.agentResourcePath = env.homePath(QStringLiteral("not-executable"));
  env.createFile(config.agentResourcePath, false);
  QCOMPARE(makeService(env, config).hookStatus(QStringLiteral("codex")),
           ToolHookStatus::AgentUnavailable);
}

// Paths are relative to the home. The body maps sys to systemBinDirs and npm to npmPrefix, so
// sys/claude and npm/bin/claude cover the system directories and npm's bin. A claude binary counts
// only when it is executable. ~/.claude.json or ~/.claude/projects also count, but a bare
// ~/.claude does not. For codex, the ~/.codex directory alone is enough.
void AgentServiceTest::toolDetection_data() {
  QTest::addColumn<QStringList>("executables");  // relative to home, mode 0755
  QTest::addColumn<QStringList>("files");        // relative to home, not executable
  QTest::addColumn<QStringList>("dirs");         // relative to home
  QTest::addColumn<bool>("claude");
  QTest::addColumn<bool>("codex");

  QTest::newRow("nothing") << QStringList{} << QStringList{} << QStringList{} << false << false;
  for (const char* path : {".claude/local/claude", ".local/bin/claude", ".npm-global/bin/claude",
                           ".bun/bin/claude", "sys/claude", "npm/bin/claude"}) {
    QTest::addRow("claude at %s", path) << QStringList{QString::fromLatin1(path)} << QStringList{}
                                        << QStringList{} << true << false;
  }
  QTest::newRow("claude not executable")
      << QStringList{} << QStringList{QStringLiteral(".local/bin/claude")} << QStringList{} << false
      << false;
  QTest::newRow("~/.claude.json") << QStringList{} << QStringList{QStringLiteral(".claude.json")}
                                  << QStringList{} << true << false;
  QTest::newRow("only ~/.claude/projects")
      << QStringList{} << QStringList{} << QStringList{QStringLiteral(".claude/projects")} << true
      << false;
  QTest::newRow("~/.claude alone")
      << QStringList{} << QStringList{} << QStringList{QStringLiteral(".claude")} << false << false;
  for (const char* path :
       {".local/bin/codex", ".npm-global/bin/codex", "sys/codex", "npm/bin/codex"}) {
    QTest::addRow("codex at %s", path) << QStringList{QString::fromLatin1(path)} << QStringList{}
                                       << QStringList{} << false << true;
  }
  QTest::newRow("~/.codex") << QStringList{} << QStringList{}
                            << QStringList{QStringLiteral(".codex")} << false << true;
}

void AgentServiceTest::toolDetection() {
  QFETCH(QStringList, executables);
  QFETCH(QStringList, files);
  QFETCH(QStringList, dirs);
  QFETCH(bool, claude);
  QFETCH(bool, codex);
  FakeEnvironment env;
  ServiceConfig config = env.config();
  config.systemBinDirs = {env.homePath(QStringLiteral("sys"))};
  config.npmPrefix = env.homePath(QStringLiteral("npm"));
  for (const QString& path : executables) env.createFile(env.homePath(path), true);
  for (const QString& path : files) env.createFile(env.homePath(path), false);
  for (const QString& dir : dirs) QDir(env.home()).mkpath(dir);
  const AgentService service = makeService(env, config);
  QCOMPARE(service.isClaudeAvailable(), claude);
  QCOMPARE(service.isCodexAvailable(), codex);
  // Detection only inspects files; it must run no agent command.
  QVERIFY(env.agent().calls().isEmpty());
}

void AgentServiceTest::codexHooksLocation() {
  FakeEnvironment env;
  ServiceConfig config = env.config();
  QCOMPARE(makeService(env, config).codexHooksURL(),
           env.homePath(QStringLiteral(".codex/hooks.json")));

  // CODEX_HOME present but empty: Codex counts as present; the file stays under ~/.codex.
  config.codexHome = QString();
  QVERIFY(makeService(env, config).isCodexAvailable());
  QCOMPARE(makeService(env, config).codexHooksURL(),
           env.homePath(QStringLiteral(".codex/hooks.json")));

  // An absolute codexHome holds hooks.json directly.
  config.codexHome = env.homePath(QStringLiteral("elsewhere"));
  QCOMPARE(makeService(env, config).codexHooksURL(),
           env.homePath(QStringLiteral("elsewhere/hooks.json")));

  // A relative CODEX_HOME counts from the working directory.
  config.codexHome = QStringLiteral("rel/codex");
  QCOMPARE(makeService(env, config).codexHooksURL(),
           QDir::current().absoluteFilePath(QStringLiteral("rel/codex/hooks.json")));

  // On macOS the ChatGPT app's Codex program counts; the Linux places do not.
  ServiceConfig mac = env.config(Platform::Mac);
  mac.codexAppProgram = env.homePath(QStringLiteral("ChatGPT.app/Contents/Resources/codex"));
  // An executable codex under ~/.local/bin does not count with the Mac config; only
  // codexAppProgram does, once it exists as an executable file.
  env.createFile(env.homePath(QStringLiteral(".local/bin/codex")), true);
  QVERIFY(!makeService(env, mac).isCodexAvailable());
  env.createFile(mac.codexAppProgram, true);
  QVERIFY(makeService(env, mac).isCodexAvailable());
}

void AgentServiceTest::daemonRunningThroughPgrep() {
  FakeEnvironment env;
  const AgentService service = makeService(env);
  env.setDaemonRunning(true);
  // Each isDaemonRunning call runs pgrep once. The two recorded calls show the arguments: the
  // current uid, and a match of the full command line against "tallo-agent serve".
  QVERIFY(service.isDaemonRunning());
  env.setDaemonRunning(false);
  QVERIFY(!service.isDaemonRunning());
  QCOMPARE(env.pgrepCalls(),
           QStringList(2, QStringLiteral("-u %1 -f tallo-agent serve").arg(::getuid())));

  ServiceConfig config = env.config();
  // A pgrep program that does not exist reads as "not running", not as an error.
  config.pgrepProgram = env.homePath(QStringLiteral("no-pgrep"));
  QVERIFY(!makeService(env, config).isDaemonRunning());
}

// daemonPlistURL gives the platform's service file: the LaunchAgents plist on Mac, and on Linux
// the systemd user unit, which moves under xdgConfigHome when that is set.
void AgentServiceTest::installedMarkerPerPlatform() {
  FakeEnvironment env;
  QCOMPARE(makeService(env, env.config(Platform::Mac)).daemonPlistURL(),
           env.homePath(QStringLiteral("Library/LaunchAgents/com.vask.tallo.agent.plist")));
  QCOMPARE(makeService(env, env.config(Platform::Linux)).daemonPlistURL(), env.unitPath());
  ServiceConfig xdg = env.config(Platform::Linux);
  xdg.xdgConfigHome = env.homePath(QStringLiteral("xdg"));
  QCOMPARE(makeService(env, xdg).daemonPlistURL(),
           env.homePath(QStringLiteral("xdg/systemd/user/tallo-agent.service")));
}

void AgentServiceTest::environmentConfiguration() {
  FakeEnvironment env;
  const QByteArray oldPlatform = qgetenv("TALLO_PLATFORM");
  const QByteArray oldPgrep = qgetenv("TALLO_TOOL_PGREP");
  const QByteArray oldXdg = qgetenv("XDG_CONFIG_HOME");
  const QByteArray oldHome = qgetenv("HOME");
  const QByteArray oldNpm = qgetenv("NPM_CONFIG_PREFIX");
  // The test changes process-wide variables, so each one touched is saved first. The guard puts
  // each back, unsetting those that were unset, even when a failing QCOMPARE returns early.
  const auto restore = qScopeGuard([&] {
    auto put = [](const char* name, const QByteArray& value) {
      if (value.isNull())
        qunsetenv(name);
      else
        qputenv(name, value);
    };
    put("TALLO_PLATFORM", oldPlatform);
    put("TALLO_TOOL_PGREP", oldPgrep);
    put("XDG_CONFIG_HOME", oldXdg);
    put("HOME", oldHome);
    put("NPM_CONFIG_PREFIX", oldNpm);
  });
  const QString appDir = env.homePath(QStringLiteral("prefix/bin"));
  QDir().mkpath(appDir);
  // Unset, so the Mac case gets the built-in /usr/bin/pgrep.
  qunsetenv("TALLO_TOOL_PGREP");

  qputenv("TALLO_PLATFORM", "mac");
  ServiceConfig mac = ServiceConfig::fromEnvironment(appDir);
  QCOMPARE(mac.platform, Platform::Mac);
  QCOMPARE(mac.pgrepProgram, QStringLiteral("/usr/bin/pgrep"));
  // On Mac the shipped agent is looked up in Resources beside the app directory: prefix/bin gives
  // prefix/Resources/tallo-agent.
  QCOMPARE(mac.agentResourcePath, env.homePath(QStringLiteral("prefix/Resources/tallo-agent")));

  qputenv("TALLO_PLATFORM", "linux");
  qputenv("TALLO_TOOL_PGREP", "/opt/fake/pgrep");
  // A relative XDG_CONFIG_HOME is dropped, which leaves xdgConfigHome empty.
  qputenv("XDG_CONFIG_HOME", "relative/ignored");
  ServiceConfig linux = ServiceConfig::fromEnvironment(appDir);
  QCOMPARE(linux.platform, Platform::Linux);
  QCOMPARE(linux.pgrepProgram, QStringLiteral("/opt/fake/pgrep"));
  QCOMPARE(linux.xdgConfigHome, QString());
  // With no relay setting, relayUrl takes the compile-time TALLO_DEFAULT_RELAY_URL.
  QCOMPARE(linux.relayUrl, QStringLiteral(TALLO_DEFAULT_RELAY_URL));
  // A libexec layout first, then tallo-agent beside the app (the build tree, the package).
  QCOMPARE(linux.agentResourcePath,
           env.homePath(QStringLiteral("prefix/libexec/tallo/tallo-agent")));
  // With no file present the libexec path is returned anyway. Once only bin/tallo-agent exists it
  // is chosen, and once both exist libexec wins again.
  env.createFile(env.homePath(QStringLiteral("prefix/bin/tallo-agent")), true);
  QCOMPARE(ServiceConfig::fromEnvironment(appDir).agentResourcePath,
           env.homePath(QStringLiteral("prefix/bin/tallo-agent")));
  env.createFile(env.homePath(QStringLiteral("prefix/libexec/tallo/tallo-agent")), true);
  QCOMPARE(ServiceConfig::fromEnvironment(appDir).agentResourcePath,
           env.homePath(QStringLiteral("prefix/libexec/tallo/tallo-agent")));
  // An explicit agent path overrides both lookups; /given/agent need not exist.
  QCOMPARE(ServiceConfig::fromEnvironment(appDir, QStringLiteral("/given/agent")).agentResourcePath,
           QStringLiteral("/given/agent"));

  // npm's global prefix: NPM_CONFIG_PREFIX when absolute, else prefix= in ~/.npmrc.
  qputenv("HOME", env.home().toUtf8());
  qunsetenv("NPM_CONFIG_PREFIX");
  // homeDir follows HOME.
  QCOMPARE(ServiceConfig::fromEnvironment(appDir).homeDir, env.home());
  QFile npmrc(env.homePath(QStringLiteral(".npmrc")));
  QVERIFY(npmrc.open(QIODevice::WriteOnly));
  // A comment line and another key come first; prefix is still found with spaces around "=", and
  // its "~" expands to the home.
  npmrc.write("; comment\nregistry=https://registry.example/\nprefix = ~/.npm-packages\n");
  npmrc.close();
  QCOMPARE(ServiceConfig::fromEnvironment(appDir).npmPrefix,
           env.homePath(QStringLiteral(".npm-packages")));
  qputenv("NPM_CONFIG_PREFIX", "/opt/npm");
  QCOMPARE(ServiceConfig::fromEnvironment(appDir).npmPrefix, QStringLiteral("/opt/npm"));
  // A relative NPM_CONFIG_PREFIX is ignored, so the .npmrc value applies again.
  qputenv("NPM_CONFIG_PREFIX", "relative");
  QCOMPARE(ServiceConfig::fromEnvironment(appDir).npmPrefix,
           env.homePath(QStringLiteral(".npm-packages")));
}

void AgentServiceTest::installRunsEveryStepInOrder() {
  FakeEnvironment env;
  // A relay URL is set so install-daemon receives it through --relay.
  env.relayUrl = QStringLiteral("https://relay.example/base");
  // ~/.codex makes codex count as present, which adds the two codex steps.
  QDir(env.home()).mkpath(QStringLiteral(".codex"));
  env.agent().respond(
      checkArgs(QStringLiteral("codex")),
      R"({"status":"needs_trust","installedEvents":10,"requiredEvents":10,"missingEvents":0,"untrustedEvents":10})",
      {}, 1);
  const AgentService service = makeService(env);
  const auto report = service.install();
  QVERIFY2(report.has_value(), qPrintable(report ? QString() : report.error().errorDescription()));
  // The codex check's needs_trust answer, with exit 1, becomes report->codexHook and does not fail
  // the install.
  QCOMPARE(report->codexHook, CodexHook::NeedsTrust);
  QCOMPARE(
      env.agent().calls(),
      (QStringList{QStringLiteral("install-hooks"), QStringLiteral("install-hooks --tool codex"),
                   QStringLiteral("install-hooks --tool codex --check --json"),
                   QStringLiteral("pair --emit"),
                   QStringLiteral("install-daemon --relay https://relay.example/base")}));
  const QString installed = service.installedAgentURL();
  QCOMPARE(readAll(installed), readAll(env.agent().path()));
  // Masking with 0x7777 keeps only the permission bits; the expected set is mode 0755. The User
  // bits match the Owner bits because the test's user owns the file.
  QCOMPARE(QFileInfo(installed).permissions() & 0x7777,
           QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
               QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser |
               QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
               QFileDevice::ExeOther);
  // No temporary file is left beside it.
  QCOMPARE(QDir(QFileInfo(installed).absolutePath()).entryList(QDir::Files | QDir::Hidden),
           QStringList{QStringLiteral("tallo-agent")});
}

void AgentServiceTest::installWithoutCodexOrRelay() {
  FakeEnvironment env;
  // Without ~/.codex both codex steps are left out and codexHook is NotDetected.
  const auto report = makeService(env).install();
  QVERIFY(report.has_value());
  QCOMPARE(report->codexHook, CodexHook::NotDetected);
  // An empty relay URL passes no --relay.
  QCOMPARE(env.agent().calls(),
           (QStringList{QStringLiteral("install-hooks"), QStringLiteral("pair --emit"),
                        QStringLiteral("install-daemon")}));
}

// failing names the command that is made to fail. calls lists every command recorded up to and
// including it, so no later step may run after a failure.
void AgentServiceTest::installStopsAtFirstFailure_data() {
  QTest::addColumn<QStringList>("failing");
  QTest::addColumn<QByteArray>("stdErr");
  QTest::addColumn<QStringList>("calls");
  QTest::addColumn<QString>("message");

  // No translation is installed here, so messages are the Chinese source texts.
  QTest::newRow("hooks") << kInstallHooks << QByteArray("tallo-agent: parse x: bad\n")
                         << QStringList{QStringLiteral("install-hooks")}
                         << QStringLiteral(
                                "tallo-agent install-hooks 失败：tallo-agent: parse x: bad");
  QTest::newRow("codex hooks") << kInstallCodexHooks << QByteArray("nope")
                               << QStringList{QStringLiteral("install-hooks"),
                                              QStringLiteral("install-hooks --tool codex")}
                               << QStringLiteral(
                                      "tallo-agent install-hooks --tool codex 失败：nope");
  // A pair --emit failure about the LAN gets the Wi-Fi text rather than the generic form, even
  // during install.
  QTest::newRow("no LAN address")
      << kPairEmit << QByteArray("tallo-agent: lan: no non-loopback IPv4 address\n")
      << QStringList{QStringLiteral("install-hooks"), QStringLiteral("install-hooks --tool codex"),
                     QStringLiteral("install-hooks --tool codex --check --json"),
                     QStringLiteral("pair --emit")}
      << QStringLiteral(
             "这台电脑还没连上局域网，无法生成二维码。请先把它连到 "
             "Wi\u2011Fi（和手机同一个网络），再点「重新生成二维码」。");
  QTest::newRow("daemon")
      << kInstallDaemon << QByteArray("launchctl failed\n")
      << QStringList{QStringLiteral("install-hooks"), QStringLiteral("install-hooks --tool codex"),
                     QStringLiteral("install-hooks --tool codex --check --json"),
                     QStringLiteral("pair --emit"), QStringLiteral("install-daemon")}
      << QStringLiteral("tallo-agent install-daemon 失败：launchctl failed");
}

void AgentServiceTest::installStopsAtFirstFailure() {
  QFETCH(QStringList, failing);
  QFETCH(QByteArray, stdErr);
  QFETCH(QStringList, calls);
  QFETCH(QString, message);
  FakeEnvironment env;
  QDir(env.home()).mkpath(QStringLiteral(".codex"));
  // Only the chosen command fails, with exit 1; the other commands are left as they are.
  env.agent().respond(failing, {}, stdErr, 1);
  const auto report = makeService(env).install();
  QVERIFY(!report.has_value());
  QCOMPARE(report.error().kind(), AgentError::Kind::Command);
  QCOMPARE(report.error().errorDescription(), message);
  QCOMPARE(env.agent().calls(), calls);
}

void AgentServiceTest::installAgentSources() {
  // No shipped copy but an installed agent: the copy is skipped and the installed one runs.
  FakeEnvironment env;
  ServiceConfig config = env.config();
  // An empty path means there is no shipped copy.
  config.agentResourcePath.clear();
  const AgentService service = makeService(env, config);
  QDir().mkpath(QFileInfo(service.installedAgentURL()).absolutePath());
  QVERIFY(QFile::copy(env.agent().path(), service.installedAgentURL()));
  QVERIFY(service.install().has_value());
  // Three agent calls, install-hooks, pair --emit and install-daemon, the same as a run without
  // codex.
  QCOMPARE(env.agent().calls().size(), 3);

  // Neither: not found before any agent command runs.
  FakeEnvironment bare;
  ServiceConfig none = bare.config();
  none.agentResourcePath = bare.homePath(QStringLiteral("missing"));
  const auto failed = makeService(bare, none).install();
  QVERIFY(!failed.has_value());
  // NotFound is decided before any agent command runs, so the call list stays empty.
  QCOMPARE(failed.error().kind(), AgentError::Kind::NotFound);
  QVERIFY(bare.agent().calls().isEmpty());
}

void AgentServiceTest::installReplacesWhateverIsInstalled() {
  // Runs once over a non-executable file and once over a directory with contents at the installed
  // path; each time install must leave a regular file with the shipped bytes.
  for (const bool asDirectory : {false, true}) {
    FakeEnvironment env;
    const AgentService service = makeService(env);
    const QString installed = service.installedAgentURL();
    if (asDirectory) {
      QDir().mkpath(installed + QStringLiteral("/inner"));
    } else {
      env.createFile(installed, false);  // an old, non-executable file
    }
    QVERIFY(service.install().has_value());
    QVERIFY(QFileInfo(installed).isFile());
    QCOMPARE(readAll(installed), readAll(env.agent().path()));
  }

  // The shipped copy and the installed one being the same file leaves it intact.
  FakeEnvironment env;
  ServiceConfig config = env.config();
  AgentService probe = makeService(env, config);
  QDir().mkpath(QFileInfo(probe.installedAgentURL()).absolutePath());
  QVERIFY(QFile::copy(env.agent().path(), probe.installedAgentURL()));
  // Shipped and installed paths now name the same file; copying it onto itself must not truncate
  // it, so its bytes are compared before and after.
  config.agentResourcePath = probe.installedAgentURL();
  const QByteArray before = readAll(probe.installedAgentURL());
  QVERIFY(makeService(env, config).install().has_value());
  QCOMPARE(readAll(probe.installedAgentURL()), before);
}

// Other threads start children while install writes the agent's copy. A child forked in that
// moment holds the copy open for writing until its own exec, and running the copy meanwhile
// fails with "Text file busy"; install must never run into that.
void AgentServiceTest::installWhileOtherChildrenStart() {
  FakeEnvironment env;
  {
    // A large shipped agent (the script plus comment lines it never reaches) keeps the copy open
    // long enough for other threads' forks to land in it.
    QFile shipped(env.agent().path());
    QVERIFY(shipped.open(QIODevice::Append));
    // Lines of 128 bytes, (8 << 20) / 128 = 65536 of them, add 8 MiB to the script.
    const QByteArray line = QByteArray(127, '#') + '\n';
    for (int i = 0; i < (8 << 20) / line.size(); ++i) QVERIFY(shipped.write(line) == line.size());
  }
  auto runner = std::make_shared<QProcessRunner>();
  const AgentService service(env.config(), runner);
  std::atomic<bool> stop{false};
  std::vector<std::thread> starters;
  for (int i = 0; i < 3; ++i) {
    // Three threads start /bin/true in a loop through the same runner the service uses, so forks
    // keep happening while install writes its copy.
    starters.emplace_back([&] {
      while (!stop) (void)runner->run(QStringLiteral("/bin/true"), {});
    });
  }
  QString failure;
  // Up to 25 installs, stopping at the first failure and keeping its description for the message.
  for (int round = 0; round < 25 && failure.isEmpty(); ++round) {
    if (auto report = service.install(); !report) failure = report.error().errorDescription();
  }
  // Threads are stopped and joined before the verdict, so no failing check returns while threads
  // still hold references to stop and runner.
  stop = true;
  for (std::thread& t : starters) t.join();
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void AgentServiceTest::installReportsFileErrors() {
  FakeEnvironment env;
  // A file where the agent's directory should be.
  env.createFile(env.homePath(QStringLiteral(".tallo/bin")), false);
  // The blocking file stays in place for every language's run, so each install fails the same way.
  const QString dir = env.homePath(QStringLiteral(".tallo/bin"));
  const Text prefix{QStringLiteral("创建目录 %1 失败：").arg(dir),
                    QStringLiteral("Creating the folder %1 failed: ").arg(dir)};
  for (const Language language : kLanguages) {
    const AppTranslation translation(language);
    QVERIFY(translation.isLoaded());
    const auto failed = makeService(env).install();
    QVERIFY(!failed.has_value());
    QCOMPARE(failed.error().kind(), AgentError::Kind::System);
    const QString description = failed.error().errorDescription();
    QVERIFY2(description.startsWith(prefix.in(language)), qPrintable(description));
  }
  // The folder step comes before any agent command, so none ran.
  QVERIFY(env.agent().calls().isEmpty());
}

void AgentServiceTest::restartAndReconnectNeedInstalledAgent() {
  FakeEnvironment env;
  env.relayUrl = QStringLiteral("https://r.example");
  const AgentService service = makeService(env);
  // The shipped copy is there, but these two use only the installed agent.
  QCOMPARE(service.restartDaemon().error().kind(), AgentError::Kind::NotFound);
  QCOMPARE(service.reconnectCodexHooks().error().kind(), AgentError::Kind::NotFound);
  QVERIFY(env.agent().calls().isEmpty());

  QDir().mkpath(QFileInfo(service.installedAgentURL()).absolutePath());
  QVERIFY(QFile::copy(env.agent().path(), service.installedAgentURL()));
  // Once the script is copied to the installed path, both calls succeed.
  QVERIFY(service.restartDaemon().has_value());
  // Codex absent: the hooks are installed anyway and the state is "not detected".
  const auto codex = service.reconnectCodexHooks();
  QVERIFY(codex.has_value());
  QCOMPARE(*codex, CodexHook::NotDetected);
  QCOMPARE(env.agent().calls(),
           (QStringList{QStringLiteral("install-daemon --relay https://r.example"),
                        QStringLiteral("install-hooks --tool codex")}));

  // The canned failure must match the full argument list, including --relay, because restartDaemon
  // passes the relay URL.
  env.agent().respond({QStringLiteral("install-daemon"), QStringLiteral("--relay"),
                       QStringLiteral("https://r.example")},
                      {}, "tallo-agent: bootstrap failed\n", 1);
  // No translation is installed, so the Chinese source text is expected.
  QCOMPARE(service.restartDaemon().error().errorDescription(),
           QStringLiteral("tallo-agent install-daemon 失败：tallo-agent: bootstrap failed"));
}

void AgentServiceTest::uninstallAndPayload() {
  FakeEnvironment env;
  const AgentService service = makeService(env);
  // Works with only the shipped copy (the installed agent was deleted).
  QVERIFY(service.uninstall().has_value());
  // A failing uninstall reports the trimmed stderr in the command form.
  env.agent().respond(kUninstall, {}, "tallo-agent: keystore: gone\n", 1);
  QCOMPARE(service.uninstall().error().errorDescription(),
           QStringLiteral("tallo-agent uninstall 失败：tallo-agent: keystore: gone"));

  const QByteArray payload =
      R"({"v":1,"addr":"192.168.1.5:47600","s":"abc","did":"Mac","exp":1700000180})";
  // A blank line and a space before the payload and CRLF after it: qrPayload must return the JSON
  // with that surrounding whitespace removed.
  env.agent().respond(kPairEmit, "\n " + payload + "\r\n");
  QCOMPARE(service.qrPayload().value(), QString::fromUtf8(payload));
  QCOMPARE(env.agent().calls(),
           (QStringList{QStringLiteral("uninstall"), QStringLiteral("uninstall"),
                        QStringLiteral("pair --emit")}));

  ServiceConfig none = env.config();
  // With no shipped copy and nothing installed, both qrPayload and uninstall fail with NotFound.
  none.agentResourcePath.clear();
  QCOMPARE(makeService(env, none).qrPayload().error().kind(), AgentError::Kind::NotFound);
  QCOMPARE(makeService(env, none).uninstall().error().kind(), AgentError::Kind::NotFound);
}

// These tests create no widgets, so no GUI application object is needed.
QTEST_GUILESS_MAIN(AgentServiceTest)
#include "app_service_test.moc"

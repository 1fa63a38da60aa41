// The control window over the real tallo-agent, offscreen, in a scratch home on both platforms'
// paths: install puts the agent, the Claude Code hooks and the login service in place and shows
// the installed screen with Claude Code healthy; uninstall takes it all away again and shows
// the setup screen. Only the service managers (launchctl, systemctl) and pgrep are fakes.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "app/content_view.h"
#include "app/tool_rows.h"
#include "fake_agent.h"

using namespace tallo::app;
using tallo::app::testing::FakeClock;
using tallo::app::testing::FakeEnvironment;
using tallo::app::testing::FakeTicker;

// Drives one ContentView through a full install and uninstall for each platform row, using the
// tallo-agent built from this tree. Platform is registered as a metatype so the data table can
// carry it through QFETCH. Environment variables are set before the view is built, so every agent
// process it starts uses the scratch home, the file keystore and the service-manager programs
// under TALLO_FAKES_DIR, which share one state directory. Each wait polls until its timeout and
// then reports the visible screens and the view state. The checks after each wait read back the
// files the agent wrote or removed.
Q_DECLARE_METATYPE(Platform)

namespace {

// Every agent step runs a real program; generous for a loaded machine.
constexpr int kWait = 20000;

// Resolves a path under the build's binary directory, which TALLO_BIN_DIR fixes at compile time.
QString fromBuild(const char* relative) {
  return QStringLiteral(TALLO_BIN_DIR "/") + QLatin1String(relative);
}
// Path of the same-named program under TALLO_FAKES_DIR; the agent learns it through the
// TALLO_TOOL_* variables below.
QString fake(const char* tool) { return QStringLiteral(TALLO_FAKES_DIR "/") + QLatin1String(tool); }

// Sets environment variables for the agent processes the app starts, restored afterwards.
class ScopedEnv {
 public:
  // Puts back each variable's first saved value; a null saved value means the variable did not
  // exist before, so it is unset again rather than left empty.
  ~ScopedEnv() {
    for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
      if (it.value().isNull()) {
        qunsetenv(it.key().constData());
      } else {
        qputenv(it.key().constData(), it.value());
      }
    }
  }
  void set(const char* name, const QString& value) {
    // Only the first set() of a name records the old value, so setting the same name twice still
    // restores what was there before the first call.
    if (!m_saved.contains(name)) m_saved.insert(name, qgetenv(name));
    qputenv(name, value.toUtf8());
  }

 private:
  // Keyed by variable name; qgetenv gives a null QByteArray for an unset variable, which the
  // destructor treats as "unset it".
  QMap<QByteArray, QByteArray> m_saved;
};

}  // namespace

class AppE2ETest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void installThenUninstall_data();
  void installThenUninstall();
};

void AppE2ETest::installThenUninstall_data() {
  QTest::addColumn<Platform>("platform");
  // Row names are labels only; the Platform value picks the service-file path and the
  // TALLO_PLATFORM value set below.
  QTest::newRow("linux, systemd user unit") << Platform::Linux;
  QTest::newRow("mac, LaunchAgent") << Platform::Mac;
}

void AppE2ETest::installThenUninstall() {
  QFETCH(Platform, platform);
  FakeEnvironment env;
  QVERIFY(env.isValid());
  env.setDaemonRunning(true);
  QDir(env.home()).mkpath(QStringLiteral(".claude/projects"));  // Claude Code has been used
  // The state directory sits beside the scratch home, not inside it, and both TALLO_FAKE_*_STATE
  // variables point at it.
  const QString state = env.homePath(QStringLiteral("../manager-state"));
  QDir().mkpath(state);

  ScopedEnv vars;
  // vars is declared before view, so the view is destroyed first and these values stay in place
  // for as long as it can start agent processes.
  vars.set("HOME", env.home());
  vars.set("TALLO_KEYSTORE", QStringLiteral("file"));
  vars.set("TALLO_PLATFORM",
           platform == Platform::Mac ? QStringLiteral("mac") : QStringLiteral("linux"));
  vars.set("TALLO_TOOL_LAUNCHCTL", fake("launchctl"));
  vars.set("TALLO_TOOL_SYSTEMCTL", fake("systemctl"));
  vars.set("TALLO_FAKE_LAUNCHCTL_STATE", state);
  vars.set("TALLO_FAKE_SYSTEMCTL_STATE", state);
  // Replaces whatever the test session had with an empty value, so the session's own setting does
  // not reach the agent processes.
  vars.set("XDG_CONFIG_HOME", QString());

  ServiceConfig config = env.config(platform);
  // Makes the freshly built tallo-agent the shipped copy, so install copies the real binary into
  // the scratch home.
  config.agentResourcePath = fromBuild("tallo-agent");
  auto service = std::make_shared<const AgentService>(config, std::make_shared<QProcessRunner>());
  // Taken before install so the same path can be checked to appear after install and vanish after
  // uninstall.
  const QString serviceFile = service->daemonPlistURL();
  auto clock = std::make_shared<FakeClock>(QDateTime::currentDateTimeUtc());
  ContentView view(service, clock, std::make_unique<FakeTicker>());
  view.show();
  // Finds a widget by object name. isVisibleTo(&view) is false for a screen the view has hidden,
  // and a name that is not found also reads false.
  auto shown = [&](const char* name) {
    QWidget* w = view.findChild<QWidget*>(QString::fromLatin1(name));
    return w != nullptr && w->isVisibleTo(&view);
  };
  // What the window shows, for a failed wait.
  auto describe = [&] {
    const ViewState& s = view.state();
    QStringList screens;
    for (const char* name : {"setupScreen", "progressScreen", "installedScreen"}) {
      if (shown(name)) screens << QString::fromLatin1(name);
    }
    return QStringLiteral("shown: %1; installed %2, running %3, busy \"%4\", error \"%5\"")
        .arg(screens.join(QLatin1Char(',')))
        .arg(s.installed)
        .arg(s.daemonRunning)
        .arg(s.busy.value_or(QString()), s.errorMessage.value_or(QString()));
  };
  // Nothing is installed in the scratch home yet, so the first screen must be setup.
  QTRY_VERIFY2_WITH_TIMEOUT(shown("setupScreen"), qPrintable(describe()), kWait);

  view.findChild<QPushButton*>(QStringLiteral("installButton"))->click();
  QTRY_VERIFY2_WITH_TIMEOUT(shown("installedScreen"), qPrintable(describe()), kWait);
  // Polled on its own rather than compared once, so the test does not rely on the hook status
  // being final when the installed screen first shows.
  QTRY_COMPARE_WITH_TIMEOUT(view.state().claudeStatus, ToolHookStatus::Healthy, kWait);
  QVERIFY2(!view.state().errorMessage, qPrintable(view.state().errorMessage.value_or(QString())));
  const QString installed = env.homePath(QStringLiteral(".tallo/bin/tallo-agent"));
  QVERIFY(QFileInfo(installed).isExecutable());
  QVERIFY(QFileInfo::exists(serviceFile));
  QFile settings(env.homePath(QStringLiteral(".claude/settings.json")));
  QVERIFY(settings.open(QIODevice::ReadOnly));
  // The hook command must name the installed copy's absolute path, so this also proves that the
  // hooks point at the copy and not at the build tree.
  QVERIFY(settings.readAll().contains(
      (installed + QStringLiteral(" hook --tool claude --event Stop")).toUtf8()));
  settings.close();
  QVERIFY(QFileInfo::exists(env.homePath(QStringLiteral(".tallo/pairing-secret"))));
  // No translation is installed in this test, so the badge shows its Chinese source text.
  QCOMPARE(view.findChild<ToolRow*>(QStringLiteral("claudeRow"))->badge()->text(),
           QStringLiteral("已接入"));

  view.findChild<QPushButton*>(QStringLiteral("uninstallButton"))->click();
  // Taken straight after the click with no wait, so the confirmation box must already exist by
  // then.
  QMessageBox* box = view.uninstallConfirmation();
  QVERIFY(box != nullptr);
  box->findChild<QPushButton*>(QStringLiteral("confirmUninstallButton"))->click();
  QTRY_VERIFY2_WITH_TIMEOUT(shown("setupScreen"), qPrintable(describe()), kWait);
  QVERIFY2(!view.state().errorMessage, qPrintable(view.state().errorMessage.value_or(QString())));
  QVERIFY(!QFileInfo::exists(serviceFile));
  QVERIFY(!QFileInfo::exists(env.homePath(QStringLiteral(".tallo/pairing-secret"))));
  // The same QFile is reopened: settings.json must still exist after uninstall, with the claude
  // hook lines removed.
  QVERIFY(settings.open(QIODevice::ReadOnly));
  QVERIFY(!settings.readAll().contains("hook --tool claude"));
}

QTEST_MAIN(AppE2ETest)
#include "app_e2e_test.moc"

// The control window driven against a fake agent in a scratch home, offscreen: which screen it
// shows, its operations with their progress texts and errors, the service recovery and its
// escalation, the tool rows and their recovery actions, the pairing code's expiry at the tick,
// and the uninstall confirmation. Every case runs in both languages (the global rows "zh" and
// "en"), with the texts expected in each; and every screen state is read for text the English
// window must not show.
#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "app/content_view.h"
#include "app/pairing_section.h"
#include "app/tool_rows.h"
#include "fake_agent.h"
#include "languages.h"
#include "screen_states.h"

using namespace tallo::app;
using namespace std::chrono_literals;
using tallo::app::testing::checkArgs;
using tallo::app::testing::FakeClock;
using tallo::app::testing::FakeEnvironment;
using tallo::app::testing::FakeTicker;
using tallo::app::testing::kInstallDaemon;
using tallo::app::testing::kInstallHooks;
using tallo::app::testing::kPairEmit;
using tallo::app::testing::kUninstall;
using tallo::app::testing::Text;
using tallo::app::testing::tx;

// Drives the control window end to end without a real service. Each case fills a Fixture's fake
// environment and agent with canned replies, blocks, created or removed files and a running or
// stopped daemon, and only then opens the window. Opening builds an AgentService over the scratch
// config with a real QProcessRunner, plus a fake clock and a ticker the test fires by hand. Tests
// act through clicks, run* calls and handleApplicationStateChanged, then wait with QTRY for the
// background agent commands. Blocking a command and then releasing it holds an operation mid-run
// so its progress screen can be read. The metatype declaration lets QFETCH carry ToolHookStatus
// columns.
Q_DECLARE_METATYPE(ToolHookStatus)

namespace {

// In milliseconds, as the QTRY_*_WITH_TIMEOUT macros take it. They poll while spinning the event
// loop, so a slow step only delays a case up to this bound before it fails.
constexpr int kWait = 15000;  // upper bound for any background step of the fake agent

// One line in the JSON form the hook check prints. The counts are fixed at 11 required, 11
// installed and none missing, so a row differs only by `status`. For example, report("trusted")
// gives {"status":"trusted",...} followed by a newline.
QByteArray report(const char* status) {
  return QByteArray(R"({"status":")") + status +
         R"(","installedEvents":11,"requiredEvents":11,"missingEvents":0,"untrustedEvents":0})" +
         "\n";
}

// Builds a pairing payload whose "exp" is the whole seconds of `at`; anything under a second is
// dropped by toSecsSinceEpoch. With the fixture clock, now + 180 s gives "exp":1700000180. The
// trailing newline is trimmed by the view, as the regenerate case checks against fresh.trimmed().
QByteArray payloadExpiringAt(const QDateTime& at) {
  return QByteArray(
             R"({"v":1,"addr":"192.168.1.20:47600","s":"c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0","did":"Test Mac","exp":)") +
         QByteArray::number(at.toSecsSinceEpoch()) + "}\n";
}

// One window over a fake environment; set the environment up before calling open().
struct Fixture {
  // Scratch home plus fake agent. Replies, blocks and file effects must be set here before open()
  // for the first refresh to see them.
  FakeEnvironment env;
  // Shared with the view so the test can advance time and read the sleeps the view asked for. It
  // starts at a fixed UTC instant, so every expiry is exact arithmetic.
  std::shared_ptr<FakeClock> clock =
      std::make_shared<FakeClock>(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
  // Non-owning pointer to the ticker the view owns. It is null until open() and valid only while
  // `view` lives.
  FakeTicker* ticker = nullptr;
  std::unique_ptr<ContentView> view;

  // The daemon counts as running by default; recovery cases switch it off before open().
  Fixture() { env.setDaemonRunning(true); }

  // Marks the system installed (the login service file) and puts the agent in ~/.tallo/bin.
  void installed() { env.markInstalled(); }
  // Creates the directory whose presence makes Claude count as found. Without it the Claude row
  // reads as not detected, as Codex does when codexPresent() is not called.
  void claudePresent() { QDir(env.home()).mkpath(QStringLiteral(".claude/projects")); }
  void codexPresent() { QDir(env.home()).mkpath(QStringLiteral(".codex")); }

  // Order matters: the raw ticker pointer is taken before ownership moves into the view. The
  // service reads the scratch config, so every agent call and file check lands in the fake home.
  // show() puts the widgets on screen so the visibility checks mean something.
  void open() {
    auto ownedTicker = std::make_unique<FakeTicker>();
    ticker = ownedTicker.get();
    auto service =
        std::make_shared<const AgentService>(env.config(), std::make_shared<QProcessRunner>());
    view = std::make_unique<ContentView>(service, clock, std::move(ownedTicker));
    view->show();
  }

  template <class T = QWidget>
  T* find(const char* name) const {
    T* widget = view->findChild<T*>(QString::fromLatin1(name));
    if (widget == nullptr) qFatal("no widget named %s", name);
    return widget;
  }
  // isVisibleTo(view) asks whether the widget shows within the window, whatever the offscreen
  // window's own exposure.
  bool shown(const char* name) const { return find(name)->isVisibleTo(view.get()); }
  QString text(const char* name) const { return find<QLabel>(name)->text(); }
  // The object name is the tool name plus "Row", for example "claudeRow". Unlike find(), this
  // returns null instead of aborting when no such row exists.
  ToolRow* row(const QString& tool) const {
    return view->findChild<ToolRow*>(tool + QStringLiteral("Row"));
  }
  // Texts of the buttons on screen in the window.
  QStringList visibleButtons() const {
    QStringList texts;
    for (QPushButton* button : view->findChildren<QPushButton*>()) {
      if (button->isVisibleTo(view.get())) texts << button->text();
    }
    return texts;
  }
  // Counts entries equal to the whole command line. So "install-hooks" does not count
  // "install-hooks --tool codex", which the both-rows case relies on.
  int callCount(const QString& call) const { return env.agent().calls().count(call); }
};

// The texts of the labels and buttons on screen under `root`, in the order they were made.
QStringList textsOnScreen(const QWidget* root) {
  QStringList texts;
  for (const QWidget* widget : root->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(root)) continue;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) texts << label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) texts << button->text();
  }
  texts.removeAll(QString());
  return texts;
}

// Everything the user can read in the window and its open confirmation: window titles, and the
// texts and tooltips of the labels and buttons on screen.
QStringList everyReadableText(const ContentView& view) {
  QStringList texts;
  std::vector<const QWidget*> windows{&view};
  if (view.uninstallConfirmation() != nullptr) windows.push_back(view.uninstallConfirmation());
  for (const QWidget* window : windows) {
    texts << window->windowTitle() << window->toolTip() << textsOnScreen(window);
    for (const QWidget* widget : window->findChildren<QWidget*>()) {
      if (widget->isVisibleTo(window)) texts << widget->toolTip();
    }
  }
  texts.removeAll(QString());
  return texts;
}

// The window is as tall as its content needs, or its minimum height: no blank space is left
// under the last widget on screen.
bool fitsItsContent(const ContentView& view) {
  int bottom = 0;
  for (const QWidget* child : view.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!child->isWindow() && child->isVisibleTo(&view)) {
      bottom = qMax(bottom, child->geometry().bottom() + 1);
    }
  }
  const int needed = bottom + view.layout()->contentsMargins().bottom();
  return view.height() == qMax(ContentView::kMinimumHeight, needed);
}

}  // namespace

// The global data rows make QTest run every test function once per language. init() installs that
// row's translation and cleanup() drops it, so no case sees the previous row's language.
class ContentViewTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase_data() { tallo::app::testing::addLanguageRows(); }
  void init();
  void cleanup() { m_language.reset(); }

  void setupScreenWithoutServiceFile();
  void installShowsProgressThenInstalledScreen();
  void failedInstallShowsErrorUntilNextOperation();
  void serviceRecoveryEscalatesAfterOneRestart();
  void failedRestartKeepsFirstForm();
  void toolRowsAndRecovery_data();
  void toolRowsAndRecovery();
  void bothRowsOfferTheirOwnRecovery();
  void pairingCodeExpiresAtTick();
  void expiryOfPayloads_data();
  void expiryOfPayloads();
  void pairingFailureWithoutCode();
  void activationRefreshesAndMakesNewCode();
  void uninstallConfirmation();
  void uninstallDropsPendingCode();
  void everyScreenStateReadsInItsLanguage();

 private:
  // Holds the translation installed for the current global row from init() until cleanup().
  tallo::app::testing::LanguageRow m_language;
};

// QFETCH_GLOBAL reads the running row's language. Failing here stops a case whose English
// expectations would otherwise be compared against untranslated text.
void ContentViewTest::init() {
  QFETCH_GLOBAL(Language, language);
  QVERIFY2(m_language.install(language), "the app's translation could not be loaded");
}

// No service file exists, so the window shows setup even though Claude's directory exists. The
// 5000 ms ticker period is the tick the expiry checks run on.
void ContentViewTest::setupScreenWithoutServiceFile() {
  Fixture f;
  f.claudePresent();
  f.open();
  QCOMPARE(f.view->windowTitle(), QStringLiteral("Tallo"));
  QCOMPARE(f.ticker->period(), 5000ms);
  // The fake environment records the pgrep calls used to look for the daemon, so the first one
  // marks the first refresh.
  QTRY_VERIFY_WITH_TIMEOUT(!f.env.pgrepCalls().isEmpty(), kWait);  // the first refresh ran
  QVERIFY(f.shown("setupScreen"));
  QVERIFY(!f.shown("installedScreen"));
  QVERIFY(!f.shown("progressScreen"));
  QVERIFY(!f.shown("errorLine"));
  QCOMPARE(f.text("headerTitle"), tx("Tallo 控制面板", "Tallo Control Panel"));
  QCOMPARE(f.visibleButtons(), QStringList{tx("安装并接入", "Install and Connect")});
  QCOMPARE(
      textsOnScreen(f.find("setupScreen")),
      (QStringList{
          tx("把这台电脑接入 Tallo", "Connect this computer to Tallo"),
          tx("安装会做两件事，都在你自己的电脑上：",
             "Installing does two things, both on your own computer:"),
          tx("给本机 AI 工具加 Tallo hook（Claude Code；检测到 Codex 时也会接入），"
             "用来感知忙 / 等待 / 完成。",
             "Adds Tallo hooks to the AI tools on this computer (Claude Code, and Codex when it's "
             "found) to tell when they're busy, waiting or done."),
          tx("装一个登录时自启的后台助手，把状态发到你的手机。",
             "Installs a background service that starts when you log in and sends the status to "
             "your phone."),
          tx("不采集你的代码或对话，只发状态。Codex 接入后需在 Codex 的 /hooks "
             "里确认信任。随时可在这里卸载。",
             "Your code and conversations are never collected, only the status. Once Codex is "
             "connected, confirm that you trust the hooks in Codex's /hooks. You can uninstall "
             "here at any time."),
          tx("安装并接入", "Install and Connect"),
      }));
  // Both stay NotDetected even with Claude's directory present, because no check runs before
  // install.
  QCOMPARE(f.view->state().claudeStatus, ToolHookStatus::NotDetected);
  QCOMPARE(f.view->state().codexStatus, ToolHookStatus::NotDetected);
  QCOMPARE(f.view->width(), 460);
  QVERIFY(f.view->height() >= 420);
  // Not installed: no agent command runs at all.
  QTest::qWait(50);
  // An absence cannot be awaited with QTRY, so the fixed 50 ms wait above gives any stray
  // background command time to be recorded.
  QVERIFY(f.env.agent().calls().isEmpty());
}

// install-daemon creating the unit file makes the refresh after install see the system installed.
// Blocking install-hooks holds the operation on its first step, so the progress screen can be
// read.
void ContentViewTest::installShowsProgressThenInstalledScreen() {
  Fixture f;
  f.claudePresent();
  f.env.agent().respond(checkArgs(QStringLiteral("claude")), report("trusted"));
  f.env.agent().respond(kPairEmit, payloadExpiringAt(f.clock->now().addSecs(180)));
  f.env.agent().createsFile(kInstallDaemon, f.env.unitPath());
  f.env.agent().block(kInstallHooks);
  f.open();
  QTRY_VERIFY_WITH_TIMEOUT(!f.env.pgrepCalls().isEmpty(), kWait);

  // The click sets busy before it returns, which is why the next checks need no QTRY.
  f.find<QPushButton>("installButton")->click();
  const QString installing = tx("正在安装…", "Installing…");
  QCOMPARE(f.view->state().busy, std::optional<QString>(installing));
  QVERIFY(f.shown("progressScreen"));
  QVERIFY(!f.shown("setupScreen"));
  QVERIFY(f.shown("headerTitle"));
  QCOMPARE(f.text("progressText"), installing);
  QVERIFY(f.visibleButtons().isEmpty());
  // No second operation starts while one runs.
  f.view->runUninstall();
  f.view->runRestart();
  // The busy text is unchanged, so neither call replaced the running operation.
  QCOMPARE(f.view->state().busy, std::optional<QString>(installing));

  // Once released, the install continues its remaining steps and the window refreshes into the
  // installed screen.
  f.env.agent().release(kInstallHooks);
  QTRY_VERIFY_WITH_TIMEOUT(f.shown("installedScreen"), kWait);
  QTRY_COMPARE_WITH_TIMEOUT(f.view->state().claudeStatus, ToolHookStatus::Healthy, kWait);
  QTRY_VERIFY_WITH_TIMEOUT(f.view->state().qrPayload.has_value(), kWait);
  // The pairing code is requested between the hook install and the daemon install. Only the first
  // three calls are compared, because checks follow later.
  QCOMPARE(f.env.agent().calls().mid(0, 3),
           (QStringList{QStringLiteral("install-hooks"), QStringLiteral("pair --emit"),
                        QStringLiteral("install-daemon")}));
  // The ignored uninstall and restart did not run afterwards either: there is no uninstall, and
  // exactly one daemon install.
  QCOMPARE(f.callCount(QStringLiteral("uninstall")), 0);
  QCOMPARE(f.callCount(QStringLiteral("install-daemon")), 1);

  QCOMPARE(f.text("statusText"), tx("桌面助手运行中", "Background service running"));
  QVERIFY(!f.shown("notRunningRecovery"));
  QCOMPARE(f.text("toolsTitle"), tx("工具接入", "AI Tools"));
  ToolRow* claude = f.row(QStringLiteral("claude"));
  QCOMPARE(claude->badge()->text(), tx("已接入", "Connected"));
  QCOMPARE(claude->badge()->symbolName(), QStringLiteral("checkmark.seal.fill"));
  QVERIFY(!claude->detailLabel()->isVisibleTo(f.view.get()));
  QVERIFY(!claude->recovery()->isVisibleTo(f.view.get()));
  ToolRow* codex = f.row(QStringLiteral("codex"));
  QCOMPARE(codex->badge()->text(), tx("未检测到", "Not found"));
  QCOMPARE(codex->detailLabel()->text(),
           tx("这台电脑上还没检测到 Codex。安装并使用后，Tallo 会自动接入。",
              "Codex wasn't found on this computer. Once you install and use it, Tallo connects "
              "to it automatically."));
  QVERIFY(!codex->recovery()->isVisibleTo(f.view.get()));
  QVERIFY(f.shown("qrCode"));
  QVERIFY(!f.shown("qrPlaceholder"));
  QCOMPARE(f.text("pairingIntro"),
           tx("用手机打开 Tallo →「扫码配对」，扫下面的二维码完成配对。",
              "On your phone, open Tallo → \"Scan to Pair\" and scan this code."));
  QCOMPARE(f.text("pairingWarning"),
           tx("二维码含配对密钥，别截图外发；约 3 分钟后过期。",
              "The QR code holds your pairing key, so don't share screenshots of it. It expires "
              "in about 3 minutes."));
  // With a healthy service and a code on screen, Uninstall is the only action offered.
  QCOMPARE(f.visibleButtons(), QStringList{tx("卸载", "Uninstall")});
}

// The failing install writes nothing to stdout, exits 1, and puts stray spaces and blank lines
// around its stderr.
void ContentViewTest::failedInstallShowsErrorUntilNextOperation() {
  Fixture f;
  f.env.agent().respond(kInstallHooks, {}, "  tallo-agent: read settings: permission denied\n\n",
                        1);
  f.open();
  QTRY_VERIFY_WITH_TIMEOUT(!f.env.pgrepCalls().isEmpty(), kWait);
  f.find<QPushButton>("installButton")->click();
  QTRY_VERIFY_WITH_TIMEOUT(f.shown("errorLine"), kWait);
  // The agent's own words stay as it wrote them; only the framing is translated.
  QCOMPARE(f.text("errorLine"),
           tx("tallo-agent install-hooks 失败：tallo-agent: read settings: permission denied",
              "tallo-agent install-hooks failed: tallo-agent: read settings: permission denied"));
  QVERIFY(f.shown("setupScreen"));
  // A failure ends the operation: busy is cleared and the setup screen with its button returns.
  QVERIFY(!f.view->state().busy);
  QCOMPARE(f.visibleButtons(), QStringList{tx("安装并接入", "Install and Connect")});

  // The next operation clears the line at once.
  f.env.agent().block(kInstallHooks);
  f.find<QPushButton>("installButton")->click();
  // Checked without waiting, so the click clears the line synchronously.
  QVERIFY(!f.shown("errorLine"));
  QVERIFY(f.shown("progressScreen"));
  f.env.agent().release(kInstallHooks);
  // The reply set above still fails with exit 1, so the released run shows the error again.
  QTRY_VERIFY_WITH_TIMEOUT(f.shown("errorLine"), kWait);
}

// Installed but stopped, with a code ready, gives the first recovery form with its single restart
// button.
void ContentViewTest::serviceRecoveryEscalatesAfterOneRestart() {
  Fixture f;
  f.installed();
  f.env.setDaemonRunning(false);
  f.env.agent().respond(kPairEmit, payloadExpiringAt(f.clock->now().addSecs(180)));
  f.open();
  QTRY_VERIFY_WITH_TIMEOUT(f.shown("installedScreen"), kWait);
  QTRY_VERIFY_WITH_TIMEOUT(f.view->state().qrPayload.has_value(), kWait);
  QCOMPARE(f.text("statusText"), tx("已安装，但未在运行", "Installed, but not running"));
  QVERIFY(f.shown("notRunningFirstForm"));
  QVERIFY(!f.shown("notRunningSecondForm"));
  QCOMPARE(f.text("notRunningText"),
           tx("后台助手没在运行，手机会收不到状态。",
              "The background service isn't running, so your phone gets no status updates."));
  QCOMPARE(f.find<QPushButton>("restartButton")->text(),
           tx("重启助手", "Restart Background Service"));

  // A restart runs install-daemon; blocking it holds the progress text on screen for the next
  // check.
  f.env.agent().block(kInstallDaemon);
  f.find<QPushButton>("restartButton")->click();
  QCOMPARE(f.text("progressText"), tx("正在重启助手…", "Restarting the background service…"));
  f.env.agent().release(kInstallDaemon);
  // After the restart command succeeds, the view waits 2000 ms on its clock, exactly once, before
  // looking again. The daemon is still down, so restartAttempted turns on the second form.
  QTRY_VERIFY_WITH_TIMEOUT(!f.view->state().busy, kWait);
  QVERIFY(f.view->state().restartAttempted);
  QCOMPARE(f.clock->sleeps(), std::vector<std::chrono::milliseconds>{2000ms});
  QVERIFY(f.shown("notRunningSecondForm"));
  QVERIFY(!f.shown("notRunningFirstForm"));
  const QString warning = f.find<tallo::app::style::SymbolLabel>("notRunningWarning")->text();
  QCOMPARE(warning,
           tx("重启后助手仍未运行。多半是配对已损坏——请点下方「卸载」，然后重新安装并配对。",
              "The background service still isn't running after the restart. The pairing is "
              "probably damaged: click \"Uninstall\", then install and pair again."));
  // The warning names the uninstall button as the button reads.
  QVERIFY(warning.contains(f.find<QPushButton>("uninstallButton")->text()));
  QCOMPARE(f.find<QPushButton>("retryRestartButton")->text(), tx("再试一次重启", "Restart Again"));

  // A further restart that leaves the service down keeps the warning.
  f.find<QPushButton>("retryRestartButton")->click();
  QTRY_VERIFY_WITH_TIMEOUT(!f.view->state().busy, kWait);
  // Two daemon installs: the first restart and the retry.
  QCOMPARE(f.callCount(QStringLiteral("install-daemon")), 2);
  QVERIFY(f.shown("notRunningSecondForm"));

  // Coming back from the progress screens did not ask for another pairing code.
  QCOMPARE(f.callCount(QStringLiteral("pair --emit")), 1);

  // Once the service is seen running, the block goes and the row turns green.
  f.env.setDaemonRunning(true);
  // Activation rechecks synchronously. Seeing the daemon running clears restartAttempted, and the
  // recovery block goes without any wait.
  f.view->handleApplicationStateChanged(Qt::ApplicationActive);
  QVERIFY(!f.view->state().restartAttempted);
  QVERIFY(!f.shown("notRunningRecovery"));
  QCOMPARE(f.text("statusText"), tx("桌面助手运行中", "Background service running"));
}

// The restart command itself fails with exit 1 here.
void ContentViewTest::failedRestartKeepsFirstForm() {
  Fixture f;
  f.installed();
  f.env.setDaemonRunning(false);
  f.env.agent().respond(kInstallDaemon, {}, "tallo-agent: systemctl failed\n", 1);
  f.open();
  QTRY_VERIFY_WITH_TIMEOUT(f.shown("installedScreen"), kWait);
  f.find<QPushButton>("restartButton")->click();
  QTRY_VERIFY_WITH_TIMEOUT(f.shown("errorLine"), kWait);
  QCOMPARE(f.text("errorLine"),
           tx("tallo-agent install-daemon 失败：tallo-agent: systemctl failed",
              "tallo-agent install-daemon failed: tallo-agent: systemctl failed"));
  // A failed restart command does not count as an attempt: the first form stays, and the 2000 ms
  // wait is never asked for.
  QVERIFY(!f.view->state().restartAttempted);
  QVERIFY(f.shown("notRunningFirstForm"));
  QVERIFY(f.clock->sleeps().empty());
}

// Each Text column holds both languages and is read through its call operator in the current one.
// An empty Text stands for "no such element", as the column notes say.
void ContentViewTest::toolRowsAndRecovery_data() {
  QTest::addColumn<QString>("tool");
  QTest::addColumn<QByteArray>("stdOut");
  QTest::addColumn<QByteArray>("stdErr");
  QTest::addColumn<ToolHookStatus>("status");
  QTest::addColumn<Text>("badge");
  QTest::addColumn<Text>("detail");   // text under the row; empty: none
  QTest::addColumn<Text>("message");  // recovery message; empty: no recovery block
  QTest::addColumn<Text>("button");
  QTest::addColumn<Text>("progress");      // progress text of the action; empty: refresh only
  QTest::addColumn<QString>("firstCall");  // the first agent command the action runs

  // Literals in the table are UTF-8, so they are decoded as such, not as Latin-1.
  const auto t = [](const char* zh, const char* en) {
    return Text{QString::fromUtf8(zh), QString::fromUtf8(en)};
  };
  const Text none;
  const Text connected = t("已接入", "Connected");
  const Text incomplete = t("接入不全", "Incomplete");
  const Text serviceError = t("组件异常", "Service error");
  const Text cannotCheck = t("无法检查", "Can't check");
  const Text unavailable = t("Tallo 桌面助手组件不可用，无法检查接入。",
                             "Tallo's background service can't be used, so the connection can't "
                             "be checked.");
  const Text repair = t("修复桌面助手", "Repair Background Service");
  const Text repairing = t("正在修复桌面助手…", "Repairing the background service…");
  const Text failed = t("读取接入配置失败，文件可能不可读或损坏。",
                        "Couldn't read the connection settings. The file may be unreadable or "
                        "damaged.");
  const Text checkAgain = t("重新检查", "Check Again");
  // This is the stderr of an agent that does not know the check flag. Paired with empty stdout,
  // the test gives it exit code 2, which the view reads as AgentUnavailable.
  const QByteArray oldAgent = "flag provided but not defined: -check\n";

  // Rows without a recovery block leave firstCall empty; the test returns before using it.
  QTest::newRow("claude healthy") << "claude" << report("trusted") << QByteArray()
                                  << ToolHookStatus::Healthy << connected << none << none << none
                                  << none << "";
  QTest::newRow("codex needs trust")
      << "codex" << report("needs_trust") << QByteArray() << ToolHookStatus::NeedsTrust
      << t("未信任", "Not trusted")
      << t("Tallo 已接入 Codex，但 Codex 默认不运行未信任的 hook。请信任 Tallo：终端版运行 "
           "/hooks 确认信任；客户端版可直接对话让它「信任 Tallo 的 hooks」。"
           "信任后回到本窗口会自动更新。",
           "Tallo is connected to Codex, but Codex doesn't run hooks it doesn't trust. Trust "
           "Tallo: in the terminal version, run /hooks and confirm; in the desktop app, just ask "
           "it to \"trust Tallo's hooks\". This window updates when you come back to it.")
      << none << none << none << "";
  // Claude's reconnect runs plain install-hooks with the generic repair text, while Codex's runs
  // with --tool codex and its own text.
  QTest::newRow("claude hooks missing")
      << "claude" << report("hooks_missing") << QByteArray() << ToolHookStatus::HooksMissing
      << incomplete << none
      << t("Tallo 的 hook 没有完整写入 Claude Code，状态无法上报。",
           "Some of Tallo's hooks are missing from Claude Code, so its status can't be reported.")
      << t("重新接入 Claude", "Reconnect Claude") << repairing << "install-hooks";
  QTest::newRow("codex hooks missing")
      << "codex" << report("hooks_missing") << QByteArray() << ToolHookStatus::HooksMissing
      << incomplete << none
      << t("Tallo 的 hook 没有完整写入 Codex，状态无法上报。",
           "Some of Tallo's hooks are missing from Codex, so its status can't be reported.")
      << t("重新接入 Codex", "Reconnect Codex") << t("正在重新接入 Codex…", "Reconnecting Codex…")
      << "install-hooks --tool codex";
  // For both tools the repair is the same plain install-hooks with the same progress text.
  QTest::newRow("claude agent unavailable")
      << "claude" << QByteArray() << oldAgent << ToolHookStatus::AgentUnavailable << serviceError
      << none << unavailable << repair << repairing << "install-hooks";
  QTest::newRow("codex agent unavailable")
      << "codex" << QByteArray() << oldAgent << ToolHookStatus::AgentUnavailable << serviceError
      << none << unavailable << repair << repairing << "install-hooks";
  // The recovery here is a refresh only, so firstCall is the check command itself and the progress
  // column is empty.
  QTest::newRow("claude check failed")
      << "claude" << report("check_failed") << QByteArray() << ToolHookStatus::CheckFailed
      << cannotCheck << none << failed << checkAgain << none
      << "install-hooks --tool claude --check --json";
  // Output that is not JSON also yields CheckFailed.
  QTest::newRow("codex check failed")
      << "codex" << QByteArray("garbage") << QByteArray() << ToolHookStatus::CheckFailed
      << cannotCheck << none << failed << checkAgain << none
      << "install-hooks --tool codex --check --json";
}

// The tool under test gets the row's reply; the other tool is trusted, so at most one recovery
// block shows.
void ContentViewTest::toolRowsAndRecovery() {
  QFETCH(QString, tool);
  QFETCH(QByteArray, stdOut);
  QFETCH(QByteArray, stdErr);
  QFETCH(ToolHookStatus, status);
  QFETCH(Text, badge);
  QFETCH(Text, detail);
  QFETCH(Text, message);
  QFETCH(Text, button);
  QFETCH(Text, progress);
  QFETCH(QString, firstCall);

  Fixture f;
  f.installed();
  f.claudePresent();
  f.codexPresent();
  const QString other =
      tool == QLatin1String("claude") ? QStringLiteral("codex") : QStringLiteral("claude");
  // Exit 2 only when stdout is empty, else 1. Even the healthy and needs-trust rows exit 1, so the
  // expected status comes from the JSON's status field.
  f.env.agent().respond(checkArgs(tool), stdOut, stdErr, stdOut.isEmpty() ? 2 : 1);
  f.env.agent().respond(checkArgs(other), report("trusted"));
  f.open();
  const auto statusOf = [&] {
    return tool == QLatin1String("claude") ? f.view->state().claudeStatus
                                           : f.view->state().codexStatus;
  };
  // Both tools exist, so the row's status arrives from its own check; QTRY waits for it.
  QTRY_COMPARE_WITH_TIMEOUT(statusOf(), status, kWait);
  ToolRow* row = f.row(tool);
  QCOMPARE(row->badge()->text(), badge());
  QCOMPARE(row->detailLabel()->isVisibleTo(f.view.get()), !detail().isEmpty());
  if (!detail().isEmpty()) QCOMPARE(row->detailLabel()->text(), detail());
  QCOMPARE(row->recovery()->isVisibleTo(f.view.get()), !message().isEmpty());
  // The other tool stays healthy, so its recovery must not appear.
  QCOMPARE(f.row(other)->recovery()->isVisibleTo(f.view.get()), false);
  if (message().isEmpty()) return;
  QCOMPARE(row->recovery()->message(), message());
  QCOMPARE(row->recovery()->button()->text(), button());

  // Waiting for the first refresh's pairing to finish means the busy state checked next belongs to
  // the recovery action alone.
  QTRY_VERIFY_WITH_TIMEOUT(!f.view->state().loadingQR, kWait);
  // The fake agent matches blocks by argument list, so "install-hooks --tool codex" becomes three
  // arguments.
  const QStringList argsOfFirstCall = firstCall.split(QLatin1Char(' '));
  const int before = f.callCount(firstCall);
  // Only operations with a progress text are held, so their progress screen can be read before
  // release.
  if (!progress().isEmpty()) f.env.agent().block(argsOfFirstCall);
  row->recovery()->button()->click();
  if (progress().isEmpty()) {
    // A refresh: no progress screen, the check runs again.
    QVERIFY(!f.view->state().busy);
    QTRY_COMPARE_WITH_TIMEOUT(f.callCount(firstCall), before + 1, kWait);
    return;
  }
  QCOMPARE(f.view->state().busy, std::optional<QString>(progress()));
  QCOMPARE(f.text("progressText"), progress());
  f.env.agent().release(argsOfFirstCall);
  QTRY_VERIFY_WITH_TIMEOUT(!f.view->state().busy, kWait);
  // Exactly one more run: the click started the action once.
  QCOMPARE(f.callCount(firstCall), before + 1);
  QVERIFY(!f.shown("errorLine"));
  QVERIFY(f.shown("installedScreen"));
}

// Both rows fail at once, and each button must run only its own tool's repair.
void ContentViewTest::bothRowsOfferTheirOwnRecovery() {
  Fixture f;
  f.installed();
  f.claudePresent();
  f.codexPresent();
  f.env.agent().respond(checkArgs(QStringLiteral("claude")), report("hooks_missing"), {}, 1);
  f.env.agent().respond(checkArgs(QStringLiteral("codex")), report("hooks_missing"), {}, 1);
  f.open();
  QTRY_COMPARE_WITH_TIMEOUT(f.view->state().codexStatus, ToolHookStatus::HooksMissing, kWait);
  QCOMPARE(f.view->state().claudeStatus, ToolHookStatus::HooksMissing);
  QTRY_VERIFY_WITH_TIMEOUT(!f.view->state().loadingQR, kWait);
  QVERIFY(f.row(QStringLiteral("claude"))->recovery()->isVisibleTo(f.view.get()));
  QVERIFY(f.row(QStringLiteral("codex"))->recovery()->isVisibleTo(f.view.get()));
  // Clearing the record makes calls[0] the first command the click ran.
  f.env.agent().clearCalls();
  f.row(QStringLiteral("codex"))->recovery()->button()->click();
  QTRY_VERIFY_WITH_TIMEOUT(!f.view->state().busy, kWait);
  const QStringList calls = f.env.agent().calls();
  QCOMPARE(calls.value(0), QStringLiteral("install-hooks --tool codex"));
  // Plain install-hooks would be Claude's repair; none ran.
  QCOMPARE(calls.count(QStringLiteral("install-hooks")), 0);
}

// The expiry is judged only when the ticker fires, never when the clock alone moves.
void ContentViewTest::pairingCodeExpiresAtTick() {
  Fixture f;
  f.installed();
  const QDateTime start = f.clock->now();
  f.env.agent().respond(kPairEmit, payloadExpiringAt(start.addSecs(180)));
  f.open();
  QTRY_VERIFY_WITH_TIMEOUT(f.view->state().qrPayload.has_value() && !f.view->state().loadingQR,
                           kWait);
  QCOMPARE(f.view->state().qrExpiresAt, std::optional<QDateTime>(start.addSecs(180)));
  auto* code = f.find<QRCodeView>("qrCode");
  QVERIFY(code->hasCode());
  QCOMPARE(code->opacity(), 1.0);
  QVERIFY(!f.shown("qrExpiredPrompt"));

  // Worked example: start + 179 s is before start + 180 s, so the tick leaves the code valid.
  f.clock->advance(179s);
  f.ticker->fire();
  QVERIFY(!f.view->state().qrExpired);
  f.clock->advance(1s);  // exactly at the expiry: expired
  f.ticker->fire();
  QVERIFY(f.view->state().qrExpired);
  // The expired code stays on screen, dimmed to kExpiredOpacity, with the prompt over it.
  QCOMPARE(code->opacity(), PairingSection::kExpiredOpacity);
  QVERIFY(f.shown("qrExpiredPrompt"));
  QCOMPARE(f.text("qrExpiredText"), tx("二维码已过期，请刷新", "This QR code has expired."));
  QCOMPARE(f.find<QPushButton>("regenerateButton")->text(), tx("重新生成二维码", "New QR Code"));

  // Regenerate: a progress indicator over the dimmed code, then a fresh code at full opacity.
  const QByteArray fresh = payloadExpiringAt(f.clock->now().addSecs(180));
  // The new code expires 180 s after the current fake time, that is start + 360 s.
  f.env.agent().respond(kPairEmit, fresh);
  f.env.agent().block(kPairEmit);
  f.find<QPushButton>("regenerateButton")->click();
  // The spinner replaces the prompt at once, while the old code stays dimmed until the new one
  // arrives.
  QVERIFY(f.shown("qrSpinner"));
  QVERIFY(!f.shown("qrExpiredPrompt"));
  QCOMPARE(code->opacity(), PairingSection::kExpiredOpacity);
  f.env.agent().release(kPairEmit);
  QTRY_VERIFY_WITH_TIMEOUT(!f.view->state().loadingQR, kWait);
  // The stored payload is the agent's line without its trailing newline.
  QCOMPARE(f.view->state().qrPayload, std::optional<QString>(QString::fromUtf8(fresh.trimmed())));
  QVERIFY(!f.view->state().qrExpired);
  QCOMPARE(code->opacity(), 1.0);
  QVERIFY(!f.shown("qrSpinner"));
}

// An integer exp is used as given, even when already past. Rows with no usable exp expect now +
// 180 s; for example "not JSON" gives 1'700'000'180.
void ContentViewTest::expiryOfPayloads_data() {
  QTest::addColumn<QString>("payload");
  QTest::addColumn<qint64>("expected");  // seconds since the epoch
  const qint64 now = 1'700'000'000;
  QTest::newRow("exp") << R"({"v":1,"exp":1700000180})" << qint64(1'700'000'180);
  QTest::newRow("exp in the past") << R"({"exp":1600000000})" << qint64(1'600'000'000);
  QTest::newRow("not JSON") << "plain text" << now + 180;
  QTest::newRow("no exp") << R"({"v":1})" << now + 180;
  QTest::newRow("exp a string") << R"({"exp":"1700000180"})" << now + 180;
  QTest::newRow("exp a fraction") << R"({"exp":1700000180.5})" << now + 180;
  QTest::newRow("not an object") << "[1700000180]" << now + 180;
}

void ContentViewTest::expiryOfPayloads() {
  QFETCH(QString, payload);
  QFETCH(qint64, expected);
  // The same instant the fixture clock starts at, so the two cases agree on "now".
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
  QCOMPARE(expiryFromQRPayload(payload, now).toSecsSinceEpoch(), expected);
}

// This stderr is replaced by a translated explanation instead of being quoted the way install
// errors are.
void ContentViewTest::pairingFailureWithoutCode() {
  Fixture f;
  f.installed();
  f.env.agent().respond(kPairEmit, {}, "tallo-agent: pairing: no non-loopback IPv4 address\n", 1);
  f.open();
  QTRY_VERIFY_WITH_TIMEOUT(f.shown("errorLine"), kWait);
  const QString error = f.text("errorLine");
  QCOMPARE(error, tx("这台电脑还没连上局域网，无法生成二维码。请先把它连到 "
                     "Wi\u2011Fi（和手机同一个网络），再点「重新生成二维码」。",
                     "This computer isn't on a local network, so no QR code can be made. Connect "
                     "it to Wi\u2011Fi (the same network as your phone), then click \"New QR "
                     "Code\"."));
  // The text names the regenerate button as the button reads.
  QVERIFY(error.contains(f.find<QPushButton>("regenerateButton")->text()));
  QTRY_VERIFY_WITH_TIMEOUT(!f.view->state().loadingQR, kWait);
  // With no code ever made, the placeholder shows and no expiry prompt or spinner does.
  QVERIFY(f.shown("qrPlaceholder"));
  QVERIFY(!f.shown("qrCode"));
  QVERIFY(!f.shown("qrExpiredPrompt"));
  QVERIFY(!f.shown("qrSpinner"));
  // An old code past its expiry would still be shown dimmed; a failed tick changes nothing here.
  f.clock->advance(600s);
  f.ticker->fire();
  QVERIFY(!f.view->state().qrExpired);

  // Coming back to the app tries again.
  f.env.agent().respond(kPairEmit, payloadExpiringAt(f.clock->now().addSecs(180)));
  // Activation clears the error at once and asks for a code again with the new reply.
  f.view->handleApplicationStateChanged(Qt::ApplicationActive);
  QVERIFY(!f.shown("errorLine"));
  QTRY_VERIFY_WITH_TIMEOUT(f.view->state().qrPayload.has_value(), kWait);
  QVERIFY(f.shown("qrCode"));
}

// Only becoming active triggers a refresh; going inactive does nothing.
void ContentViewTest::activationRefreshesAndMakesNewCode() {
  Fixture f;
  f.installed();
  f.env.agent().respond(kPairEmit, payloadExpiringAt(f.clock->now().addSecs(180)));
  f.open();
  QTRY_VERIFY_WITH_TIMEOUT(f.view->state().qrPayload.has_value(), kWait);
  QCOMPARE(f.callCount(QStringLiteral("pair --emit")), 1);
  const int pgrepBefore = static_cast<int>(f.env.pgrepCalls().size());
  f.view->handleApplicationStateChanged(Qt::ApplicationInactive);
  QCOMPARE(f.env.pgrepCalls().size(), pgrepBefore);
  f.view->handleApplicationStateChanged(Qt::ApplicationActive);
  // The pgrep count rises before any wait, so the status refresh on activation is synchronous. The
  // new code follows in the background.
  QCOMPARE(f.env.pgrepCalls().size(), pgrepBefore + 1);
  QTRY_COMPARE_WITH_TIMEOUT(f.callCount(QStringLiteral("pair --emit")), 2, kWait);

  // Not installed: activation refreshes but makes no code.
  QFile::remove(f.env.unitPath());
  f.view->handleApplicationStateChanged(Qt::ApplicationActive);
  QVERIFY(f.shown("setupScreen"));
  QTest::qWait(50);
  // After the 50 ms grace wait, still two pairing requests: a code is never requested without an
  // install.
  QCOMPARE(f.callCount(QStringLiteral("pair --emit")), 2);
}

// The fake uninstall deletes the unit file, so the refresh after it sees the system removed.
void ContentViewTest::uninstallConfirmation() {
  Fixture f;
  f.installed();
  f.env.agent().respond(kPairEmit, payloadExpiringAt(f.clock->now().addSecs(180)));
  f.env.agent().removesFile(kUninstall, f.env.unitPath());
  f.open();
  QTRY_VERIFY_WITH_TIMEOUT(f.view->state().qrPayload.has_value(), kWait);

  f.find<QPushButton>("uninstallButton")->click();
  // The box is already open when the click returns, so it is not shown through a blocking exec.
  QMessageBox* box = f.view->uninstallConfirmation();
  QVERIFY(box != nullptr);
  QVERIFY(box->isVisible());
  QVERIFY(f.view->state().showUninstallConfirm);
  const QString question = tx("卸载 Tallo 桌面助手？", "Uninstall the Tallo background service?");
  QCOMPARE(box->windowTitle(), question);
  QCOMPARE(box->text(), question);
  QCOMPARE(
      box->informativeText(),
      tx("将移除 Tallo 的桌面 hook、停止并删除后台助手、清除配对密钥。手机端的状态会随之停更。",
         "This removes Tallo's hooks from this computer, stops and deletes the background "
         "service and erases the pairing key. Your phone stops getting status updates."));
  auto* confirm = box->findChild<QPushButton*>(QStringLiteral("confirmUninstallButton"));
  // The confirm button carries the destructive role, which QMessageBox uses to style and place it.
  QCOMPARE(box->buttonRole(confirm), QMessageBox::DestructiveRole);
  QCOMPARE(confirm->text(), tx("卸载", "Uninstall"));
  QCOMPARE(box->findChild<QPushButton*>(QStringLiteral("cancelUninstallButton"))->text(),
           tx("取消", "Cancel"));

  // Cancel: nothing runs and nothing else changes.
  const std::optional<QString> payload = f.view->state().qrPayload;
  box->findChild<QPushButton*>(QStringLiteral("cancelUninstallButton"))->click();
  // The pointer may only clear once the event loop runs, hence QTRY.
  QTRY_VERIFY_WITH_TIMEOUT(f.view->uninstallConfirmation() == nullptr, kWait);
  QVERIFY(!f.view->state().showUninstallConfirm);
  QCOMPARE(f.callCount(QStringLiteral("uninstall")), 0);
  QVERIFY(f.view->state().installed);
  QCOMPARE(f.view->state().qrPayload, payload);
  QVERIFY(!f.view->state().busy);

  // Confirm: the agent's uninstall runs; the setup screen comes back without a pairing code.
  f.env.agent().block(kUninstall);
  f.find<QPushButton>("uninstallButton")->click();
  box = f.view->uninstallConfirmation();
  QVERIFY(box != nullptr);
  box->findChild<QPushButton*>(QStringLiteral("confirmUninstallButton"))->click();
  // Confirming clears the flag and starts the operation before returning, so the progress text is
  // there at once.
  QVERIFY(!f.view->state().showUninstallConfirm);
  QCOMPARE(f.text("progressText"), tx("正在卸载…", "Uninstalling…"));
  f.env.agent().release(kUninstall);
  QTRY_VERIFY_WITH_TIMEOUT(f.shown("setupScreen"), kWait);
  QCOMPARE(f.callCount(QStringLiteral("uninstall")), 1);
  QVERIFY(!f.view->state().qrPayload);
  QVERIFY(!f.view->state().installed);
}

// The pairing request is held so that uninstall runs while a code is still being made.
void ContentViewTest::uninstallDropsPendingCode() {
  Fixture f;
  f.installed();
  f.env.agent().respond(kPairEmit, payloadExpiringAt(f.clock->now().addSecs(180)));
  f.env.agent().removesFile(kUninstall, f.env.unitPath());
  f.env.agent().block(kPairEmit);
  f.open();
  // Wait until the pairing request is actually in flight before uninstalling.
  QTRY_VERIFY_WITH_TIMEOUT(f.view->state().loadingQR, kWait);
  // Called directly, skipping the confirmation, to keep the race tight.
  f.view->runUninstall();
  QTRY_VERIFY_WITH_TIMEOUT(f.shown("setupScreen"), kWait);
  // The late code arrives only after the setup screen is back.
  f.env.agent().release(kPairEmit);
  QTRY_VERIFY_WITH_TIMEOUT(!f.view->state().loadingQR, kWait);
  // The code made for the removed pairing is not kept for the next install.
  QVERIFY(!f.view->state().qrPayload);
}

// Problems are collected rather than failing on the first one, so a single run lists every state
// that breaks.
void ContentViewTest::everyScreenStateReadsInItsLanguage() {
  const bool english = tallo::app::testing::currentLanguage() == Language::English;
  QStringList visited;
  QStringList problems;
  // The visitor calls back once per screen state and returns text naming any state it could not
  // reach.
  const QString missed =
      tallo::app::testing::visitScreenStates([&](const char* name, ContentView& window) {
        const QString state = QString::fromLatin1(name);
        visited << state;
        const QStringList texts = everyReadableText(window);
        // A state with no readable text means nothing was on screen to check.
        if (texts.isEmpty()) problems << state + QStringLiteral(": no text read");
        for (const QString& text : texts) {
          // Chinese is allowed in the Chinese row; only the English row rejects CJK text.
          if (english && tallo::app::testing::containsCJK(text)) {
            problems << state + QStringLiteral(": ") + text;
          }
        }
        if (!fitsItsContent(window)) {
          problems << QStringLiteral("%1: the window is %2 px tall, not fitted to its content")
                          .arg(state)
                          .arg(window.height());
        }
      });
  QVERIFY2(missed.isEmpty(), qPrintable(missed));
  QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
  // Every entry in kScreenStates must have been visited exactly once.
  QCOMPARE(visited.size(), static_cast<qsizetype>(std::size(tallo::app::testing::kScreenStates)));
}

// QTEST_MAIN supplies main() with a QApplication. The moc include is needed because the Q_OBJECT
// class is defined in this .cc file.
QTEST_MAIN(ContentViewTest)
#include "app_window_test.moc"

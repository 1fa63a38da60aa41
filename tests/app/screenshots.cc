// Renders every screen state of the control window to PNG files, driving the real window with
// the fake agent in a scratch home. Usage: tallo-app-screenshots <output directory>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <functional>

#include "app/content_view.h"
#include "app/pairing_section.h"
#include "app/style.h"
#include "fake_agent.h"

using namespace tallo::app;
using namespace std::chrono_literals;
using tallo::app::testing::checkArgs;
using tallo::app::testing::FakeClock;
using tallo::app::testing::FakeEnvironment;
using tallo::app::testing::FakeTicker;
using tallo::app::testing::kInstallHooks;
using tallo::app::testing::kPairEmit;

namespace {

QByteArray report(const char* status) {
  return QByteArray(R"({"status":")") + status + R"("})" + "\n";
}

class Shot {
 public:
  Shot() {
    env.setDaemonRunning(true);
    env.agent().respond(
        kPairEmit,
        QByteArray(
            R"({"v":1,"addr":"192.168.1.20:47600","s":"q4Vn1bq0x8Y9oX1kQm4s3Jd8Zr2Lw6Tg0pHc5Ne7UfI","did":"Test Mac","exp":)") +
            QByteArray::number(clock->now().addSecs(180).toSecsSinceEpoch()) + "}\n");
  }
  void installed() {
    env.createFile(env.unitPath());
    const QString target = env.homePath(QStringLiteral(".tallo/bin/tallo-agent"));
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile::copy(env.agent().path(), target);
  }
  void tools(const char* claude, const char* codex) {
    QDir(env.home()).mkpath(QStringLiteral(".claude/projects"));
    QDir(env.home()).mkpath(QStringLiteral(".codex"));
    env.agent().respond(
        checkArgs(QStringLiteral("claude")), claude ? report(claude) : QByteArray(),
        claude ? QByteArray() : QByteArray("flag provided but not defined: -check\n"), 1);
    env.agent().respond(
        checkArgs(QStringLiteral("codex")), codex ? report(codex) : QByteArray(),
        codex ? QByteArray() : QByteArray("flag provided but not defined: -check\n"), 1);
  }
  void open() {
    auto ticker = std::make_unique<FakeTicker>();
    m_ticker = ticker.get();
    view = std::make_unique<ContentView>(
        std::make_shared<const AgentService>(env.config(), std::make_shared<QProcessRunner>()),
        clock, std::move(ticker));
    view->move(0, 0);
    view->show();
  }
  // Waits until the window is settled: the given condition holds and nothing is loading.
  void settle(const std::function<bool()>& ready = [] { return true; }) {
    if (!QTest::qWaitFor([&] { return ready(); }, 15000)) qFatal("screen state not reached");
    QTest::qWait(300);  // lets background checks that are not awaited finish and repaint
  }
  void tick() { m_ticker->fire(); }
  QPixmap grab() const { return view->grab(); }

  FakeEnvironment env;
  std::shared_ptr<FakeClock> clock =
      std::make_shared<FakeClock>(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
  std::unique_ptr<ContentView> view;

 private:
  FakeTicker* m_ticker = nullptr;
};

void save(const QPixmap& pixmap, const QString& dir, const char* name) {
  const QString path = QDir(dir).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
  if (!pixmap.save(path)) qFatal("cannot write %s", qPrintable(path));
  qInfo("wrote %s", qPrintable(path));
}

bool installedWithCode(const Shot& s) {
  return s.view->state().installed && s.view->state().qrPayload.has_value() &&
         !s.view->state().loadingQR;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  if (argc != 2) qFatal("usage: tallo-app-screenshots <output directory>");
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  style::applyAppFont();

  {
    Shot s;
    s.open();
    s.settle([&] { return !s.env.pgrepCalls().isEmpty(); });
    save(s.grab(), out, "setup");
  }
  {
    Shot s;
    s.env.agent().block(kInstallHooks);
    s.open();
    s.settle([&] { return !s.env.pgrepCalls().isEmpty(); });
    s.view->runInstall();
    s.settle();
    save(s.grab(), out, "progress");
    s.env.agent().release(kInstallHooks);
    s.settle([&] { return !s.view->state().busy; });
  }
  {
    Shot s;
    s.installed();
    s.tools("trusted", "trusted");
    s.open();
    s.settle([&] {
      return installedWithCode(s) && s.view->state().codexStatus == ToolHookStatus::Healthy;
    });
    save(s.grab(), out, "installed-healthy");
    save(s.view->findChild<PairingSection*>()->grab(), out, "qr-valid");
    s.clock->advance(180s);
    s.tick();
    s.settle();
    save(s.grab(), out, "qr-expired");
  }
  {
    Shot s;
    s.installed();
    s.tools("trusted", "trusted");
    s.env.setDaemonRunning(false);
    s.open();
    s.settle([&] {
      return installedWithCode(s) && s.view->state().codexStatus == ToolHookStatus::Healthy;
    });
    save(s.grab(), out, "daemon-down-first");
    s.view->runRestart();
    s.settle([&] { return !s.view->state().busy && s.view->state().restartAttempted; });
    save(s.grab(), out, "daemon-down-second");
  }
  {
    Shot s;
    s.installed();
    s.tools("hooks_missing", "trusted");
    s.open();
    s.settle([&] {
      return installedWithCode(s) && s.view->state().claudeStatus == ToolHookStatus::HooksMissing;
    });
    save(s.grab(), out, "claude-hooks-missing");
  }
  {
    Shot s;
    s.installed();
    s.tools("trusted", "needs_trust");
    s.open();
    s.settle([&] {
      return installedWithCode(s) && s.view->state().codexStatus == ToolHookStatus::NeedsTrust;
    });
    save(s.grab(), out, "codex-needs-trust");
  }
  {
    Shot s;
    s.installed();
    s.tools(nullptr, nullptr);
    s.open();
    s.settle([&] {
      return installedWithCode(s) &&
             s.view->state().codexStatus == ToolHookStatus::AgentUnavailable;
    });
    save(s.grab(), out, "agent-unavailable");
  }
  {
    Shot s;
    s.installed();
    s.tools("check_failed", "check_failed");
    s.open();
    s.settle([&] {
      return installedWithCode(s) && s.view->state().codexStatus == ToolHookStatus::CheckFailed;
    });
    save(s.grab(), out, "check-failed");
  }
  {
    Shot s;
    s.installed();
    s.tools("trusted", nullptr);
    s.env.agent().respond(kPairEmit, {},
                          "tallo-agent: pairing: no non-loopback IPv4 address found\n", 1);
    s.open();
    s.settle(
        [&] { return s.view->state().errorMessage.has_value() && !s.view->state().loadingQR; });
    save(s.grab(), out, "error-line");
  }
  {
    Shot s;
    s.installed();
    s.tools("trusted", "needs_trust");
    s.open();
    s.settle([&] {
      return installedWithCode(s) && s.view->state().codexStatus == ToolHookStatus::NeedsTrust;
    });
    s.view->confirmUninstall();
    QMessageBox* box = s.view->uninstallConfirmation();
    s.settle([&] { return box->isVisible(); });
    // The dialog is its own top-level window: draw it over the dimmed window as a sheet would.
    QPixmap window = s.grab();
    const QPixmap dialog = box->grab();
    QPainter painter(&window);
    painter.fillRect(window.rect(), QColor(0, 0, 0, 70));
    const QSizeF logical = QSizeF(dialog.size()) / dialog.devicePixelRatio();
    const QSizeF windowSize = QSizeF(window.size()) / window.devicePixelRatio();
    const QPointF at((windowSize.width() - logical.width()) / 2, 90);
    painter.fillRect(QRectF(at + QPointF(2, 3), logical), QColor(0, 0, 0, 50));
    painter.drawPixmap(at, dialog);
    painter.end();
    save(window, out, "uninstall-confirm");
  }
  return 0;
}

#include "screen_states.h"

#include <QDir>
#include <QMessageBox>
#include <QTest>

#include "fake_agent.h"

namespace tallo::app::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kStateLimitMs = 15000;  // upper bound for any state of the fake agent to settle

QByteArray report(const char* status) {
  return QByteArray(R"({"status":")") + status + R"("})" + "\n";
}

// One window over a fresh fake environment.
class Stage {
 public:
  Stage() {
    env.setDaemonRunning(true);
    env.agent().respond(
        kPairEmit,
        QByteArray(
            R"({"v":1,"addr":"192.168.1.20:47600","s":"q4Vn1bq0x8Y9oX1kQm4s3Jd8Zr2Lw6Tg0pHc5Ne7UfI","did":"Test Mac","exp":)") +
            QByteArray::number(clock->now().addSecs(180).toSecsSinceEpoch()) + "}\n");
  }
  void installed() { env.markInstalled(); }
  // Both tools present, each answering the hook check with this status word (null: an agent too
  // old to know the check).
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
    auto ownedTicker = std::make_unique<FakeTicker>();
    ticker = ownedTicker.get();
    view = std::make_unique<ContentView>(
        std::make_shared<const AgentService>(env.config(), std::make_shared<QProcessRunner>()),
        clock, std::move(ownedTicker));
    view->move(0, 0);
    view->show();
  }
  // Waits until `ready` holds, then lets the window finish what it posted to itself (such as
  // fitting its size once more); false after the limit.
  bool settle(const std::function<bool()>& ready) {
    if (!QTest::qWaitFor([&] { return ready(); }, kStateLimitMs)) return false;
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    return ready();
  }
  bool refreshed() const { return !env.pgrepCalls().isEmpty(); }
  bool installedWithCode() const {
    const ViewState& s = view->state();
    return s.installed && s.qrPayload.has_value() && !s.loadingQR && !s.busy;
  }
  bool toolsChecked(ToolHookStatus claude, ToolHookStatus codex) const {
    return view->state().claudeStatus == claude && view->state().codexStatus == codex;
  }

  FakeEnvironment env;
  std::shared_ptr<FakeClock> clock =
      std::make_shared<FakeClock>(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
  FakeTicker* ticker = nullptr;
  std::unique_ptr<ContentView> view;
};

}  // namespace

QString visitScreenStates(const std::function<void(const char* name, ContentView& window)>& visit) {
  const auto missed = [](const char* name) {
    return QStringLiteral("the window did not reach the state %1").arg(QString::fromLatin1(name));
  };
  using enum ToolHookStatus;
  {
    Stage s;
    s.open();
    if (!s.settle([&] { return s.refreshed(); })) return missed("setup");
    visit("setup", *s.view);
  }
  {
    Stage s;
    s.env.agent().block(kInstallHooks);
    s.open();
    if (!s.settle([&] { return s.refreshed(); })) return missed("progress");
    s.view->runInstall();
    visit("progress", *s.view);
    s.env.agent().release(kInstallHooks);
    if (!s.settle([&] { return !s.view->state().busy; })) return missed("progress");
  }
  {
    Stage s;
    s.installed();
    s.tools("trusted", "trusted");
    s.open();
    if (!s.settle([&] { return s.installedWithCode() && s.toolsChecked(Healthy, Healthy); })) {
      return missed("installed-healthy");
    }
    visit("installed-healthy", *s.view);
    visit("qr-valid", *s.view);
    s.clock->advance(180s);
    s.ticker->fire();
    if (!s.settle([&] { return s.view->state().qrExpired; })) return missed("qr-expired");
    visit("qr-expired", *s.view);
  }
  {
    Stage s;
    s.installed();
    s.tools("trusted", "trusted");
    s.env.setDaemonRunning(false);
    s.open();
    if (!s.settle([&] { return s.installedWithCode() && s.toolsChecked(Healthy, Healthy); })) {
      return missed("daemon-down-first");
    }
    visit("daemon-down-first", *s.view);
    s.view->runRestart();
    if (!s.settle([&] {
          return s.installedWithCode() && s.view->state().restartAttempted &&
                 s.toolsChecked(Healthy, Healthy);
        })) {
      return missed("daemon-down-second");
    }
    visit("daemon-down-second", *s.view);
  }
  // One tool in each state that offers a recovery or explains itself.
  const struct {
    const char* name;
    const char* claude;
    const char* codex;
    ToolHookStatus claudeStatus;
    ToolHookStatus codexStatus;
  } kToolStates[] = {
      {"claude-hooks-missing", "hooks_missing", "trusted", HooksMissing, Healthy},
      {"codex-needs-trust", "trusted", "needs_trust", Healthy, NeedsTrust},
      {"agent-unavailable", nullptr, nullptr, AgentUnavailable, AgentUnavailable},
      {"check-failed", "check_failed", "check_failed", CheckFailed, CheckFailed},
  };
  for (const auto& state : kToolStates) {
    Stage s;
    s.installed();
    s.tools(state.claude, state.codex);
    s.open();
    if (!s.settle([&] {
          return s.installedWithCode() && s.toolsChecked(state.claudeStatus, state.codexStatus);
        })) {
      return missed(state.name);
    }
    visit(state.name, *s.view);
  }
  {
    Stage s;
    s.installed();
    s.tools("trusted", nullptr);
    s.env.agent().respond(kPairEmit, {},
                          "tallo-agent: pairing: no non-loopback IPv4 address found\n", 1);
    s.open();
    if (!s.settle([&] {
          return s.view->state().errorMessage.has_value() && !s.view->state().loadingQR &&
                 s.toolsChecked(Healthy, AgentUnavailable);
        })) {
      return missed("error-line");
    }
    visit("error-line", *s.view);
  }
  {
    Stage s;
    s.installed();
    s.tools("trusted", "needs_trust");
    s.open();
    if (!s.settle([&] { return s.installedWithCode() && s.toolsChecked(Healthy, NeedsTrust); })) {
      return missed("uninstall-confirm");
    }
    s.view->confirmUninstall();
    QMessageBox* box = s.view->uninstallConfirmation();
    if (box == nullptr || !s.settle([&] { return box->isVisible(); })) {
      return missed("uninstall-confirm");
    }
    visit("uninstall-confirm", *s.view);
  }
  return {};
}

}  // namespace tallo::app::testing

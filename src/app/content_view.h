// The control window: its view state, the screen it shows (setup, progress or installed), the
// operations behind its buttons and when it refreshes.
//
// Threads: the view state is read and written on the UI thread only. Every agent command runs
// in a background task of the window's own thread pool; each task ends by posting its result
// back to the UI thread, where it is applied. While an operation runs (`busy`) no button that
// starts another one is on screen, and the operation methods refuse to start a second one.
// The destructor waits for the background tasks to end.
#pragma once

#include <QDateTime>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QThreadPool>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/agent_service.h"
#include "app/clock.h"
#include "app/tool_rows.h"

class QPushButton;

namespace tallo::app {

class PairingSection;
class StatusDot;

struct ViewState {
  bool installed = false;               // the login service's file exists
  bool daemonRunning = false;           // a "tallo-agent serve" process runs
  std::optional<QString> busy;          // progress text of the running operation
  std::optional<QString> qrPayload;     // the pairing payload last produced
  bool loadingQR = false;               // a pairing payload is being produced
  std::optional<QString> errorMessage;  // text of the last failed operation
  ToolHookStatus claudeStatus = ToolHookStatus::NotDetected;
  ToolHookStatus codexStatus = ToolHookStatus::NotDetected;
  bool showUninstallConfirm = false;     // the uninstall confirmation is open
  bool restartAttempted = false;         // restarted, and not seen running since
  std::optional<QDateTime> qrExpiresAt;  // expiry of the shown pairing code
  bool qrExpired = false;                // the shown pairing code has expired
};

class ContentView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 460;
  static constexpr int kMinimumHeight = 420;
  static constexpr std::chrono::milliseconds kQRTickPeriod{5000};
  static constexpr std::chrono::milliseconds kRestartSettle{2000};

  ContentView(std::shared_ptr<const AgentService> service, std::shared_ptr<const Clock> clock,
              std::unique_ptr<Ticker> qrTick, QWidget* parent = nullptr);
  ~ContentView() override;

  const ViewState& state() const { return m_state; }

  // Re-reads whether the system is installed and the service runs (here, at once), and the two
  // tools' hook statuses (in the background, applied when the check ends).
  void refresh();
  void runInstall();
  void runUninstall();
  void runRestart();
  void runRepairDesktopAgent();
  void runReconnectCodexHooks();
  // Produces a new pairing payload in the background.
  void loadQR();
  // Marks the shown pairing code expired once the clock has reached its expiry.
  void updateQRExpiry();
  // Opens the uninstall confirmation; its destructive button runs runUninstall().
  void confirmUninstall();
  // Coming back to the app refreshes and, while installed, makes a new pairing code.
  void handleApplicationStateChanged(Qt::ApplicationState appState);

  // The open uninstall confirmation, or null.
  QMessageBox* uninstallConfirmation() const { return m_confirm; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  using Operation = std::function<AgentResult<void>(const AgentService&, const Clock&)>;

  void runOperation(const QString& progressText, Operation call, std::function<void()> onSuccess);
  // Runs `work` on the thread pool and then `apply` with its result on the UI thread.
  template <class Result>
  void startBackground(std::function<Result()> work, std::function<void(Result)> apply);
  void runRecovery(RecoveryAction action);

  void buildHeader();
  QWidget* buildProgressScreen();
  QWidget* buildSetupScreen();
  QWidget* buildInstalledScreen();
  // Shows the state: picks the screen, fills it in, and fits the window to its content.
  void render();
  void fitToContent();

  std::shared_ptr<const AgentService> m_service;
  std::shared_ptr<const Clock> m_clock;
  std::unique_ptr<Ticker> m_qrTick;
  ViewState m_state;
  bool m_shownOnce = false;
  bool m_pairingOnScreen = false;
  bool m_fitPending = false;
  // Incremented by a successful uninstall so that a pairing code still being made for the
  // removed pairing is dropped instead of shown.
  quint64 m_pairingGeneration = 0;

  QWidget* m_progressScreen = nullptr;
  QLabel* m_progressText = nullptr;
  QWidget* m_setupScreen = nullptr;
  QWidget* m_installedScreen = nullptr;
  StatusDot* m_statusDot = nullptr;
  QLabel* m_statusText = nullptr;
  NotRunningRecovery* m_notRunning = nullptr;
  ToolRow* m_claudeRow = nullptr;
  ToolRow* m_codexRow = nullptr;
  PairingSection* m_pairing = nullptr;
  QLabel* m_errorLine = nullptr;
  QPointer<QMessageBox> m_confirm;

  // Declared last so that it is destroyed first, after the destructor has waited for it.
  QThreadPool m_pool;
};

}  // namespace tallo::app

/*
 * Builds the window's three screens and an error line, and drives them all from one ViewState.
 * Actions and refreshes change the state on the UI thread, hand agent calls to startBackground(),
 * which runs them on the pool and posts results back, and then call render(). render() picks the
 * screen, fills in the widgets, asks for a pairing code when the panel newly appears without one,
 * and fits the window height.
 */
#include "app/content_view.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/pairing_section.h"
#include "app/style.h"

namespace tallo::app {

// The 9 x 9 dot of the service status row: green while the service runs, orange otherwise.
class StatusDot : public QWidget {
 public:
  // Fixed at 9 x 9, so the ellipse drawn over rect() is a circle.
  explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(9, 9); }
  void setColor(const QColor& color) {
    m_color = color;
    update();
  }
  QColor color() const { return m_color; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(QRectF(rect()));
  }

 private:
  QColor m_color;
};

namespace {

// Keeps only the success or failure of a result, for operations whose produced value the window
// does not use, such as install().
template <class T>
AgentResult<void> dropValue(AgentResult<T> result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

// All three screens go into the same layout, and the render() at the end leaves exactly one of
// them visible, chosen from `busy` and `installed`.
ContentView::ContentView(std::shared_ptr<const AgentService> service,
                         std::shared_ptr<const Clock> clock, std::unique_ptr<Ticker> qrTick,
                         QWidget* parent)
    : QWidget(parent),
      m_service(std::move(service)),
      m_clock(std::move(clock)),
      m_qrTick(std::move(qrTick)) {
  setWindowTitle(QStringLiteral("Tallo"));
  setObjectName(QStringLiteral("main"));
  // At most four background tasks run at once; any further ones wait in the pool's queue.
  m_pool.setMaxThreadCount(4);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(28, 28, 28, 28);
  layout->setSpacing(20);
  buildHeader();
  m_progressScreen = buildProgressScreen();
  m_setupScreen = buildSetupScreen();
  m_installedScreen = buildInstalledScreen();
  layout->addWidget(m_progressScreen);
  layout->addWidget(m_setupScreen);
  layout->addWidget(m_installedScreen);
  m_errorLine = style::makeText({}, style::TextStyle::Caption, style::red(), this, true);
  m_errorLine->setAlignment(Qt::AlignHCenter);
  m_errorLine->setObjectName(QStringLiteral("errorLine"));
  layout->addWidget(m_errorLine);
  layout->addStretch(1);

  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          &ContentView::handleApplicationStateChanged);
  render();
}

ContentView::~ContentView() {
  // Background tasks post their results to this object; let them finish first.
  m_pool.waitForDone();
}

// Must run after the constructor has set the top QVBoxLayout, because layout() is cast to it and
// the row is appended to it. This places the header above the screens that are added later.
void ContentView::buildHeader() {
  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  auto* title =
      style::makeText(tr("Tallo 控制面板"), style::TextStyle::Title, style::primary(), this);
  title->setObjectName(QStringLiteral("headerTitle"));
  row->addWidget(title);
  row->addStretch(1);
  static_cast<QVBoxLayout*>(layout())->addLayout(row);
}

// Holds a spinner and the text that render() copies from ViewState::busy.
QWidget* ContentView::buildProgressScreen() {
  auto* screen = new QWidget(this);
  screen->setObjectName(QStringLiteral("progressScreen"));
  auto* layout = new QVBoxLayout(screen);
  layout->setContentsMargins(0, 30, 0, 30);
  layout->setSpacing(12);
  layout->addWidget(new style::Spinner(screen), 0, Qt::AlignHCenter);
  m_progressText = style::makeText({}, style::TextStyle::Body, style::secondary(), screen);
  m_progressText->setObjectName(QStringLiteral("progressText"));
  m_progressText->setAlignment(Qt::AlignHCenter);
  layout->addWidget(m_progressText);
  return screen;
}

// render() shows this screen only while nothing is installed and no operation is busy; its button
// starts runInstall().
QWidget* ContentView::buildSetupScreen() {
  auto* screen = new QWidget(this);
  screen->setObjectName(QStringLiteral("setupScreen"));
  auto* layout = new QVBoxLayout(screen);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);
  using style::TextStyle;
  layout->addWidget(
      style::makeText(tr("把这台电脑接入 Tallo"), TextStyle::Headline, style::primary(), screen));
  layout->addWidget(style::makeText(tr("安装会做两件事，都在你自己的电脑上："), TextStyle::Callout,
                                    style::secondary(), screen, true));
  layout->addWidget(new style::SymbolLabel(
      QStringLiteral("link"),
      tr("给本机 AI 工具加 Tallo hook（Claude Code；检测到 Codex 时也会接入），"
         "用来感知忙 / 等待 / 完成。"),
      TextStyle::Callout, style::primary(), screen, true));
  layout->addWidget(new style::SymbolLabel(QStringLiteral("gearshape.2"),
                                           tr("装一个登录时自启的后台助手，把状态发到你的手机。"),
                                           TextStyle::Callout, style::primary(), screen, true));
  layout->addWidget(
      style::makeText(tr("不采集你的代码或对话，只发状态。Codex 接入后需在 Codex 的 /hooks "
                         "里确认信任。随时可在这里卸载。"),
                      TextStyle::Caption, style::secondary(), screen, true));
  auto* install = style::makeButton(style::ButtonKind::Prominent,
                                    QStringLiteral("arrow.down.circle"), tr("安装并接入"), screen);
  install->setObjectName(QStringLiteral("installButton"));
  install->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  layout->addWidget(install);
  connect(install, &QPushButton::clicked, this, &ContentView::runInstall);
  return screen;
}

// From top to bottom: a status row with the uninstall button, the not-running recovery, the two
// tool rows, a divider and the pairing section. Each button leads to a ContentView method.
QWidget* ContentView::buildInstalledScreen() {
  auto* screen = new QWidget(this);
  screen->setObjectName(QStringLiteral("installedScreen"));
  auto* layout = new QVBoxLayout(screen);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);

  auto* statusRow = new QHBoxLayout();
  statusRow->setSpacing(8);
  m_statusDot = new StatusDot(screen);
  m_statusDot->setObjectName(QStringLiteral("statusDot"));
  statusRow->addWidget(m_statusDot);
  m_statusText = style::makeText({}, style::TextStyle::Body, style::primary(), screen);
  m_statusText->setObjectName(QStringLiteral("statusText"));
  statusRow->addWidget(m_statusText);
  statusRow->addStretch(1);
  auto* uninstall = style::makeButton(style::ButtonKind::SmallDestructive, {}, tr("卸载"), screen);
  uninstall->setObjectName(QStringLiteral("uninstallButton"));
  statusRow->addWidget(uninstall);
  layout->addLayout(statusRow);
  connect(uninstall, &QPushButton::clicked, this, &ContentView::confirmUninstall);

  m_notRunning = new NotRunningRecovery(screen);
  m_notRunning->setObjectName(QStringLiteral("notRunningRecovery"));
  layout->addWidget(m_notRunning);
  connect(m_notRunning, &NotRunningRecovery::restartRequested, this, &ContentView::runRestart);

  auto* tools = new QWidget(screen);
  tools->setObjectName(QStringLiteral("toolIntegrations"));
  auto* toolsLayout = new QVBoxLayout(tools);
  toolsLayout->setContentsMargins(0, 0, 0, 0);
  toolsLayout->setSpacing(12);
  toolsLayout->addWidget(
      style::makeText(tr("工具接入"), style::TextStyle::Subheadline, style::secondary(), tools));
  // itemAt(0) is the title label added just above, the first item in toolsLayout; it is made bold
  // and named here.
  static_cast<QLabel*>(toolsLayout->itemAt(0)->widget())
      ->setFont(style::font(style::TextStyle::Subheadline, true));
  toolsLayout->itemAt(0)->widget()->setObjectName(QStringLiteral("toolsTitle"));
  m_claudeRow = new ToolRow(QStringLiteral("Claude Code"), QStringLiteral("terminal"), tr("已接入"),
                            claudeRecovery(), tools);
  m_claudeRow->setObjectName(QStringLiteral("claudeRow"));
  m_codexRow = new ToolRow(QStringLiteral("Codex"),
                           QStringLiteral("chevron.left.forwardslash.chevron.right"), tr("已接入"),
                           codexRecovery(), tools);
  m_codexRow->setObjectName(QStringLiteral("codexRow"));
  toolsLayout->addWidget(m_claudeRow);
  toolsLayout->addWidget(m_codexRow);
  layout->addWidget(tools);
  // Both rows send their RecoveryAction to one handler, which picks the operation by the action,
  // not by the row.
  connect(m_claudeRow, &ToolRow::actionRequested, this, &ContentView::runRecovery);
  connect(m_codexRow, &ToolRow::actionRequested, this, &ContentView::runRecovery);

  auto* divider = new QFrame(screen);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("color: rgba(0,0,0,0.12); background: rgba(0,0,0,0.12);"));
  layout->addWidget(divider);

  m_pairing = new PairingSection(screen);
  m_pairing->setObjectName(QStringLiteral("pairingSection"));
  layout->addWidget(m_pairing);
  connect(m_pairing, &PairingSection::regenerateRequested, this, &ContentView::loadQR);
  return screen;
}

// `work` runs on a pool thread and must touch no widget. Its result is copied into a lambda queued
// to this object, so `apply` runs on this object's thread. Capturing `this` holds because the
// destructor waits for the pool before any member is destroyed.
template <class Result>
void ContentView::startBackground(std::function<Result()> work, std::function<void(Result)> apply) {
  m_pool.start([this, work = std::move(work), apply = std::move(apply)] {
    Result result = work();
    // Queued to this object: runs on the UI thread.
    QMetaObject::invokeMethod(this, [apply, result] { apply(result); }, Qt::QueuedConnection);
  });
}

// `installed` is read from the service file's existence and `daemonRunning` from the service, both
// synchronously, and the state is rendered before the slower hook checks. Example: when nothing is
// installed, both tools become NotDetected, there is one render, and no task is started.
void ContentView::refresh() {
  m_state.installed = QFileInfo::exists(m_service->daemonPlistURL());
  m_state.daemonRunning = m_service->isDaemonRunning();
  // A restart counts as attempted only until the service is seen running; after that, the recovery
  // panel's attempted mark is dropped.
  if (m_state.daemonRunning) m_state.restartAttempted = false;
  if (!m_state.installed) {
    m_state.claudeStatus = ToolHookStatus::NotDetected;
    m_state.codexStatus = ToolHookStatus::NotDetected;
    render();
    return;
  }
  render();
  using Statuses = std::pair<ToolHookStatus, ToolHookStatus>;
  auto service = m_service;
  startBackground<Statuses>(
      [service] {
        // A tool that is not available becomes NotDetected without its hook status being asked
        // for.
        const ToolHookStatus claude = service->isClaudeAvailable()
                                          ? service->hookStatus(QStringLiteral("claude"))
                                          : ToolHookStatus::NotDetected;
        const ToolHookStatus codex = service->isCodexAvailable()
                                         ? service->hookStatus(QStringLiteral("codex"))
                                         : ToolHookStatus::NotDetected;
        return Statuses{claude, codex};
      },
      [this](Statuses statuses) {
        m_state.claudeStatus = statuses.first;
        m_state.codexStatus = statuses.second;
        render();
      });
}

// Shows the progress screen with `progressText` and runs `call` on the pool. Back on the UI
// thread, it clears `busy` and then either runs `onSuccess` or stores the error's description for
// the error line. Example: a failed install leaves errorMessage set and returns to the screen
// chosen by `installed`.
void ContentView::runOperation(const QString& progressText, Operation call,
                               std::function<void()> onSuccess) {
  // A second call made while busy is dropped silently, not queued.
  if (m_state.busy) return;  // one operation at a time
  m_state.busy = progressText;
  m_state.errorMessage.reset();
  render();
  auto service = m_service;
  auto clock = m_clock;
  startBackground<AgentResult<void>>(
      [service, clock, call = std::move(call)] { return call(*service, *clock); },
      [this, onSuccess = std::move(onSuccess)](AgentResult<void> result) {
        m_state.busy.reset();
        if (result) {
          onSuccess();
        } else {
          m_state.errorMessage = result.error().errorDescription();
        }
        render();
      });
}

void ContentView::runInstall() {
  runOperation(
      tr("正在安装…"), [](const AgentService& s, const Clock&) { return dropValue(s.install()); },
      [this] { refresh(); });
}

void ContentView::runUninstall() {
  runOperation(
      tr("正在卸载…"), [](const AgentService& s, const Clock&) { return s.uninstall(); },
      [this] {
        // Dropping the payload and bumping the generation discards any loadQR() result still in
        // flight. After a reinstall, the panel then asks for a fresh code.
        m_state.qrPayload.reset();
        ++m_pairingGeneration;
        refresh();
      });
}

void ContentView::runRestart() {
  runOperation(
      tr("正在重启助手…"),
      [](const AgentService& s, const Clock& clock) -> AgentResult<void> {
        // On failure the error is returned at once, with no settle wait.
        auto restarted = s.restartDaemon();
        if (!restarted) return restarted;
        // Gives the service manager time to start the service before the window looks again.
        clock.sleepFor(kRestartSettle);
        return {};
      },
      [this] {
        // Set after the sleep and before refresh(), which clears it again if the service now runs.
        // So it stays true only when the restart did not bring the service up.
        m_state.restartAttempted = true;
        refresh();
      });
}

void ContentView::runRepairDesktopAgent() {
  runOperation(
      tr("正在修复桌面助手…"),
      [](const AgentService& s, const Clock&) { return dropValue(s.install()); },
      [this] { refresh(); });
}

void ContentView::runReconnectCodexHooks() {
  runOperation(
      tr("正在重新接入 Codex…"),
      [](const AgentService& s, const Clock&) { return dropValue(s.reconnectCodexHooks()); },
      [this] { refresh(); });
}

void ContentView::runRecovery(RecoveryAction action) {
  switch (action) {
    case RecoveryAction::RepairDesktopAgent: runRepairDesktopAgent(); break;
    case RecoveryAction::ReconnectCodexHooks: runReconnectCodexHooks(); break;
    case RecoveryAction::Restart: runRestart(); break;
    case RecoveryAction::Refresh: refresh(); break;
  }
}

// Unlike the operations, this has no busy guard. It clears the error line, shows the spinner and
// tags the request with the current pairing generation.
void ContentView::loadQR() {
  m_state.loadingQR = true;
  m_state.errorMessage.reset();
  render();
  auto service = m_service;
  const quint64 generation = m_pairingGeneration;
  startBackground<AgentResult<QString>>(
      [service] { return service->qrPayload(); },
      [this, generation](AgentResult<QString> result) {
        if (generation != m_pairingGeneration) {
          // The pairing this code belongs to was removed meanwhile.
          m_state.loadingQR = false;
          render();
          return;
        }
        if (result) {
          m_state.qrPayload = *result;
          // The expiry comes from the payload, or from the clock's now plus a fallback when the
          // payload has none. A fresh code starts unexpired until the next tick checks it.
          m_state.qrExpiresAt = expiryFromQRPayload(*result, m_clock->now());
          m_state.qrExpired = false;
          m_state.loadingQR = false;
        } else {
          m_state.errorMessage = result.error().errorDescription();
          m_state.loadingQR = false;
        }
        render();
      });
}

void ContentView::updateQRExpiry() {
  // No expiry means never expired. Example: with an expiry of 12:03:00, a tick at 12:03:05 turns
  // qrExpired true and renders; later ticks find no change and return without rendering.
  const bool expired = m_state.qrExpiresAt.has_value() && m_clock->now() >= *m_state.qrExpiresAt;
  if (expired == m_state.qrExpired) return;
  m_state.qrExpired = expired;
  render();
}

void ContentView::confirmUninstall() {
  // m_confirm is a QPointer that becomes null once the box, which is deleted on close, is gone. So
  // only one confirmation is open at a time.
  if (m_confirm) return;
  m_state.showUninstallConfirm = true;
  auto* box = new QMessageBox(this);
  box->setObjectName(QStringLiteral("uninstallConfirm"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The box is window-modal, and Cancel is both its default and its Escape button, so only an
  // explicit click on the destructive button removes anything.
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  box->setStyleSheet(
      QStringLiteral("QLabel#qt_msgbox_label { font-weight: 600; }"
                     "QLabel#qt_msgbox_informativelabel { min-width: 320px; }"));
  const QString question = tr("卸载 Tallo 桌面助手？");
  box->setWindowTitle(question);
  box->setText(question);
  box->setInformativeText(
      tr("将移除 Tallo 的桌面 hook、停止并删除后台助手、清除配对密钥。手机端的状态会随之停更。"));
  QPushButton* remove = box->addButton(tr("卸载"), QMessageBox::DestructiveRole);
  remove->setObjectName(QStringLiteral("confirmUninstallButton"));
  remove->setStyleSheet(QStringLiteral("color: %1;").arg(style::red().name()));
  QPushButton* cancel = box->addButton(tr("取消"), QMessageBox::RejectRole);
  cancel->setObjectName(QStringLiteral("cancelUninstallButton"));
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  connect(box, &QMessageBox::finished, this, [this, box, remove] {
    m_state.showUninstallConfirm = false;
    if (box->clickedButton() == remove) runUninstall();
  });
  m_confirm = box;
  box->open();
}

void ContentView::handleApplicationStateChanged(Qt::ApplicationState appState) {
  // Only becoming active counts. loadQR() follows refresh() so that it sees the `installed` flag
  // just read.
  if (appState != Qt::ApplicationActive) return;
  refresh();
  if (m_state.installed) loadQR();
}

void ContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show starts the expiry ticker and the deferred first refresh; later shows after
  // a hide do neither.
  if (m_shownOnce) return;
  m_shownOnce = true;
  m_qrTick->start(kQRTickPeriod, [this] { updateQRExpiry(); });
  QTimer::singleShot(0, this, &ContentView::refresh);
}

void ContentView::render() {
  const bool busy = m_state.busy.has_value();
  m_progressScreen->setVisible(busy);
  m_setupScreen->setVisible(!busy && !m_state.installed);
  m_installedScreen->setVisible(!busy && m_state.installed);
  // The busy text takes priority: while it is set, only the progress screen shows.
  if (busy) m_progressText->setText(*m_state.busy);

  m_statusDot->setColor(m_state.daemonRunning ? style::green() : style::orange());
  m_statusText->setText(m_state.daemonRunning ? tr("桌面助手运行中") : tr("已安装，但未在运行"));
  style::setTextColor(m_statusText, m_state.daemonRunning ? style::primary() : style::secondary());
  m_notRunning->setVisible(!m_state.daemonRunning);
  m_notRunning->setRestartAttempted(m_state.restartAttempted);
  m_claudeRow->setStatus(m_state.claudeStatus);
  m_codexRow->setStatus(m_state.codexStatus);
  m_pairing->setState(m_state.qrPayload, m_state.loadingQR, m_state.qrExpired);

  m_errorLine->setVisible(m_state.errorMessage.has_value());
  m_errorLine->setText(m_state.errorMessage.value_or(QString()));

  // Each time the pairing panel comes on screen without a code, it asks for one.
  const bool pairingOnScreen = !busy && m_state.installed;
  // Acts only on the change from off screen to on screen, which m_pairingOnScreen tracks between
  // renders.
  if (pairingOnScreen && !m_pairingOnScreen) {
    // The request is deferred and checks the state again when it runs. In the meantime a code may
    // have arrived, loading may have started, or the panel may have left the screen.
    QTimer::singleShot(0, this, [this] {
      if (!m_state.qrPayload && !m_state.loadingQR && !m_state.busy && m_state.installed) {
        loadQR();
      }
    });
  }
  m_pairingOnScreen = pairingOnScreen;
  fitToContent();
  // Widgets shown or hidden above settle their sizes through posted events; fit once more after.
  if (!m_fitPending) {
    // m_fitPending merges all renders in one event-loop pass into a single deferred fit.
    m_fitPending = true;
    QTimer::singleShot(0, this, [this] {
      m_fitPending = false;
      fitToContent();
    });
  }
}

// The width is fixed at kWidth. The height is the layout's height for that width, or its size
// hint, and is never below kMinimumHeight. Example: content needing 380 px gives 420; content
// needing 610 px gives 610.
void ContentView::fitToContent() {
  // Child layouts learn about widgets shown or hidden through posted layout requests; handle
  // them now so the height below is measured on the new content.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // A label that changed while hidden, or a layout not yet activated, can leave cached heights
  // behind that the requests above do not reach; drop them all so the window never keeps the
  // height of an earlier screen.
  for (QWidget* child : findChildren<QWidget*>()) child->updateGeometry();
  for (QLayout* child : findChildren<QLayout*>()) child->invalidate();
  QLayout* top = layout();
  top->activate();
  const int height =
      top->hasHeightForWidth() ? top->totalHeightForWidth(kWidth) : top->totalSizeHint().height();
  const int target = qMax(kMinimumHeight, height);
  setFixedWidth(kWidth);
  setMinimumHeight(target);
  resize(kWidth, target);
}

}  // namespace tallo::app

/*
 * Builds the installed screen's per-tool rows and the block shown while the background service is
 * down. Free functions map a ToolHookStatus to a badge, an explanatory text and an optional
 * recovery plan. ToolRow::setStatus feeds each status through all three and pushes the results
 * into its badge, its detail label and its HookRecovery. HookRecovery turns a plan into a message
 * and a button, and ToolRow re-emits that button's action as actionRequested. NotRunningRecovery
 * holds two forms, and setRestartAttempted picks which one is visible.
 */
#include "app/tool_rows.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tallo::app {
namespace {

// Icon column width 20 plus the title line's spacing 8, so the detail text and recovery block
// start under the tool name rather than under its icon.
constexpr int kDetailIndent = 28;

}  // namespace

// The texts below are translated in the context of ToolRow, the widget that shows them.

RecoveryPlan claudeRecovery() {
  // Fields follow RecoveryPlan's order: message, button title, symbol name, action. Claude's base
  // plan goes through the desktop agent, while Codex's reconnects its hooks directly.
  return {ToolRow::tr("Tallo 的 hook 没有完整写入 Claude Code，状态无法上报。"),
          ToolRow::tr("重新接入 Claude"), QStringLiteral("link.badge.plus"),
          RecoveryAction::RepairDesktopAgent};
}

RecoveryPlan codexRecovery() {
  return {ToolRow::tr("Tallo 的 hook 没有完整写入 Codex，状态无法上报。"),
          ToolRow::tr("重新接入 Codex"), QStringLiteral("link.badge.plus"),
          RecoveryAction::ReconnectCodexHooks};
}

// Only HooksMissing uses the row's own base plan. AgentUnavailable and CheckFailed get plans that
// are the same for every tool, and the three remaining statuses offer no button.
std::optional<RecoveryPlan> recoveryPlan(ToolHookStatus status, const RecoveryPlan& base) {
  switch (status) {
    case ToolHookStatus::NotDetected:
    case ToolHookStatus::Healthy:
    case ToolHookStatus::NeedsTrust: return std::nullopt;
    case ToolHookStatus::HooksMissing: return base;
    case ToolHookStatus::AgentUnavailable:
      return RecoveryPlan{ToolRow::tr("Tallo 桌面助手组件不可用，无法检查接入。"),
                          ToolRow::tr("修复桌面助手"), QStringLiteral("wrench.and.screwdriver"),
                          RecoveryAction::RepairDesktopAgent};
    case ToolHookStatus::CheckFailed:
      return RecoveryPlan{ToolRow::tr("读取接入配置失败，文件可能不可读或损坏。"),
                          ToolRow::tr("重新检查"), QStringLiteral("arrow.clockwise"),
                          RecoveryAction::Refresh};
  }
  return std::nullopt;
}

// Healthy is the only badge whose text comes from the caller. Waiting for trust is orange, and the
// three failure states are red with the shared warning triangle.
StatusBadge statusBadge(ToolHookStatus status, const QString& healthyLabel) {
  const QString warning = QStringLiteral("exclamationmark.triangle.fill");
  switch (status) {
    case ToolHookStatus::NotDetected:
      return {ToolRow::tr("未检测到"), QStringLiteral("circle.dashed"), style::tertiary()};
    case ToolHookStatus::Healthy:
      return {healthyLabel, QStringLiteral("checkmark.seal.fill"), style::green()};
    case ToolHookStatus::NeedsTrust: return {ToolRow::tr("未信任"), warning, style::orange()};
    case ToolHookStatus::HooksMissing: return {ToolRow::tr("接入不全"), warning, style::red()};
    case ToolHookStatus::AgentUnavailable: return {ToolRow::tr("组件异常"), warning, style::red()};
    case ToolHookStatus::CheckFailed: return {ToolRow::tr("无法检查"), warning, style::red()};
  }
  return {};
}

// Text is given only to the two statuses that need words and get no plan from recoveryPlan. So a
// row never shows detail text and a recovery block together, and Healthy gets neither.
QString statusDetailText(ToolHookStatus status, const QString& displayName) {
  if (status == ToolHookStatus::NotDetected) {
    //: %1 is the AI tool's name (Claude Code, Codex).
    return ToolRow::tr("这台电脑上还没检测到 %1。安装并使用后，Tallo 会自动接入。")
        .arg(displayName);
  }
  // QString::arg replaces every %1, so the name fills both places in this sentence.
  if (status == ToolHookStatus::NeedsTrust) {
    //: %1 is the AI tool's name (Codex). "/hooks" is the tool's own command and stays as it is.
    return ToolRow::tr(
               "Tallo 已接入 %1，但 %1 默认不运行未信任的 hook。请信任 Tallo：终端版运行 "
               "/hooks 确认信任；客户端版可直接对话让它「信任 Tallo 的 hooks」。"
               "信任后回到本窗口会自动更新。")
        .arg(displayName);
  }
  return {};
}

// Only the message exists until the first setPlan, and button() returns nullptr before then.
HookRecovery::HookRecovery(QWidget* parent)
    : QWidget(parent),
      m_message(style::makeText({}, style::TextStyle::Caption, style::secondary(), this, true)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(7);
  layout->addWidget(m_message);
  m_message->setObjectName(QStringLiteral("recoveryMessage"));
}

void HookRecovery::setPlan(const RecoveryPlan& plan) {
  // The button is kept when its title, symbol and action are unchanged, so a new message alone
  // never rebuilds it. Example: a Claude row going from HooksMissing to AgentUnavailable keeps the
  // action RepairDesktopAgent but changes title and symbol, so the button is rebuilt.
  const bool sameButton = m_plan && m_plan->buttonTitle == plan.buttonTitle &&
                          m_plan->icon == plan.icon && m_plan->action == plan.action;
  m_plan = plan;
  m_message->setText(plan.message);
  if (sameButton) return;
  // Deleting a null pointer on the first call does nothing. Deleting an old button also drops it
  // from the layout and ends its click connection.
  delete m_button;
  m_button = style::makeButton(style::ButtonKind::Small, plan.icon, plan.buttonTitle, this);
  m_button->setObjectName(QStringLiteral("recoveryButton"));
  static_cast<QVBoxLayout*>(layout())->addWidget(m_button, 0, Qt::AlignLeft);
  // The action is copied into the lambda, so each button emits the action of the plan it was built
  // for, not whatever m_plan holds later.
  const RecoveryAction action = plan.action;
  connect(m_button, &QPushButton::clicked, this,
          [this, action] { Q_EMIT actionRequested(action); });
}

ToolRow::ToolRow(const QString& displayName, const QString& symbolName, const QString& healthyLabel,
                 RecoveryPlan base, QWidget* parent)
    : QWidget(parent),
      m_displayName(displayName),
      m_healthyLabel(healthyLabel),
      m_base(std::move(base)),
      m_badge(nullptr),
      m_detail(nullptr),
      m_recovery(nullptr) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(7);

  auto* title = new QHBoxLayout();
  title->setSpacing(8);
  auto* icon = new QLabel(this);
  icon->setFixedWidth(20);
  icon->setAlignment(Qt::AlignCenter);
  icon->setPixmap(style::symbol(symbolName, style::secondary(), 15, devicePixelRatioF()));
  title->addWidget(icon);
  auto* name = style::makeText(displayName, style::TextStyle::Callout, style::primary(), this);
  name->setObjectName(QStringLiteral("toolName"));
  title->addWidget(name);
  title->addStretch(1);
  const StatusBadge initial = statusBadge(m_status, m_healthyLabel);
  m_badge = new style::SymbolLabel(initial.symbol, initial.text, style::TextStyle::Callout,
                                   initial.color, this);
  m_badge->setObjectName(QStringLiteral("badge"));
  title->addWidget(m_badge);
  column->addLayout(title);

  auto* detailBox = new QVBoxLayout();
  detailBox->setContentsMargins(kDetailIndent, 0, 0, 0);
  m_detail = style::makeText({}, style::TextStyle::Caption, style::secondary(), this, true);
  m_detail->setObjectName(QStringLiteral("detailText"));
  detailBox->addWidget(m_detail);
  m_recovery = new HookRecovery(this);
  m_recovery->setObjectName(QStringLiteral("hookRecovery"));
  detailBox->addWidget(m_recovery);
  column->addLayout(detailBox);
  connect(m_recovery, &HookRecovery::actionRequested, this, &ToolRow::actionRequested);

  m_status = ToolHookStatus::HooksMissing;  // forces the first setStatus to lay everything out
  // m_status was made different just above, so this call passes setStatus's equality check. It
  // fills the detail text and hides the recovery block, since NotDetected has no plan.
  setStatus(ToolHookStatus::NotDetected);
}

void ToolRow::setStatus(ToolHookStatus status) {
  if (status == m_status) return;
  m_status = status;
  const StatusBadge badge = statusBadge(status, m_healthyLabel);
  m_badge->setContent(badge.symbol, badge.text, badge.color);
  const QString detail = statusDetailText(status, m_displayName);
  m_detail->setText(detail);
  m_detail->setVisible(!detail.isEmpty());
  const std::optional<RecoveryPlan> plan = recoveryPlan(status, m_base);
  // Without a plan the block is only hidden and keeps its last plan, so returning to that plan
  // later updates the message without rebuilding the button.
  if (plan) m_recovery->setPlan(*plan);
  m_recovery->setVisible(plan.has_value());
}

// Both forms are built now and stacked with no spacing, and only one is visible at a time.
NotRunningRecovery::NotRunningRecovery(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  m_first = new QWidget(this);
  m_first->setObjectName(QStringLiteral("notRunningFirstForm"));
  auto* first = new QVBoxLayout(m_first);
  first->setContentsMargins(0, 0, 0, 0);
  first->setSpacing(8);
  auto* firstText = style::makeText(tr("后台助手没在运行，手机会收不到状态。"),
                                    style::TextStyle::Callout, style::secondary(), m_first, true);
  firstText->setObjectName(QStringLiteral("notRunningText"));
  first->addWidget(firstText);
  auto* restart = style::makeButton(style::ButtonKind::Prominent, QStringLiteral("arrow.clockwise"),
                                    tr("重启助手"), m_first);
  restart->setObjectName(QStringLiteral("restartButton"));
  first->addWidget(restart, 0, Qt::AlignLeft);
  layout->addWidget(m_first);

  m_second = new QWidget(this);
  m_second->setObjectName(QStringLiteral("notRunningSecondForm"));
  auto* second = new QVBoxLayout(m_second);
  second->setContentsMargins(0, 0, 0, 0);
  second->setSpacing(8);
  auto* warning = new style::SymbolLabel(
      QStringLiteral("exclamationmark.triangle.fill"),
      //: 「卸载」 names the window's uninstall button; name it as that button is translated.
      tr("重启后助手仍未运行。多半是配对已损坏——请点下方「卸载」，然后重新安装并配对。"),
      style::TextStyle::Callout, style::orange(), m_second, true);
  warning->setObjectName(QStringLiteral("notRunningWarning"));
  second->addWidget(warning);
  auto* retry = style::makeButton(style::ButtonKind::Small, {}, tr("再试一次重启"), m_second);
  retry->setObjectName(QStringLiteral("retryRestartButton"));
  second->addWidget(retry, 0, Qt::AlignLeft);
  layout->addWidget(m_second);

  // Both buttons raise the same signal, so which form sent it can be told only from the state last
  // passed to setRestartAttempted.
  connect(restart, &QPushButton::clicked, this, &NotRunningRecovery::restartRequested);
  connect(retry, &QPushButton::clicked, this, &NotRunningRecovery::restartRequested);
  setRestartAttempted(false);
}

void NotRunningRecovery::setRestartAttempted(bool attempted) {
  m_first->setVisible(!attempted);
  m_second->setVisible(attempted);
}

}  // namespace tallo::app

// The installed screen's tool integration rows (Claude Code, Codex) with their status badges
// and recovery plans, and the recovery block shown while the background service is down.
#pragma once

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/agent_service.h"
#include "app/style.h"

namespace tallo::app {

// What a recovery button runs; the window maps each to one of its operations.
enum class RecoveryAction { RepairDesktopAgent, ReconnectCodexHooks, Restart, Refresh };

struct RecoveryPlan {
  QString message;
  QString buttonTitle;
  QString icon;  // system symbol name
  RecoveryAction action;
};

RecoveryPlan claudeRecovery();
RecoveryPlan codexRecovery();

// The plan offered for a status: the row's base plan for missing hooks, a shared plan for an
// unusable agent or a failed check, none otherwise.
std::optional<RecoveryPlan> recoveryPlan(ToolHookStatus status, const RecoveryPlan& base);

struct StatusBadge {
  QString text;
  QString symbol;
  QColor color;
};
StatusBadge statusBadge(ToolHookStatus status, const QString& healthyLabel);

// The explanatory line under a row that offers no button: not detected, or waiting for trust.
// Empty for every other status.
QString statusDetailText(ToolHookStatus status, const QString& displayName);

// A message above a small button with a symbol.
class HookRecovery : public QWidget {
  Q_OBJECT
 public:
  explicit HookRecovery(QWidget* parent);
  void setPlan(const RecoveryPlan& plan);
  QString message() const { return m_message->text(); }
  QPushButton* button() const { return m_button; }

 Q_SIGNALS:
  void actionRequested(RecoveryAction action);

 private:
  QLabel* m_message;
  QPushButton* m_button = nullptr;
  std::optional<RecoveryPlan> m_plan;
};

// One tool: its symbol, name and badge on the title line, and at most one detail below.
class ToolRow : public QWidget {
  Q_OBJECT
 public:
  ToolRow(const QString& displayName, const QString& symbolName, const QString& healthyLabel,
          RecoveryPlan base, QWidget* parent);
  void setStatus(ToolHookStatus status);
  ToolHookStatus status() const { return m_status; }

  // For tests and screenshots.
  const style::SymbolLabel* badge() const { return m_badge; }
  const QLabel* detailLabel() const { return m_detail; }
  const HookRecovery* recovery() const { return m_recovery; }

 Q_SIGNALS:
  void actionRequested(RecoveryAction action);

 private:
  QString m_displayName;
  QString m_healthyLabel;
  RecoveryPlan m_base;
  ToolHookStatus m_status = ToolHookStatus::NotDetected;
  style::SymbolLabel* m_badge;
  QLabel* m_detail;
  HookRecovery* m_recovery;
};

// Shown while the service is not running: first an offer to restart it; after one restart that
// did not bring it up, a warning that points at uninstalling and pairing again.
class NotRunningRecovery : public QWidget {
  Q_OBJECT
 public:
  explicit NotRunningRecovery(QWidget* parent);
  void setRestartAttempted(bool attempted);

  QWidget* firstForm() const { return m_first; }
  QWidget* secondForm() const { return m_second; }

 Q_SIGNALS:
  void restartRequested();

 private:
  QWidget* m_first;
  QWidget* m_second;
};

}  // namespace tallo::app

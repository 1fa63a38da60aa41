// The app's error value and its user-facing texts (Chinese source texts, translated through
// Qt's translation machinery).
#pragma once

#include <QCoreApplication>
#include <QString>
#include <expected>

namespace tallo::app {

class AgentError {
  Q_DECLARE_TR_FUNCTIONS(tallo::app::AgentError)

 public:
  enum class Kind {
    Command,   // an agent command ran and ended with a non-zero status
    NotFound,  // no usable agent executable exists
    System,    // the operating system refused something: a child that cannot start, a file step
  };

  // An agent command `label` (e.g. "pair --emit") exited non-zero with `stdErr`.
  static AgentError command(QString label, QString stdErr);
  static AgentError notFound();
  // An operating-system failure, already described in words the window can show.
  static AgentError system(QString description);

  Kind kind() const { return m_kind; }
  const QString& label() const { return m_label; }
  const QString& detail() const { return m_detail; }

  // The text the window shows for this error.
  QString errorDescription() const;

  // The message for a failed agent command: the Wi-Fi hint when the agent said it has no
  // non-loopback address, else "tallo-agent <label> 失败：<stderr>" (in English "tallo-agent
  // <label> failed: <stderr>"); the agent's own words stay as it wrote them.
  static QString friendly(const QString& label, const QString& stdErr);

 private:
  AgentError(Kind kind, QString label, QString detail)
      : m_kind(kind), m_label(std::move(label)), m_detail(std::move(detail)) {}

  Kind m_kind;
  QString m_label;
  QString m_detail;  // standard error of a command, or the description of a system failure
};

template <class T>
using AgentResult = std::expected<T, AgentError>;

}  // namespace tallo::app

// The pairing panel of the installed screen: instructions, the QR code of the pairing payload
// (or a placeholder), a progress indicator while a code is made, and once the code has expired
// a dimmed code under a prompt with a button that makes a new one.
#pragma once

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/qr_code.h"
#include "app/style.h"

namespace tallo::app {

// When a pairing payload expires: its integer "exp" (Unix seconds) when the payload is a JSON
// object holding one, else `now` plus 180 s.
QDateTime expiryFromQRPayload(const QString& payload, const QDateTime& now);

class PairingSection : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kQRSide = 200;
  static constexpr qreal kExpiredOpacity = 0.12;

  explicit PairingSection(QWidget* parent);

  void setState(const std::optional<QString>& payload, bool loading, bool expired);

  QRCodeView* codeView() const { return m_code; }
  QWidget* placeholder() const { return m_placeholder; }
  QWidget* spinner() const { return m_spinner; }
  QWidget* expiredPrompt() const { return m_expiredPrompt; }
  QPushButton* regenerateButton() const { return m_regenerate; }

 Q_SIGNALS:
  void regenerateRequested();

 private:
  QRCodeView* m_code;
  QWidget* m_placeholder;
  style::Spinner* m_spinner;
  QWidget* m_expiredPrompt;
  QPushButton* m_regenerate;
};

}  // namespace tallo::app

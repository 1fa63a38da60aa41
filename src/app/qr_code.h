// QR codes for the pairing payload: encoded with libqrencode at error-correction level M and
// drawn with sharp (nearest-neighbour) modules.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

namespace tallo::app {

class QRCode {
 public:
  // Modules of the QR code of the UTF-8 bytes of `text`, one pixel per module, black on white,
  // with a quiet zone of kQuietModules on every side. A null image when the text cannot be
  // encoded (for example, too long for any QR version).
  static QImage moduleImage(const QString& text);
  // The same code scaled uniformly to side x side pixels without smoothing, or a null image.
  static QImage image(const QString& text, int side);

  static constexpr int kQuietModules = 2;
};

// Shows a payload as a QR code of side x side on white, clipped to a rounded square; when the
// payload cannot be encoded it shows a grey square with failureText().
class QRCodeView : public QWidget {
  Q_OBJECT
 public:
  explicit QRCodeView(QWidget* parent, int side = 200);

  void setPayload(const QString& payload);
  const QString& payload() const { return m_payload; }
  // 1.0 normally; the pairing panel dims an expired code.
  void setOpacity(qreal opacity);
  qreal opacity() const { return m_opacity; }
  bool hasCode() const { return !m_modules.isNull(); }
  // The text drawn in place of a code that cannot be made ("二维码生成失败").
  static QString failureText();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_payload;
  QImage m_modules;
  int m_side;
  qreal m_opacity = 1.0;
};

}  // namespace tallo::app

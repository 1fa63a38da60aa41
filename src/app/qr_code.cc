/*
 * Encodes a payload as a QR code with libqrencode and paints it in a widget. moduleImage copies
 * each dark module into a grayscale image at one pixel per module, inside a white quiet-zone
 * border, and image() enlarges that. QRCodeView keeps the module image of its current payload.
 * When painting, it scales that image to its fixed side, or draws a grey rounded square with the
 * failure text when the image is null.
 */
#include "app/qr_code.h"

#include <QPainter>
#include <QPainterPath>

#include <qrencode.h>

#include "app/style.h"

namespace tallo::app {
namespace {

constexpr qreal kCornerRadius = 8;

}  // namespace

QImage QRCode::moduleImage(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // Empty text yields a null image without calling the encoder.
  if (bytes.isEmpty()) return {};
  QRcode* code =
      QRcode_encodeData(static_cast<int>(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M);
  if (code == nullptr) return {};
  const int width = code->width + 2 * kQuietModules;
  QImage image(width, width, QImage::Format_Grayscale8);
  image.fill(255);
  for (int y = 0; y < code->width; ++y) {
    uchar* line = image.scanLine(y + kQuietModules);
    for (int x = 0; x < code->width; ++x) {
      // In libqrencode's data only bit 0 marks a dark module; the other bits hold module-type
      // flags.
      if (code->data[y * code->width + x] & 1) line[x + kQuietModules] = 0;
    }
  }
  QRcode_free(code);
  return image;
}

QImage QRCode::image(const QString& text, int side) {
  const QImage modules = moduleImage(text);
  if (modules.isNull() || side <= 0) return {};
  return modules.scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

QRCodeView::QRCodeView(QWidget* parent, int side) : QWidget(parent), m_side(side) {
  setFixedSize(side, side);
}

void QRCodeView::setPayload(const QString& payload) {
  // An unchanged non-empty payload is not encoded again.
  if (payload == m_payload && !m_payload.isEmpty()) return;
  m_payload = payload;
  m_modules = QRCode::moduleImage(payload);
  update();
}

void QRCodeView::setOpacity(qreal opacity) {
  // Repaints only when the opacity really changes.
  if (qFuzzyCompare(opacity, m_opacity)) return;
  m_opacity = opacity;
  update();
}

QString QRCodeView::failureText() { return tr("二维码生成失败"); }

void QRCodeView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, m_side, m_side), kCornerRadius, kCornerRadius);
  painter.setOpacity(m_opacity);
  if (m_modules.isNull()) {
    painter.fillPath(clip, style::quaternaryFill());
    painter.setPen(style::secondary());
    painter.setFont(style::font(style::TextStyle::Body));
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, failureText());
    return;
  }
  painter.setClipPath(clip);
  painter.fillRect(rect(), Qt::white);
  // Nearest-neighbour scaling keeps every module a sharp square at any device pixel ratio.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.drawImage(QRect(0, 0, m_side, m_side), m_modules);
}

}  // namespace tallo::app

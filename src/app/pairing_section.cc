/*
 * Works out when a pairing code expires and draws the pairing panel: an intro, a fixed square and
 * a warning. In the square, a QR view, a placeholder, a spinner and an expired prompt share one
 * grid cell. setState(), which the owner calls with the payload and the loading and expired flags,
 * picks the visible layers and keeps the overlays on top. The prompt's button only re-emits
 * regenerateRequested.
 */
#include "app/pairing_section.h"

#include <QGridLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <limits>

namespace tallo::app {
namespace {

// The lifetime given to a code whose payload carries no usable expiry, counted from the `now`
// passed in.
constexpr int kFallbackLifetimeSeconds = 180;

// A rounded square in the faint fill colour where no code is shown.
class Placeholder : public QWidget {
 public:
  Placeholder(QWidget* parent, int side) : QWidget(parent) { setFixedSize(side, side); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, style::quaternaryFill());
  }
};

}  // namespace

// Example: {"exp": 1700000000} gives that second since the epoch, in UTC. {"exp": 1.5}, {"exp":
// "soon"}, a JSON array, or text that is not JSON all give now plus 180 seconds.
QDateTime expiryFromQRPayload(const QString& payload, const QDateTime& now) {
  const QJsonDocument doc = QJsonDocument::fromJson(payload.toUtf8());
  if (doc.isObject()) {
    const QJsonValue exp = doc.object().value(QLatin1String("exp"));
    // Only a JSON number with an integral value that fits in 64 bits is an expiry.
    if (exp.isDouble()) {
      const double seconds = exp.toDouble();
      // The minimum qint64 serves as the failure marker, so that exact value is never taken as an
      // expiry. Converting back and comparing as a double rejects fractional or out-of-range
      // numbers.
      const qint64 whole = exp.toInteger(std::numeric_limits<qint64>::min());
      if (whole != std::numeric_limits<qint64>::min() && static_cast<double>(whole) == seconds) {
        return QDateTime::fromSecsSinceEpoch(whole, Qt::UTC);
      }
    }
  }
  return now.addSecs(kFallbackLifetimeSeconds);
}

PairingSection::PairingSection(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);

  auto* intro =
      //: 「扫码配对」 is the phone app's pairing button; name it as the phone app does.
      style::makeText(tr("用手机打开 Tallo →「扫码配对」，扫下面的二维码完成配对。"),
                      style::TextStyle::Callout, style::secondary(), this, true);
  intro->setAlignment(Qt::AlignHCenter);
  intro->setObjectName(QStringLiteral("pairingIntro"));
  layout->addWidget(intro);

  // Fixed to kQRSide on both sides, so the panel keeps its size whether it shows a code, the
  // placeholder or only the overlays.
  auto* area = new QWidget(this);
  area->setObjectName(QStringLiteral("qrArea"));
  area->setFixedSize(kQRSide, kQRSide);
  auto* stack = new QGridLayout(area);
  stack->setContentsMargins(0, 0, 0, 0);
  m_code = new QRCodeView(area, kQRSide);
  m_code->setObjectName(QStringLiteral("qrCode"));
  m_placeholder = new Placeholder(area, kQRSide);
  m_placeholder->setObjectName(QStringLiteral("qrPlaceholder"));
  m_spinner = new style::Spinner(area, 28);
  m_spinner->setObjectName(QStringLiteral("qrSpinner"));

  m_expiredPrompt = new QWidget(area);
  m_expiredPrompt->setObjectName(QStringLiteral("qrExpiredPrompt"));
  auto* prompt = new QVBoxLayout(m_expiredPrompt);
  prompt->setContentsMargins(0, 0, 0, 0);
  prompt->setSpacing(12);
  auto* expiredText = style::makeText(tr("二维码已过期，请刷新"), style::TextStyle::Callout,
                                      style::secondary(), m_expiredPrompt);
  expiredText->setObjectName(QStringLiteral("qrExpiredText"));
  prompt->addWidget(expiredText, 0, Qt::AlignHCenter);
  m_regenerate = style::makeButton(style::ButtonKind::Regular, QStringLiteral("arrow.clockwise"),
                                   tr("重新生成二维码"), m_expiredPrompt);
  m_regenerate->setObjectName(QStringLiteral("regenerateButton"));
  prompt->addWidget(m_regenerate, 0, Qt::AlignHCenter);

  // All layers share one cell: the code or the placeholder below, the overlay on top.
  stack->addWidget(m_placeholder, 0, 0, Qt::AlignCenter);
  stack->addWidget(m_code, 0, 0, Qt::AlignCenter);
  stack->addWidget(m_spinner, 0, 0, Qt::AlignCenter);
  stack->addWidget(m_expiredPrompt, 0, 0, Qt::AlignCenter);
  layout->addWidget(area, 0, Qt::AlignHCenter);

  auto* warning = style::makeText(tr("二维码含配对密钥，别截图外发；约 3 分钟后过期。"),
                                  style::TextStyle::Caption, style::secondary(), this, true);
  warning->setAlignment(Qt::AlignHCenter);
  warning->setObjectName(QStringLiteral("pairingWarning"));
  layout->addWidget(warning);

  connect(m_regenerate, &QPushButton::clicked, this, &PairingSection::regenerateRequested);
  // Starts with the placeholder alone, before the owner passes any state.
  setState(std::nullopt, false, false);
}

// Without a payload, the previous code stays in the view but hidden, and the placeholder shows.
// The spinner shows whenever loading, even over a code. The expired prompt shows only when expired
// and not loading. Example: a payload with expired true gives the code at kExpiredOpacity with the
// prompt over it.
void PairingSection::setState(const std::optional<QString>& payload, bool loading, bool expired) {
  if (payload) {
    m_code->setPayload(*payload);
    m_code->setOpacity(expired ? kExpiredOpacity : 1.0);
  }
  m_code->setVisible(payload.has_value());
  m_placeholder->setVisible(!payload.has_value());
  m_spinner->setVisible(loading);
  m_expiredPrompt->setVisible(!loading && expired);
  // Keeps the overlay above the code whichever was shown last.
  m_spinner->raise();
  // The prompt is raised last, so it also sits above the spinner.
  m_expiredPrompt->raise();
}

}  // namespace tallo::app

/*
 * Builds the app's look from a few shared helpers: a pixel size for each text style, colours,
 * recoloured SVG icons, styled buttons, an icon-and-text label and a timer-driven spinner. The
 * grey colours are the palette's window text with reduced alpha, so they follow the palette.
 * symbol() renders the resource that symbolResource() names and paints the requested colour
 * through its shape. makeButton and SymbolLabel draw their icons through symbol() at the device
 * pixel ratio of the widget. Fonts start from the application font, so the family chosen by
 * applyAppFont carries into every style made after it runs.
 */
#include "app/style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHash>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>
#include <QTimer>

// The icons live in a static library's resources, which must be registered by hand.
static void initAppResources() { Q_INIT_RESOURCE(app_resources); }

namespace tallo::app::style {
namespace {

// Pixel sizes of the text styles, close to the macOS ones but a little larger so that Chinese
// text stays legible at 1x.
int pixelSize(TextStyle textStyle) {
  // Every enumerator has a case; the return after the switch only catches values outside the enum.
  switch (textStyle) {
    case TextStyle::Title: return 22;
    case TextStyle::Headline: return 15;
    case TextStyle::Subheadline: return 13;
    case TextStyle::Callout: return 13;
    case TextStyle::Caption: return 12;
    case TextStyle::Body: return 13;
  }
  return 13;
}

// The colour is taken by value, so only the copy gets the new alpha.
QColor withAlpha(QColor color, qreal alpha) {
  color.setAlphaF(alpha);
  return color;
}

// QColor::name() drops alpha, so translucent colours go into style sheets through this;
// secondary() on black gives rgba(0,0,0,0.580).
QString colorCss(const QColor& color) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alphaF(), 0, 'f', 3);
}

// Without a widget, such as a button made with no parent, the application's ratio is used.
qreal deviceRatio(const QWidget* widget) {
  return widget ? widget->devicePixelRatioF() : qApp->devicePixelRatio();
}

}  // namespace

// The first installed family in the preferred order wins; when none is installed, or on macOS, the
// application font stays as it is.
void applyAppFont() {
#ifndef Q_OS_MACOS
  const QStringList preferred = {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans SC"),
                                 QStringLiteral("WenQuanYi Micro Hei")};
  const QStringList available = QFontDatabase::families();
  for (const QString& family : preferred) {
    if (available.contains(family)) {
      QFont appFont(family);
      appFont.setPixelSize(pixelSize(TextStyle::Body));
      QApplication::setFont(appFont);
      return;
    }
  }
#endif
}

QFont font(TextStyle textStyle, bool semibold) {
  // Starting from the application font keeps the family chosen by applyAppFont and changes only
  // the size and weight.
  QFont f = QApplication::font();
  f.setPixelSize(pixelSize(textStyle));
  // Headline is always semibold, whatever `semibold` says.
  if (semibold || textStyle == TextStyle::Headline) f.setWeight(QFont::DemiBold);
  return f;
}

// The palette is read on each call. A colour already handed out keeps its value when the palette
// changes later.
QColor primary() { return QApplication::palette().color(QPalette::WindowText); }
QColor secondary() { return withAlpha(primary(), 0.58); }
QColor tertiary() { return withAlpha(primary(), 0.32); }
QColor quaternaryFill() { return withAlpha(primary(), 0.07); }
QColor green() { return QColor(40, 180, 70); }
QColor orange() { return QColor(240, 140, 0); }
QColor red() { return QColor(230, 55, 45); }
QColor accent() { return QColor(0, 122, 255); }

QString symbolResource(const QString& symbolName) {
  // System symbol names mapped to the SVGs shipped in the app's resources.
  static const QHash<QString, QString> kFiles = {
      {QStringLiteral("link"), QStringLiteral("link")},
      {QStringLiteral("link.badge.plus"), QStringLiteral("link_badge_plus")},
      {QStringLiteral("gearshape.2"), QStringLiteral("gearshape_2")},
      {QStringLiteral("arrow.down.circle"), QStringLiteral("arrow_down_circle")},
      {QStringLiteral("arrow.clockwise"), QStringLiteral("arrow_clockwise")},
      {QStringLiteral("exclamationmark.triangle.fill"),
       QStringLiteral("exclamationmark_triangle_fill")},
      {QStringLiteral("terminal"), QStringLiteral("terminal")},
      {QStringLiteral("chevron.left.forwardslash.chevron.right"),
       QStringLiteral("chevron_left_forwardslash_chevron_right")},
      {QStringLiteral("checkmark.seal.fill"), QStringLiteral("checkmark_seal_fill")},
      {QStringLiteral("circle.dashed"), QStringLiteral("circle_dashed")},
      {QStringLiteral("wrench.and.screwdriver"), QStringLiteral("wrench_and_screwdriver")},
      {QStringLiteral("app"), QStringLiteral("app")},  // the app's own icon
  };
  // Registers the resources once, before the first path is built, so QSvgRenderer can open the
  // ":/icons/" files.
  static const bool registered = (initAppResources(), true);
  Q_UNUSED(registered);
  const auto it = kFiles.constFind(symbolName);
  if (it == kFiles.constEnd()) return {};
  // "arrow.clockwise" gives ":/icons/arrow_clockwise.svg".
  return QStringLiteral(":/icons/%1.svg").arg(*it);
}

QPixmap symbol(const QString& symbolName, const QColor& color, int side, qreal devicePixelRatio) {
  const QString resource = symbolResource(symbolName);
  if (resource.isEmpty()) return {};
  QSvgRenderer renderer(resource);
  if (!renderer.isValid()) return {};
  // A side of 15 at ratio 2 gives a 30-pixel pixmap. Setting the ratio below makes it lay out as
  // 15.
  const int pixels = qRound(side * devicePixelRatio);
  QPixmap pixmap(pixels, pixels);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, pixels, pixels));
  // The SVGs are drawn in black; paint the colour through their shape.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), color);
  painter.end();
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QLabel* makeText(const QString& text, TextStyle textStyle, const QColor& color, QWidget* parent,
                 bool wrap) {
  auto* label = new QLabel(text, parent);
  // Plain text keeps markup-like characters in the text from being read as rich text.
  label->setTextFormat(Qt::PlainText);
  // Title labels are always semibold.
  label->setFont(font(textStyle, textStyle == TextStyle::Title));
  label->setWordWrap(wrap);
  setTextColor(label, color);
  return label;
}

void setTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

QPushButton* makeButton(ButtonKind kind, const QString& symbolName, const QString& text,
                        QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  // The two small kinds share the caption font, a 13-pixel icon and tighter padding.
  const bool small = kind == ButtonKind::Small || kind == ButtonKind::SmallDestructive;
  button->setFont(font(small ? TextStyle::Caption : TextStyle::Body));
  button->setCursor(Qt::PointingHandCursor);
  QColor iconColor = primary();
  switch (kind) {
    case ButtonKind::Prominent:
      iconColor = Qt::white;
      button->setStyleSheet(
          QStringLiteral(
              "QPushButton { background-color: %1; color: white; border: none; border-radius: 6px;"
              " padding: 6px 14px; }"
              "QPushButton:hover { background-color: %2; }"
              "QPushButton:pressed { background-color: %3; }")
              .arg(accent().name(), accent().lighter(112).name(), accent().darker(115).name()));
      break;
    case ButtonKind::Regular:
    case ButtonKind::Small:
    case ButtonKind::SmallDestructive: {
      // The icon takes the text colour, so a destructive button shows both in red.
      const QColor textColor = kind == ButtonKind::SmallDestructive ? red() : primary();
      iconColor = textColor;
      const QColor border = withAlpha(primary(), 0.18);
      const QColor fill = QApplication::palette().color(QPalette::Button);
      button->setStyleSheet(
          QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3;"
                         " border-radius: 5px; padding: %4; }"
                         "QPushButton:hover { background-color: %5; }"
                         "QPushButton:pressed { background-color: %6; }")
              .arg(fill.name(), colorCss(textColor), colorCss(border),
                   small ? QStringLiteral("2px 9px") : QStringLiteral("5px 12px"),
                   fill.darker(104).name(), fill.darker(112).name()));
      break;
    }
  }
  if (!symbolName.isEmpty()) {
    const int side = small ? 13 : 15;
    // The ratio comes from the parent, so a button's icon is sharp at the screen the parent is on.
    button->setIcon(QIcon(symbol(symbolName, iconColor, side, deviceRatio(parent))));
    button->setIconSize(QSize(side, side));
  }
  return button;
}

SymbolLabel::SymbolLabel(const QString& symbolName, const QString& text, TextStyle textStyle,
                         const QColor& color, QWidget* parent, bool wrap)
    : QWidget(parent),
      m_icon(new QLabel(this)),
      m_text(makeText(text, textStyle, color, this, wrap)),
      m_textStyle(textStyle) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(m_icon, 0, Qt::AlignTop);
  layout->addWidget(m_text, 1);
  m_text->setObjectName(QStringLiteral("text"));
  m_icon->setObjectName(QStringLiteral("icon"));
  setContent(symbolName, text, color);
}

void SymbolLabel::setContent(const QString& symbolName, const QString& text, const QColor& color) {
  m_symbolName = symbolName;
  // The icon is two pixels larger than the text: Body at 13 gives a 15-pixel icon.
  const int side = pixelSize(m_textStyle) + 2;
  m_icon->setPixmap(symbol(symbolName, color, side, deviceRatio(this)));
  // Aligns the icon's centre with the first line of text.
  const int lineHeight = QFontMetrics(m_text->font()).height();
  // A line height of 17 with a side of 15 gives a top margin of 1; an icon taller than the line
  // gets a margin of 0.
  m_icon->setContentsMargins(0, qMax(0, (lineHeight - side) / 2), 0, 0);
  m_text->setText(text);
  setTextColor(m_text, color);
}

QString SymbolLabel::text() const { return m_text->text(); }

// An 80 ms tick over 12 steps makes one full turn every 960 ms.
Spinner::Spinner(QWidget* parent, int side)
    : QWidget(parent), m_timer(new QTimer(this)), m_side(side) {
  setFixedSize(side, side);
  m_timer->setInterval(80);
  connect(m_timer, &QTimer::timeout, this, [this] {
    m_step = (m_step + 1) % 12;
    update();
  });
}

QSize Spinner::sizeHint() const { return QSize(m_side, m_side); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(width() / 2.0, height() / 2.0);
  const qreal outer = m_side / 2.0;
  QPen pen;
  pen.setWidthF(m_side / 10.0);
  pen.setCapStyle(Qt::RoundCap);
  for (int i = 0; i < 12; ++i) {
    // age is how many steps spoke i trails the head. The head, at age 0, gets alpha 0.75; the
    // spoke at age 11 gets 0.15 + 0.6 / 12 = 0.2.
    const int age = (m_step - i + 12) % 12;
    pen.setColor(withAlpha(primary(), 0.15 + 0.6 * (1.0 - age / 12.0)));
    painter.setPen(pen);
    painter.save();
    // The 12 spokes sit 30° apart, and each runs from 45% to 90% of the radius.
    painter.rotate(i * 30.0);
    painter.drawLine(QPointF(0, -outer * 0.45), QPointF(0, -outer * 0.9));
    painter.restore();
  }
}

// The timer runs only while the spinner is shown, so a hidden spinner does no repainting.
void Spinner::showEvent(QShowEvent*) { m_timer->start(); }
void Spinner::hideEvent(QHideEvent*) { m_timer->stop(); }

}  // namespace tallo::app::style

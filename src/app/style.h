// The window's look: text styles, colours, the icons that stand in for the system symbols, and
// the few button and label kinds the screens use. Sizes are in device-independent pixels.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QWidget>

class QTimer;

namespace tallo::app::style {

enum class TextStyle { Title, Headline, Subheadline, Callout, Caption, Body };

// Makes the app's font the same on every Linux desktop (a CJK-capable sans serif).
void applyAppFont();

QFont font(TextStyle textStyle, bool semibold = false);

QColor primary();
QColor secondary();
QColor tertiary();
QColor quaternaryFill();
QColor green();
QColor orange();
QColor red();
QColor accent();

// The icon shipped for a system symbol name ("arrow.clockwise", ...), drawn in `color` at a
// side of `side` pixels for the given device pixel ratio. A null pixmap for an unknown name.
QPixmap symbol(const QString& symbolName, const QColor& color, int side, qreal devicePixelRatio);
// The resource path of a symbol's SVG, or an empty string for an unknown name.
QString symbolResource(const QString& symbolName);

// A text label in a text style and colour; `wrap` lets it take as many lines as it needs.
QLabel* makeText(const QString& text, TextStyle textStyle, const QColor& color, QWidget* parent,
                 bool wrap = false);
void setTextColor(QLabel* label, const QColor& color);

enum class ButtonKind {
  Prominent,         // filled with the accent colour
  Regular,           // the default bordered button
  Small,             // a smaller bordered button
  SmallDestructive,  // a smaller bordered button with red text
};
// A button with an optional symbol before its text.
QPushButton* makeButton(ButtonKind kind, const QString& symbolName, const QString& text,
                        QWidget* parent);

// A symbol followed by a text, like a label with an icon: the text wraps when `wrap` is set.
class SymbolLabel : public QWidget {
  Q_OBJECT
 public:
  SymbolLabel(const QString& symbolName, const QString& text, TextStyle textStyle,
              const QColor& color, QWidget* parent, bool wrap = false);
  void setContent(const QString& symbolName, const QString& text, const QColor& color);
  QString text() const;
  QString symbolName() const { return m_symbolName; }

 private:
  QLabel* m_icon;
  QLabel* m_text;
  TextStyle m_textStyle;
  QString m_symbolName;
};

// An indeterminate progress indicator: a ring of fading spokes that turns while shown.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(QWidget* parent, int side = 24);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer* m_timer;
  int m_side;
  int m_step = 0;
};

}  // namespace tallo::app::style

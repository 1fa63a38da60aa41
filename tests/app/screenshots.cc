// Renders every screen state of the control window to PNG files, in each of the app's languages,
// driving the real window with the fake agent in a scratch home (see screen_states.h).
// Usage: tallo-app-screenshots <output directory>; writes <output directory>/zh/*.png and
// <output directory>/en/*.png.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QTest>

#include "app/content_view.h"
#include "app/language.h"
#include "app/pairing_section.h"
#include "app/style.h"
#include "screen_states.h"

using namespace tallo::app;

namespace {

void save(const QPixmap& pixmap, const QString& dir, const char* name) {
  const QString path = QDir(dir).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
  if (!pixmap.save(path)) qFatal("cannot write %s", qPrintable(path));
  qInfo("wrote %s", qPrintable(path));
}

// The confirmation is its own top-level window: draws it over the dimmed window as a sheet would.
QPixmap withConfirmation(ContentView& window) {
  QPixmap picture = window.grab();
  const QPixmap dialog = window.uninstallConfirmation()->grab();
  QPainter painter(&picture);
  painter.fillRect(picture.rect(), QColor(0, 0, 0, 70));
  const QSizeF logical = QSizeF(dialog.size()) / dialog.devicePixelRatio();
  const QSizeF windowSize = QSizeF(picture.size()) / picture.devicePixelRatio();
  const QPointF at((windowSize.width() - logical.width()) / 2, 90);
  painter.fillRect(QRectF(at + QPointF(2, 3), logical), QColor(0, 0, 0, 50));
  painter.drawPixmap(at, dialog);
  painter.end();
  return picture;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  if (argc != 2) qFatal("usage: tallo-app-screenshots <output directory>");
  const QString out = QString::fromLocal8Bit(argv[1]);
  style::applyAppFont();
  for (const auto& [language, subdir] :
       {std::pair{Language::Chinese, "zh"}, std::pair{Language::English, "en"}}) {
    const AppTranslation translation(language);
    if (!translation.isLoaded()) qFatal("the %s translation is missing", subdir);
    const QString dir = QDir(out).filePath(QString::fromLatin1(subdir));
    QDir().mkpath(dir);
    const QString missed = testing::visitScreenStates([&](const char* name, ContentView& window) {
      QTest::qWait(300);  // lets the window repaint what the last events changed
      const QByteArray state(name);
      if (state == "qr-valid") {
        save(window.findChild<PairingSection*>()->grab(), dir, name);
      } else if (state == "uninstall-confirm") {
        save(withConfirmation(window), dir, name);
      } else {
        save(window.grab(), dir, name);
      }
    });
    if (!missed.isEmpty()) qFatal("%s", qPrintable(missed));
  }
  return 0;
}

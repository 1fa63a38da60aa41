// The drawn pairing QR code read back by a real QR reader (zbar): the widget as painted on
// screen must decode to exactly the payload, at 1x and 2x device pixel ratios; a payload that
// cannot be encoded shows a failure text in the app's language.
#include <QImage>
#include <QPixmap>
#include <QTest>

#include "app/language.h"
#include "app/qr_code.h"
#include "languages.h"
#include "testutil/qr_scan.h"

using namespace tallo::app;

namespace {

// Every QR symbol zbar finds in a grey image.
QList<QByteArray> decode(const QImage& picture) {
  const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
  QByteArray pixels;
  pixels.reserve(grey.width() * grey.height());
  for (int y = 0; y < grey.height(); ++y) {
    pixels.append(reinterpret_cast<const char*>(grey.constScanLine(y)), grey.width());
  }
  QList<QByteArray> found;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pixels.constData());
  for (const std::string& code : tallo::testutil::ScanQrCodes(
           std::span(bytes, static_cast<size_t>(pixels.size())), grey.width(), grey.height())) {
    found << QByteArray::fromStdString(code);
  }
  return found;
}

// The widget as painted, with a white margin around it like the window's background.
QImage paintOnWhite(QRCodeView& view, qreal ratio) {
  QPixmap pixmap(QSize(260, 260) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::white);
  view.render(&pixmap, QPoint(30, 30));
  return pixmap.toImage();
}

}  // namespace

class QRCodeTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void drawnCodeDecodesToPayload_data();
  void drawnCodeDecodesToPayload();
  void scaledImageKeepsSharpModules();
  void unencodableTextGivesNoCode();
};

void QRCodeTest::drawnCodeDecodesToPayload_data() {
  QTest::addColumn<QString>("payload");
  QTest::addColumn<qreal>("ratio");
  const QString pairing = QString::fromUtf8(
      R"({"v":1,"addr":"192.168.1.20:47600","s":"q4Vn1bq0x8Y9oX1kQm4s3Jd8Zr2Lw6Tg0pHc5Ne7UfI","did":"Vask's MacBook Pro","exp":1700000180})");
  QTest::newRow("pairing payload") << pairing << 1.0;
  QTest::newRow("pairing payload at 2x") << pairing << 2.0;
  QTest::newRow("non-ASCII device name")
      << QString::fromUtf8(
             R"({"v":1,"addr":"10.0.0.2:47600","s":"abc","did":"王的 MacBook","exp":1})")
      << 1.0;
  QTest::newRow("short text") << QStringLiteral("x") << 1.0;
}

void QRCodeTest::drawnCodeDecodesToPayload() {
  QFETCH(QString, payload);
  QFETCH(qreal, ratio);
  QRCodeView view(nullptr, 200);
  view.setPayload(payload);
  QVERIFY(view.hasCode());
  const QList<QByteArray> found = decode(paintOnWhite(view, ratio));
  QCOMPARE(found.size(), 1);
  QCOMPARE(found.first(), payload.toUtf8());
}

void QRCodeTest::scaledImageKeepsSharpModules() {
  const QImage image = QRCode::image(QStringLiteral("pairing"), 200);
  QCOMPARE(image.size(), QSize(200, 200));
  // No smoothing: every pixel is pure black or pure white.
  const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
  for (int y = 0; y < grey.height(); ++y) {
    const uchar* line = grey.constScanLine(y);
    for (int x = 0; x < grey.width(); ++x) {
      QVERIFY2(line[x] == 0 || line[x] == 255,
               qPrintable(QStringLiteral("grey pixel at %1,%2").arg(x).arg(y)));
    }
  }
  QCOMPARE(decode(image).value(0), QByteArray("pairing"));
}

void QRCodeTest::unencodableTextGivesNoCode() {
  // More bytes than the largest QR version holds at level M.
  const QString tooLong(3000, QLatin1Char('a'));
  QVERIFY(QRCode::moduleImage(tooLong).isNull());
  QVERIFY(QRCode::image(tooLong, 200).isNull());
  QRCodeView view(nullptr, 200);
  view.setPayload(tooLong);
  QVERIFY(!view.hasCode());
  QVERIFY(decode(paintOnWhite(view, 1.0)).isEmpty());
  const testing::Text failure{QStringLiteral("二维码生成失败"),
                              QStringLiteral("Couldn't make the QR code")};
  for (const Language language : {Language::Chinese, Language::English}) {
    const AppTranslation translation(language);
    QVERIFY(translation.isLoaded());
    QCOMPARE(QRCodeView::failureText(), failure.in(language));
  }
}

QTEST_MAIN(QRCodeTest)
#include "app_qr_test.moc"

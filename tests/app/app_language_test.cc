// The app's language: which one the user's preferred languages choose, that the English
// translation is compiled into the app and installs and uninstalls cleanly, and (run by CTest
// under several LANG/LANGUAGE settings) that the window opens in the language the session asks
// for.
#include <QLabel>
#include <QTest>

#include "app/content_view.h"
#include "app/language.h"
#include "fake_agent.h"
#include "languages.h"

using namespace tallo::app;

// Checks language choice and translation. languageFor maps a list of preferred locale tags to
// Chinese or English. AppTranslation changes what QCoreApplication::translate returns only while
// the object is alive. systemLanguage and a freshly built ContentView follow the session's
// environment. Chinese texts are the source strings, so only English needs a loaded translation.
// The environment case skips unless CTest sets TALLO_EXPECTED_LANGUAGE.
class LanguageTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void languageForPreferences_data();
  void languageForPreferences();
  void translationInstallsAndUninstalls();
  void systemLanguageFollowsEnvironment();
};

void LanguageTest::languageForPreferences_data() {
  QTest::addColumn<QStringList>("preferred");
  QTest::addColumn<Language>("expected");
  // Turns Latin-1 tag literals into a QStringList so each row reads as a plain list.
  const auto list = [](std::initializer_list<const char*> tags) {
    QStringList l;
    for (const char* tag : tags) l << QString::fromLatin1(tag);
    return l;
  };
  // The first tag that names Chinese or English decides. "French, then Chinese" skips fr and gives
  // Chinese, while "English before Chinese" stops at en-GB. Everything else falls back to English,
  // including C, an empty list, and zha, which only starts with zh.
  QTest::newRow("zh-CN") << list({"zh-CN", "zh-Hans-CN", "zh"}) << Language::Chinese;
  QTest::newRow("traditional Chinese") << list({"zh-TW", "zh-Hant-TW"}) << Language::Chinese;
  QTest::newRow("bare zh") << list({"zh"}) << Language::Chinese;
  QTest::newRow("POSIX form zh_CN") << list({"zh_CN"}) << Language::Chinese;
  QTest::newRow("case does not matter") << list({"ZH-cn"}) << Language::Chinese;
  QTest::newRow("en-US") << list({"en-US", "en"}) << Language::English;
  QTest::newRow("French only") << list({"fr-FR", "fr"}) << Language::English;
  QTest::newRow("French, then Chinese") << list({"fr-FR", "zh-CN"}) << Language::Chinese;
  QTest::newRow("English before Chinese") << list({"en-GB", "zh-CN"}) << Language::English;
  QTest::newRow("Zhuang is not Chinese") << list({"za", "zha"}) << Language::English;
  QTest::newRow("C locale") << list({"C"}) << Language::English;
  QTest::newRow("nothing") << QStringList() << Language::English;
}

void LanguageTest::languageForPreferences() {
  QFETCH(QStringList, preferred);
  QFETCH(Language, expected);
  QCOMPARE(languageFor(preferred), expected);
}

void LanguageTest::translationInstallsAndUninstalls() {
  const auto title = [] {
    // Uses the ContentView context, so it returns exactly what the window header would show.
    return QCoreApplication::translate("tallo::app::ContentView", "Tallo 控制面板");
  };
  // No translation is installed at the start, so translate returns the source text.
  QCOMPARE(title(), QStringLiteral("Tallo 控制面板"));
  {
    // The translation lasts only as long as this block; the check after the block proves that
    // leaving it removes the translation again.
    const AppTranslation english(Language::English);
    QVERIFY(english.isLoaded());
    QCOMPARE(title(), QStringLiteral("Tallo Control Panel"));
  }
  QCOMPARE(title(), QStringLiteral("Tallo 控制面板"));
  {
    // Chinese installs nothing: the source texts are shown as they are.
    const AppTranslation chinese(Language::Chinese);
    QVERIFY(chinese.isLoaded());
    QCOMPARE(title(), QStringLiteral("Tallo 控制面板"));
  }
}

void LanguageTest::systemLanguageFollowsEnvironment() {
  // CTest runs this case with the session's language settings and the language they should give.
  const QString expected = qEnvironmentVariable("TALLO_EXPECTED_LANGUAGE");
  if (expected.isEmpty()) QSKIP("run by CTest with LANG, LANGUAGE and TALLO_EXPECTED_LANGUAGE set");
  // Any value other than English is taken to mean Chinese.
  const Language language =
      expected == QLatin1String("English") ? Language::English : Language::Chinese;
  QCOMPARE(systemLanguage(), language);

  // Installed before the view is constructed, because the header title is read straight after
  // construction with no retranslation step.
  const AppTranslation translation(systemLanguage());
  QVERIFY(translation.isLoaded());
  testing::FakeEnvironment env;
  ContentView view(
      std::make_shared<const AgentService>(env.config(), std::make_shared<QProcessRunner>()),
      std::make_shared<testing::FakeClock>(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC)),
      std::make_unique<testing::FakeTicker>());
  const QString title = view.findChild<QLabel*>(QStringLiteral("headerTitle"))->text();
  QCOMPARE(title, language == Language::English ? QStringLiteral("Tallo Control Panel")
                                                : QStringLiteral("Tallo 控制面板"));
  // A check that does not depend on the exact title: the English title must contain no CJK
  // characters and the Chinese one must contain some.
  QCOMPARE(testing::containsCJK(title), language == Language::Chinese);
}

QTEST_MAIN(LanguageTest)
#include "app_language_test.moc"

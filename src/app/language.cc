/*
 * Picks Chinese or English from the preferred language tags, and for English installs a translator
 * from the resources for as long as the AppTranslation lives.
 */
#include "app/language.h"

#include <QCoreApplication>
#include <QLocale>

namespace tallo::app {

Language languageFor(const QStringList& preferred) {
  for (const QString& tag : preferred) {
    // Tags come as "zh", "zh-CN", "zh-Hant-TW" or, from some sources, "zh_CN".
    const QString primary = tag.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0);
    if (primary.compare(QLatin1String("zh"), Qt::CaseInsensitive) == 0) return Language::Chinese;
    if (primary.compare(QLatin1String("en"), Qt::CaseInsensitive) == 0) return Language::English;
  }
  return Language::English;
}

Language systemLanguage() { return languageFor(QLocale::system().uiLanguages()); }

QString AppTranslation::englishResource() { return QStringLiteral(":/i18n/tallo_en.qm"); }

AppTranslation::AppTranslation(Language language) : m_language(language) {
  if (language == Language::Chinese) return;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(englishResource())) return;
  QCoreApplication::installTranslator(translator.get());
  m_translator = std::move(translator);
}

AppTranslation::~AppTranslation() {
  if (m_translator) QCoreApplication::removeTranslator(m_translator.get());
}

}  // namespace tallo::app

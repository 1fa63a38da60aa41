// The window's language. Its texts are written in Chinese in the sources (the source texts of
// Qt's translation machinery) and translated to English in translations/tallo_en.ts, which the
// build compiles into the app's resources. See docs/app.md, "Languages".
#pragma once

#include <QStringList>
#include <QTranslator>
#include <memory>

namespace tallo::app {

enum class Language { Chinese, English };

// The language for the user's preferred languages, most preferred first, as
// QLocale::uiLanguages() lists them ("zh-CN", "en-US", "fr", ...): the first of them that is
// Chinese (any "zh" tag) or English decides; when none is, English.
Language languageFor(const QStringList& preferred);

// languageFor(QLocale::system().uiLanguages()): on Linux from LANGUAGE, LC_ALL, LC_MESSAGES and
// LANG; on macOS from the user's preferred languages.
Language systemLanguage();

// Installs the app's translation for a language into the application while it exists. Chinese
// needs none: its texts are the source texts, shown as they are.
class AppTranslation {
 public:
  explicit AppTranslation(Language language);
  ~AppTranslation();
  AppTranslation(const AppTranslation&) = delete;
  AppTranslation& operator=(const AppTranslation&) = delete;

  Language language() const { return m_language; }
  // False when the language needs a translation and it could not be loaded from the resources
  // (the window then shows the Chinese source texts).
  bool isLoaded() const { return m_language == Language::Chinese || m_translator != nullptr; }

  // The resource that holds the English translation.
  static QString englishResource();

 private:
  Language m_language;
  std::unique_ptr<QTranslator> m_translator;
};

}  // namespace tallo::app

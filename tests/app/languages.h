// The app's two languages in tests. Window tests run every case once per language: their
// initTestCase_data() adds the global rows "zh" and "en" (addLanguageRows), init() fetches the
// row's language and installs its translation (LanguageRow), and expected texts name both
// languages (Text, tx).
#pragma once

#include <QMetaType>
#include <QString>
#include <optional>

#include "app/language.h"

namespace tallo::app::testing {

// Adds the global test data rows "zh" and "en" (column "language"); call from
// initTestCase_data().
void addLanguageRows();
// The language installed by the LanguageRow in use (Chinese when none is).
Language currentLanguage();

// Installs a row's translation and makes it the current language until reset().
class LanguageRow {
 public:
  // Call from init() with QFETCH_GLOBAL(Language, language): false when the translation cannot
  // be loaded.
  bool install(Language language);
  // Call from cleanup().
  void reset();

 private:
  std::optional<AppTranslation> m_translation;
};

// An expected text in both languages.
struct Text {
  QString zh;
  QString en;
  const QString& in(Language language) const { return language == Language::English ? en : zh; }
  // The text in the running row's language.
  const QString& operator()() const { return in(currentLanguage()); }
};

// The text in the running row's language.
inline QString tx(const char* zh, const char* en) {
  return Text{QString::fromUtf8(zh), QString::fromUtf8(en)}();
}

// True when `text` holds a Chinese, Japanese or Korean character or CJK punctuation (such as
// "，" or "「"): what an English window must never show.
bool containsCJK(const QString& text);

}  // namespace tallo::app::testing

Q_DECLARE_METATYPE(tallo::app::Language)
Q_DECLARE_METATYPE(tallo::app::testing::Text)

#include "languages.h"

#include <QTest>

namespace tallo::app::testing {

void addLanguageRows() {
  QTest::addColumn<Language>("language");
  QTest::newRow("zh") << Language::Chinese;
  QTest::newRow("en") << Language::English;
}

namespace {

Language g_current = Language::Chinese;

}  // namespace

Language currentLanguage() { return g_current; }

bool LanguageRow::install(Language language) {
  m_translation.emplace(language);
  g_current = language;
  return m_translation->isLoaded();
}

void LanguageRow::reset() {
  m_translation.reset();
  g_current = Language::Chinese;
}

bool containsCJK(const QString& text) {
  for (const char32_t c : text.toUcs4()) {
    const bool cjk = (c >= 0x2E80 && c <= 0x2FDF)        // radicals
                     || (c >= 0x3000 && c <= 0x303F)     // CJK symbols and punctuation
                     || (c >= 0x3040 && c <= 0x30FF)     // kana
                     || (c >= 0x3100 && c <= 0x31FF)     // bopomofo, kana extensions
                     || (c >= 0x3400 && c <= 0x4DBF)     // ideographs, extension A
                     || (c >= 0x4E00 && c <= 0x9FFF)     // unified ideographs
                     || (c >= 0xAC00 && c <= 0xD7AF)     // hangul
                     || (c >= 0xF900 && c <= 0xFAFF)     // compatibility ideographs
                     || (c >= 0xFE30 && c <= 0xFE4F)     // compatibility forms
                     || (c >= 0xFF00 && c <= 0xFFEF)     // full-width forms ("，", "：", "（")
                     || (c >= 0x20000 && c <= 0x3FFFF);  // supplementary ideographs
    if (cjk) return true;
  }
  return false;
}

}  // namespace tallo::app::testing

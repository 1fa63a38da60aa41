#include "base/text.h"

#include <gtest/gtest.h>

namespace tallo {
namespace {

TEST(QuoteTest, EscapesLikeAPrintfQ) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\ttab\r", "\"line\\nfeed\\ttab\\r\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"\x7f", "\"\\x7f\""},
      {"soft\u00adhyphen", "\"soft\\u00adhyphen\""},
      {"\u2028", "\"\\u2028\""},
      {"Grüße 你好 🎉", "\"Grüße 你好 🎉\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Outside text in a log line: nothing can break the line, ordinary text stays byte for byte.
TEST(QuoteTest, EscapeNonPrintableKeepsOrdinaryTextAsItIs) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"s3", "s3"},
      {"a\"b\\c d", "a\"b\\c d"},
      {"Grüße 你好 🎉", "Grüße 你好 🎉"},
      {"x\n2026/12/15 09:00:00 fake", "x\\n2026/12/15 09:00:00 fake"},
      {"cr\r tab\t nul" + std::string(1, '\0'), "cr\\r tab\\t nul\\x00"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"\u2028\u2029\u0085\u00ad\u202e", "\\u2028\\u2029\\u0085\\u00ad\\u202e"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeNonPrintable(c.in), c.want) << Quote(c.in);
}

TEST(QuoteTest, RuneForm) {
  EXPECT_EQ(QuoteRune('g'), "'g'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune('\n'), "'\\n'");
  EXPECT_EQ(QuoteRune(U'é'), "'é'");
}

TEST(TextTest, ListsAndHex) {
  EXPECT_EQ(JoinList({}), "[]");
  EXPECT_EQ(JoinList({"a:1", "b:2"}), "[a:1 b:2]");
  const uint8_t bytes[] = {0x00, 0xab, 0x7f};
  EXPECT_EQ(Hex(bytes), "00ab7f");
}

TEST(HexTest, AppendsTheLowDigitsInLowerCase) {
  std::string out;
  AppendHex(out, 0x1b, 2);
  AppendHex(out, 0xad, 4);
  AppendHex(out, 0xe0001, 8);
  AppendHex(out, 0xABC, 2);  // only the lowest digits
  EXPECT_EQ(out, "1b00ad000e0001bc");
}

TEST(HexTest, Decode) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
    std::string error;
  } const cases[] = {
      {"", {}, ""},
      {"00ff7f80", {0x00, 0xff, 0x7f, 0x80}, ""},
      {"ABcdEf", {0xab, 0xcd, 0xef}, ""},
      {"abc", {}, "odd-length hex"},
      {"g", {}, "odd-length hex"},
      {"0g", {}, "invalid hex byte 'g'"},
      {"g0zz", {}, "invalid hex byte 'g'"},
      {"0x", {}, "invalid hex byte 'x'"},
      {"a\n", {}, "invalid hex byte '\\n'"},
      {"\xc3\xa9", {}, "invalid hex byte '\xc3\x83'"},  // a byte of UTF-8 shows as that code point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    const auto got = DecodeHex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.bytes);
      EXPECT_EQ(Hex(*got), ToLowerUnicode(c.text));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(HexTest, Nibble) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const auto got = HexNibble(ch);
    const char* digits = "0123456789abcdef";
    const char* upper = "0123456789ABCDEF";
    int want = -1;
    for (int v = 0; v < 16; ++v) {
      if (ch == digits[v] || ch == upper[v]) want = v;
    }
    if (want >= 0) {
      ASSERT_TRUE(got) << c;
      EXPECT_EQ(*got, want) << c;
    } else {
      EXPECT_FALSE(got) << c;
    }
  }
  EXPECT_EQ(HexNibble('G').error().Message(), "invalid hex byte 'G'");
  EXPECT_EQ(HexNibble('\'').error().Message(), "invalid hex byte '\\''");
}

TEST(TextTest, RedactUrlRemovesTheUserInformation) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://alice:s3cret@relay.example/v1", "https://relay.example/v1"},
      {"https://alice@relay.example:8443", "https://relay.example:8443"},
      {"http://a:b@c@relay.example/x?u=a:b@c#f@g", "http://relay.example/x?u=a:b@c#f@g"},
      {"https://:token@relay.example", "https://relay.example"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"https://relay.example/path@x?y=@", "https://relay.example/path@x?y=@"},
      {"https://relay.example?who=a@b", "https://relay.example?who=a@b"},
      {"user:pw@relay.example/x", "relay.example/x"},
      {"relay.example", "relay.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.url), c.shown) << c.url;
}

TEST(TextTest, MaskUrlUserInfoMasksEveryUrlInAText) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"---relay=https://alice:s3cret@relay.example/v1", "---relay=https://***@relay.example/v1"},
      {"http://a:b@c@relay.example/x", "http://***@relay.example/x"},
      // A password holding "/" (which it should not) is masked all the same.
      {"https://u:pa/ss@relay.example", "https://***@relay.example"},
      {"a https://u:p@one.example and ftp://v:q@two.example/x end",
       "a https://***@one.example and ftp://***@two.example/x end"},
      {"https://one.example b@c", "https://one.example b@c"},
      {"http://127.0.0.1:8787/x", "http://127.0.0.1:8787/x"},
      {"mail me at a@b.example", "mail me at a@b.example"},
      {"://@", "://***@"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlUserInfo(c.text), c.shown) << c.text;
}

TEST(TextTest, TrimSpaceHandlesUnicodeSpaces) {
  EXPECT_EQ(TrimSpace("  \t x y \n"), "x y");
  EXPECT_EQ(TrimSpace("\u00a0\u3000name\u2003"), "name");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("é"), "é");
}

TEST(TextTest, LowerCasingIsUnicodeAware) {
  EXPECT_EQ(ToLowerUnicode("Claude NEEDS Your PERMISSION"), "claude needs your permission");
  EXPECT_EQ(ToLowerUnicode("ÄÖÜ ΣΑΣ"), "äöü σασ");
  // KELVIN SIGN lower-cases to an ASCII k, so phrases can match through it.
  EXPECT_EQ(ToLowerUnicode("\u212a"), "k");
}

}  // namespace
}  // namespace tallo

/*
 * Tests the keystore's hex helpers. encodeHex is checked against the shared vector rows from
 * testutil::Vectors. decodeHex is checked against a table of accepted and rejected inputs with
 * their exact error texts. hexNibble is checked over every one of the 256 char values.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "keystore/keystore.h"
#include "testutil/testutil.h"

namespace tallo::keystore {
namespace {

TEST(HexTest, EncodesSharedVectors) {
  const auto& vectors = testutil::Vectors();
  for (const auto& row : vectors.at("secrets")) {
    SCOPED_TRACE(row.at("name").get<std::string>());
    const std::string want = row.at("keychain_hex").get<std::string>();
    // Each row's secret_hex must decode to exactly 32 bytes, the size a pairing::Secret is built
    // from.
    auto bytes = decodeHex(row.at("secret_hex").get<std::string>());
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 32u);
    const pairing::Secret s(std::span<const uint8_t, 32>(bytes->data(), 32));
    EXPECT_EQ(encodeHex(s).View(), want);
  }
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
    const auto got = decodeHex(c.text);
    // An empty expected error marks a case that must succeed with exactly the listed bytes.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(HexTest, Nibble) {
  // Every byte value is checked, including those above 127, which are negative as char. The
  // expected nibble comes from the lowercase and uppercase digit tables, so all other characters
  // must fail.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const auto got = hexNibble(ch);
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
  EXPECT_EQ(hexNibble('G').error().Message(), "invalid hex byte 'G'");
  // A quote character appears escaped in the error message.
  EXPECT_EQ(hexNibble('\'').error().Message(), "invalid hex byte '\\''");
}

}  // namespace
}  // namespace tallo::keystore

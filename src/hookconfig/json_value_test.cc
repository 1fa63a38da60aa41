// The reader and writer of configuration files: what is read is written back with the same
// value, numbers and odd text included, and what is not JSON is refused with a message that
// says where.
#include "hookconfig/internal/json_value.h"

#include <string>

#include <gtest/gtest.h>

namespace tallo::hookconfig {
namespace {

// A parse failure is returned as text, so a failing case shows its message in the EXPECT_EQ
// output.
std::string RoundTrip(std::string_view in) {
  auto v = ParseJsonValue(in);
  if (!v) return "error: " + v.error().Message();
  return WriteIndented(*v);
}

TEST(JsonValueTest, NumbersKeepTheirExactText) {
  // Each of these changes when read into a double and written back in shortest form.
  for (const std::string number :
       {"12345678901234567890123", "9007199254740993", "-9223372036854775809",
        "18446744073709551616", "1.0", "-0", "-0.0", "1e400", "-1e400", "1E+2", "1e-400",
        "0.10000000000000000555", "123456789.123456789e-3", "0", "-1", "5"}) {
    // Each number is checked both as an object member's value and as an array element, covering
    // both writer paths.
    EXPECT_EQ(RoundTrip("{\"n\":" + number + "}"), "{\n  \"n\": " + number + "\n}\n") << number;
    EXPECT_EQ(RoundTrip("[" + number + "]"), "[\n  " + number + "\n]\n") << number;
  }
}

TEST(JsonValueTest, StringsKeepTheirValue) {
  struct Case {
    const char* name;
    std::string in;   // a JSON string literal
    std::string out;  // how it is written back
  };
  const Case cases[] = {
      {"plain", R"("abc")", R"("abc")"},
      {"escapes decoded", R"("\u0041\/\"\\")", R"("A/\"\\")"},
      {"short escapes", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"other controls", R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"html characters", R"("<a & b>")", R"("\u003ca \u0026 b\u003e")"},
      {"line separators", "\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {"raw UTF-8", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"escaped pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"escaped pair upper case", R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {"lone high surrogate", R"("a\ud83db")", R"("a\ud83db")"},
      {"lone low surrogate", R"("\uDE00")", R"("\ude00")"},
      {"high before a non-surrogate", R"("\ud800\u0041")", R"("\ud800A")"},
      {"two highs", R"("\ud800\ud83d\ude00")", "\"\\ud800\xF0\x9F\x98\x80\""},
      {"low then high", R"("\udc00\ud800")", R"("\udc00\ud800")"},
      {"high at the end", R"("x\udbff")", R"("x\udbff")"},
      {"escaped NUL", R"("a\u0000b")", R"("a\u0000b")"},
      {"DEL", "\"\x7f\"", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    // The array form exercises value strings and the object form exercises member names; both go
    // through AppendFileString.
    EXPECT_EQ(RoundTrip("[" + c.in + "]"), "[\n  " + c.out + "\n]\n") << c.name;
    // Member names follow the same rules.
    EXPECT_EQ(RoundTrip("{" + c.in + ":0}"), "{\n  " + c.out + ": 0\n}\n") << c.name;
  }
}

TEST(JsonValueTest, WrittenFormIsStableAfterOneRoundTrip) {
  // The first round trip sorts the members and re-escapes the strings, but 1.50 and 1e400 keep
  // their text; writing that output again must give the same bytes.
  const std::string once = RoundTrip(R"({"s":"\ud800x\ud83d\ude00<","n":[1.50,-0,1e400],"o":{}})");
  EXPECT_EQ(RoundTrip(once), once);
}

TEST(JsonValueTest, ObjectsAreSortedByBytesAndKeepTheLastOfEqualNames) {
  // "" sorts first and "B" (0x42) comes before "a" (0x61); the repeated "a" keeps the 5 written
  // last.
  EXPECT_EQ(RoundTrip("{\"b\":1,\"a\":2,\"B\":3,\"\xC3\xA9\":4,\"a\":5,\"\":6}"),
            "{\n  \"\": 6,\n  \"B\": 3,\n  \"a\": 5,\n  \"b\": 1,\n  \"\xC3\xA9\": 4\n}\n");
}

TEST(JsonValueTest, IndentationForNestedAndEmptyValues) {
  // Whitespace between tokens is dropped, and x stays before y because the members are sorted.
  EXPECT_EQ(RoundTrip(R"( {"a" : [ 1 , {"x":null,"y":true} , [] , {} ], "b":false} )"),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null,\n"
            "      \"y\": true\n"
            "    },\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"b\": false\n"
            "}\n");
  EXPECT_EQ(RoundTrip("{}"), "{}\n");
  EXPECT_EQ(RoundTrip("\"top\""), "\"top\"\n");
}

TEST(JsonValueTest, ReadingFailsWithWhereAndWhy) {
  struct Case {
    std::string in;
    std::string error;
  };
  // The BOM is valid UTF-8 for U+FEFF, so it is reported as a character, not as a byte. The raw
  // bytes ED A0 80 are refused even though the escaped surrogates above are accepted.
  const Case cases[] = {
      {"// settings\n{}",
       "invalid character '/' looking for beginning of value at line 1, column 1 (comments are "
       "not allowed in JSON)"},
      {"{\n  \"a\": 1, /* note */\n  \"b\": 2\n}",
       "invalid character '/' looking for beginning of object key string at line 2, column 11 "
       "(comments are not allowed in JSON)"},
      {"{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string at line 1, column 8"},
      {"[1,]", "invalid character ']' looking for beginning of value at line 1, column 4"},
      {"{\"a\" 1}", "invalid character '1' after object key at line 1, column 6"},
      {"{\"a\":1 \"b\":2}",
       "invalid character '\"' after object key:value pair at line 1, column 8"},
      {"[1 2]", "invalid character '2' after array element at line 1, column 4"},
      {"{} {}", "invalid character '{' after top-level value at line 1, column 4"},
      {"\xEF\xBB\xBF{}",
       "invalid character '\\ufeff' looking for beginning of value at line 1, column 1"},
      {"{\"a\":\"\xff\"}", "invalid UTF-8 in string at line 1, column 7"},
      {"{\"a\":\"\xED\xA0\x80\"}", "invalid UTF-8 in string at line 1, column 7"},
      {"{\xff:1}",
       "invalid byte 0xff looking for beginning of object key string at line 1, column 2"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair at line 1, column 7"},
      {"[1.e5]", "invalid character 'e' in numeric literal at line 1, column 4"},
      {"[-x]", "invalid character 'x' in numeric literal at line 1, column 3"},
      {"[+1]", "invalid character '+' looking for beginning of value at line 1, column 2"},
      {"[NaN]", "invalid character 'N' looking for beginning of value at line 1, column 2"},
      {"[tru]", "invalid character ']' in literal true at line 1, column 5"},
      {"[\"\\x\"]", "invalid character 'x' in string escape code at line 1, column 4"},
      {"[\"\\u12g4\"]",
       "invalid character 'g' in \\u hexadecimal character escape at line 1, column 7"},
      {"[\"a\tb\"]", "invalid character '\\t' in string literal at line 1, column 4"},
      {"", "unexpected end of JSON input"},
      {"  \n ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[\"abc", "unexpected end of JSON input"},
      {"[1.", "unexpected end of JSON input"},
      {"[\"\\ud800\\u", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    auto v = ParseJsonValue(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().Message(), c.error) << c.in;
  }
}

TEST(JsonValueTest, NestingIsBounded) {
  // kMaxDepth nested arrays with nothing around them sit exactly at the limit, because the
  // outermost '[' is level 1.
  const std::string deepest(kMaxDepth, '[');
  auto ok = ParseJsonValue(deepest + std::string(kMaxDepth, ']'));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(WriteIndented(*ok).starts_with("[\n  [\n    [\n"));

  auto too_deep = ParseJsonValue("{\"a\":" + deepest + std::string(kMaxDepth, ']') + "}");
  ASSERT_FALSE(too_deep);
  // The enclosing object adds a level, so the last '[' is level 513; it stands at column 517,
  // after the 5 bytes of {"a": and 511 other brackets.
  EXPECT_EQ(too_deep.error().Message(), "nesting deeper than 512 levels at line 1, column 517");
  // A document far deeper than the bound fails the same way instead of exhausting the stack.
  EXPECT_FALSE(ParseJsonValue(std::string(1000000, '[')));
}

TEST(JsonValueTest, SetKeepsByteOrderAndAddMemberKeepsDeclaredOrder) {
  // Set puts "c" between b and d and "a" at the front, replaces "d" where it stands, and places
  // "e" after d; Erase removes b. AddMember then appends "f" last and gives it members in the
  // order z, y, which is not sorted.
  auto v = ParseJsonValue(R"({"b":1,"d":2})");
  ASSERT_TRUE(v);
  v->Set("c", JsonValue::Number("3"));
  v->Set("a", JsonValue::Number("4"));
  v->Set("d", JsonValue::String("x"));
  v->Set("e", JsonValue::Bool(true));
  v->Erase("b");
  // `own` is used only before any further change to v's members, because an insert into v could
  // move it.
  JsonValue& own = v->AddMember("f", JsonValue::Object());
  own.AddMember("z", JsonValue::Number("1"));
  own.AddMember("y", JsonValue::Number("2"));
  EXPECT_EQ(WriteIndented(*v),
            "{\n  \"a\": 4,\n  \"c\": 3,\n  \"d\": \"x\",\n  \"e\": true,\n  \"f\": {\n"
            "    \"z\": 1,\n    \"y\": 2\n  }\n}\n");
}

}  // namespace
}  // namespace tallo::hookconfig

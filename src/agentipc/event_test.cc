/*
 * Checks the exact bytes EncodeEvent writes and how leniently DecodeEvent reads, using tables of
 * named cases, then checks that decoding undoes encoding.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "agentipc/agentipc.h"

namespace tallo::agentipc {
namespace {

struct EncodeCase {
  const char* name;
  Event ev;
  std::string json;
};

TEST(EncodeEventTest, WritesCompactJsonInDeclaredOrder) {
  const EncodeCase cases[] = {
      {"stop without wait",
       {"claude", "Stop", "s1", 1700000000, false},
       R"({"tool":"claude","kind":"Stop","sessionId":"s1","ts":1700000000})"},
      {"permission wait follows ts",
       {"claude", "Notification", "s1", 1700000000, true},
       R"({"tool":"claude","kind":"Notification","sessionId":"s1","ts":1700000000,"permissionWait":true})"},
      {"empty fields stay",
       {"", "", "", 0, false},
       R"({"tool":"","kind":"","sessionId":"","ts":0})"},
      {"negative and extreme ts",
       {"codex", "Stop", "", INT64_MIN, false},
       R"({"tool":"codex","kind":"Stop","sessionId":"","ts":-9223372036854775808})"},
      {"html characters escaped",
       {"a<b>&c", "k", "s", 1, false},
       R"({"tool":"a\u003cb\u003e\u0026c","kind":"k","sessionId":"s","ts":1})"},
      {"quotes, controls and line separators",
       {"t", "k\"\\\n\t\x01", "s\u2028\u2029", 2, false},
       R"({"tool":"t","kind":"k\"\\\n\t\u0001","sessionId":"s\u2028\u2029","ts":2})"},
      {"printable unicode kept, invalid UTF-8 replaced",
       {"t", "日本",
        "a\xff"
        "b",
        3, false},
       "{\"tool\":\"t\",\"kind\":\"日本\",\"sessionId\":\"a\\ufffdb\",\"ts\":3}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeEvent(c.ev), c.json) << c.name;
  }
}

struct DecodeCase {
  const char* name;
  std::string line;
  std::optional<Event> want;
};

TEST(DecodeEventTest, ReadsLenientlyAndRejectsWrongTypes) {
  const DecodeCase cases[] = {
      {"full record",
       R"({"tool":"codex","kind":"Stop","sessionId":"s1","ts":17,"permissionWait":true})",
       Event{"codex", "Stop", "s1", 17, true}},
      {"keys in any order, unknown keys ignored",
       R"({"extra":{"x":[1,2]},"ts":5,"kind":"K","tool":"T","more":null})",
       Event{"T", "K", "", 5, false}},
      {"missing keys read as empty", "{}", Event{}},
      {"null values read as empty", R"({"tool":null,"ts":null,"permissionWait":null})", Event{}},
      {"white space around the object", "  {\"ts\":1}  ", Event{"", "", "", 1, false}},
      {"escapes decoded", R"({"tool":"a\u003cb","sessionId":"\u00e9\n"})",
       Event{"a<b", "", "\u00e9\n", 0, false}},
      {"invalid UTF-8 inside a string reads as U+FFFD",
       "{\"sessionId\":\"a\xff"
       "b\"}",
       Event{"", "", "a\uFFFDb", 0, false}},
      {"lone surrogate escapes read as U+FFFD",
       R"({"tool":"codex","kind":"Stop\ud83d","sessionId":"\ude00s1\ud83d\u0041"})",
       Event{"codex", "Stop\uFFFD", "\uFFFDs1\uFFFDA", 0, false}},
      {"a number no double holds in an unknown key is ignored",
       R"({"tool":"codex","extra":[1e400,-1e999],"sessionId":"s1","ts":3})",
       Event{"codex", "", "s1", 3, false}},
      {"ts too large for a double", R"({"ts":1e400})", std::nullopt},
      {"ts beyond int64", R"({"ts":9223372036854775808})", std::nullopt},
      {"ts as text", R"({"ts":"17"})", std::nullopt},
      {"ts as fraction", R"({"ts":1.5})", std::nullopt},
      {"ts with exponent", R"({"ts":1e3})", std::nullopt},
      {"tool as number", R"({"tool":1})", std::nullopt},
      {"permissionWait as text", R"({"permissionWait":"true"})", std::nullopt},
      {"permissionWait as number", R"({"permissionWait":1})", std::nullopt},
      {"empty line", "", std::nullopt},
      {"not JSON", "hello", std::nullopt},
      {"truncated object", R"({"tool":"claude")", std::nullopt},
      {"trailing garbage", R"({"tool":"claude"} x)", std::nullopt},
      {"two objects", R"({}{})", std::nullopt},
      {"array", "[]", std::nullopt},
      {"null", "null", std::nullopt},
      {"string", R"("x")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeEvent(c.line), c.want) << c.name;
  }
}

TEST(DecodeEventTest, RoundTripsEncodedEvents) {
  // The events include characters that encoding escapes, plus -1 and INT64_MAX, so equality after
  // the round trip shows that every escape decodes back to the same bytes.
  const Event events[] = {
      {"claude", "PreToolUse", "9fe6d6be-0db0-4ff0-a7e9-4ceb61698d92", 1765765765, false},
      {"codex", "Notification", "<&>\u2028 \"q\"", -1, true},
      {"", "", "", INT64_MAX, false},
  };
  for (const auto& ev : events) {
    EXPECT_EQ(DecodeEvent(EncodeEvent(ev)), ev) << EncodeEvent(ev);
  }
}

}  // namespace
}  // namespace tallo::agentipc

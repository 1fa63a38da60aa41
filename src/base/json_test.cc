#include "base/json.h"

#include <gtest/gtest.h>

namespace tallo {
namespace {

TEST(JsonWriterTest, CompactInDeclaredOrderWithEscaping) {
  JsonWriter w;
  w.BeginObject()
      .FieldInt("v", 1)
      .Key("addr").BeginArray().String("a").String("b").EndArray()
      .Field("s", "<x & y>")
      .FieldUint("seq", 18446744073709551615ull)
      .FieldBool("ok", true)
      .Key("nested").BeginObject().Key("empty").BeginArray().EndArray().EndObject()
      .EndObject();
  EXPECT_EQ(w.Str(),
            R"({"v":1,"addr":["a","b"],"s":"\u003cx \u0026 y\u003e","seq":18446744073709551615,)"
            R"("ok":true,"nested":{"empty":[]}})");
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"bad\xc3", R"("bad\ufffd")"},
      {"ok ü 你", "\"ok ü 你\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonReadTest, LenientButTyped) {
  auto j = ParseJson(R"({"s":"x","n":5,"b":true,"u":7,"neg":-1,"f":1.5,"null":null,"extra":{}})");
  ASSERT_TRUE(j);
  std::string s;
  int64_t n = 0;
  uint64_t u = 0;
  bool b = false;
  EXPECT_TRUE(ReadString(*j, "s", s));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(ReadInt64(*j, "n", n));
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(ReadBool(*j, "b", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(ReadUint64(*j, "u", u));
  EXPECT_EQ(u, 7u);

  std::string missing = "keep";
  EXPECT_TRUE(ReadString(*j, "absent", missing));
  EXPECT_TRUE(ReadString(*j, "null", missing));
  EXPECT_EQ(missing, "keep");

  EXPECT_FALSE(ReadString(*j, "n", s));
  EXPECT_FALSE(ReadInt64(*j, "s", n));
  EXPECT_FALSE(ReadInt64(*j, "f", n));
  EXPECT_FALSE(ReadUint64(*j, "neg", u));
  EXPECT_FALSE(ReadBool(*j, "n", b));

  EXPECT_FALSE(ParseJson("{not json"));
  EXPECT_FALSE(ParseJson(""));
}

TEST(JsonReadTest, InvalidUtf8ReadsAsReplacementCharacter) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"{\"m\":\"ok \xc3\xa9\"}", "ok \xc3\xa9"},
      {"{\"m\":\"bad\xff end\"}", "bad\xef\xbf\xbd end"},
      {"{\"m\":\"cut \xe4\xbd\"}", "cut \xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    auto j = ParseJson(c.in);
    ASSERT_TRUE(j) << c.in;
    std::string m;
    EXPECT_TRUE(ReadString(*j, "m", m));
    EXPECT_EQ(m, c.want);
  }
}

}  // namespace
}  // namespace tallo

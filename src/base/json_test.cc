/*
 * Tests the JSON writer, string escaping in both modes, the lenient field readers and the repair
 * that runs before parsing. Table-driven cases compare exact output text, and they check that the
 * library accepts whatever the repair returns. One test compares the overflow cutoff with strtod
 * token by token. Another splices damage into recorded host inputs from the fixture directory and
 * requires at least one such file.
 */
#include "base/json.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace tallo {
namespace {

TEST(JsonWriterTest, CompactInDeclaredOrderWithEscaping) {
  JsonWriter w;
  w.BeginObject()
      .FieldInt("v", 1)
      .Key("addr")
      .BeginArray()
      .String("a")
      .String("b")
      .EndArray()
      .Field("s", "<x & y>")
      .FieldUint("seq", 18446744073709551615ull)
      .FieldBool("ok", true)
      .Key("nested")
      .BeginObject()
      .Key("empty")
      .BeginArray()
      .EndArray()
      .EndObject()
      .EndObject();
  EXPECT_EQ(w.Str(),
            R"({"v":1,"addr":["a","b"],"s":"\u003cx \u0026 y\u003e","seq":18446744073709551615,)"
            R"("ok":true,"nested":{"empty":[]}})");
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in, safe, minimal;
  };
  // Each row gives the expected literal in safe and minimal mode; the two differ only for '<',
  // '>', '&', U+2028/U+2029 and invalid UTF-8, which minimal mode copies byte for byte, and the
  // last row shows that 0x7f is not escaped.
  const Case cases[] = {
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"</&>", R"("\u003c/\u0026\u003e")", R"("</&>")"},
      {"\u2028\u2029", R"("\u2028\u2029")", "\"\u2028\u2029\""},
      {"bad\xc3", R"("bad\ufffd")", "\"bad\xc3\""},
      // A lone surrogate held in its 3-byte form is no valid UTF-8.
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\xed\xa0\x80\""},
      {"ok ü 你", "\"ok ü 你\"", "\"ok ü 你\""},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
  };
  for (const Case& c : cases) {
    std::string safe, minimal;
    AppendJsonString(safe, c.in);
    AppendJsonString(minimal, c.in, JsonEscaping::kMinimal);
    EXPECT_EQ(safe, c.safe) << c.in;
    EXPECT_EQ(minimal, c.minimal) << c.in;
  }
}

TEST(JsonReadTest, LenientButTyped) {
  // One member of each JSON type, so every reader can be tried on a matching member and on a
  // mismatching one.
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

  // A missing key and a null key both return true and leave the preset value in place.
  std::string missing = "keep";
  EXPECT_TRUE(ReadString(*j, "absent", missing));
  EXPECT_TRUE(ReadString(*j, "null", missing));
  EXPECT_EQ(missing, "keep");

  EXPECT_FALSE(ReadString(*j, "n", s));
  EXPECT_FALSE(ReadInt64(*j, "s", n));
  // 1.5 is a float, which ReadInt64 refuses rather than truncating; ReadUint64 refuses -1 because
  // it is not stored as unsigned.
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
  // The second row has one bad byte and gets one U+FFFD; the third has a three-byte character cut
  // after two bytes, so it gets one replacement per leftover byte.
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

// What the hosts' JSON can carry and the JSON library rejects: a lone UTF-16 surrogate escape
// and a number too large for a double. The repair rewrites exactly those and nothing else.
TEST(JsonRepairTest, RewritesOnlyLoneSurrogatesAndOverflowingNumbers) {
  // A 400-digit integer has magnitude 399, far above the 308 cutoff, so it is rewritten as the
  // largest double.
  const std::string big(400, '9');
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;  // nullopt: the text is parsed as it is
  };
  const Case cases[] = {
      {"nothing to repair", R"({"a":"x\n\"\\\/\u00e9","n":[1,-2.5e10,0]})", std::nullopt},
      {"lone high surrogate", R"({"a":"\ud83d"})", R"({"a":"\ufffd"})"},
      {"lone high surrogate inside text", R"({"a":"cut \ud83d here"})",
       R"({"a":"cut \ufffd here"})"},
      {"lone high surrogate in upper case", R"({"a":"\uD83D"})", R"({"a":"\ufffd"})"},
      {"lone low surrogate", R"({"a":"\ude00"})", R"({"a":"\ufffd"})"},
      {"high surrogate before a non-surrogate escape", R"({"a":"\ud83d\u0041"})",
       R"({"a":"\ufffd\u0041"})"},
      {"high surrogate before another escape", R"({"a":"\ud83d\n"})", R"({"a":"\ufffd\n"})"},
      {"high surrogate before a plain character", R"({"a":"\ud83dA"})", R"({"a":"\ufffdA"})"},
      {"two high surrogates, then a low one: the first is lone", R"({"a":"\ud83d\ud83d\ude00"})",
       R"({"a":"\ufffd\ud83d\ude00"})"},
      {"low before high: both lone", R"({"a":"\ude00\ud83d"})", R"({"a":"\ufffd\ufffd"})"},
      {"valid surrogate pair", R"({"a":"\ud83d\ude00"})", std::nullopt},
      {"valid surrogate pair in upper case", R"({"a":"\uD83D\uDE00"})", std::nullopt},
      {"escaped backslash before u is no escape", R"({"a":"\\ud83d"})", std::nullopt},
      {"escaped backslash, then a lone surrogate", R"({"a":"\\\ud83d"})", R"({"a":"\\\ufffd"})"},
      {"escaped quote does not end the string", R"({"a":"\"\ud83d"})", R"({"a":"\"\ufffd"})"},
      {"lone surrogate in a key", R"({"\udc00":1})", R"({"\ufffd":1})"},
      {"overflowing number", R"({"n":1e400})", R"({"n":1.7976931348623157e308})"},
      {"overflowing negative number", R"({"n":-1e999})", R"({"n":-1.7976931348623157e308})"},
      {"upper-case exponent with sign", R"([1E+400,2])", R"([1.7976931348623157e308,2])"},
      {"overflowing integer without exponent", "[" + big + "]", "[1.7976931348623157e308]"},
      {"exponent beyond any integer", R"([1e99999999999999999999999])", "[1.7976931348623157e308]"},
      {"fraction that overflows", R"([25.5e307])", "[1.7976931348623157e308]"},
      {"largest double", R"([1.7976931348623157e308,-1.7976931348623157e308])", std::nullopt},
      {"small exponent of a tiny fraction", R"([0.0001e312])", std::nullopt},
      {"underflow reads as zero", R"([1e-400,-1e-99999])", std::nullopt},
      {"zero with a large exponent", R"([0e999,-0.000e99999])", std::nullopt},
      {"number inside a string", R"({"n":"1e400"})", std::nullopt},
      {"invalid UTF-8", "{\"m\":\"bad\xff\"}", "{\"m\":\"bad\xef\xbf\xbd\"}"},
      {"everything at once",
       "{\"m\":\"\xe4\xbd\",\"r\":\"\\ud83d\",\"n\":-1e400,\"ok\":\"\\ud83d\\ude00\",\"t\":1}",
       "{\"m\":\"\xef\xbf\xbd\xef\xbf\xbd\",\"r\":\"\\ufffd\",\"n\":-1.7976931348623157e308,"
       "\"ok\":\"\\ud83d\\ude00\",\"t\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RepairJsonText(c.in), c.want);
    // Where no repair is expected the parser sees the original text, which must then already be
    // accepted; where a repair is expected the original must be refused, which shows the repair
    // was needed.
    const std::string parsed = c.want.value_or(c.in);
    // The library takes what the repair hands it, and would have refused what it repaired.
    EXPECT_TRUE(nlohmann::json::accept(parsed)) << parsed;
    if (c.want) {
      EXPECT_FALSE(nlohmann::json::accept(c.in)) << c.in;
    }
    EXPECT_TRUE(ParseJson(c.in));
  }
}

// A number is rewritten exactly when a correctly rounding reader would make it infinite.
TEST(JsonRepairTest, OverflowBoundaryMatchesStrtod) {
  // 2^1024 - 2^970, the first value that rounds to infinity, and its neighbours.
  const std::string threshold =
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
      "75"
      "87207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845"
      "81"
      "77115317644757302700698555713669596228429148198608349364752927190741684443655107043427115596"
      "99"
      "508093042880177904174497792";
  // Lowering the final digit from 2 to 1 gives a value just under the threshold, which strtod
  // still reads as finite.
  std::string below = threshold;
  below.back() = '1';
  // The tokens straddle the cutoff in several forms: long mantissas, one value shifted between
  // integer, fraction and exponent, trailing zeros or fractions, and both signs. For example,
  // "0.0000" + threshold + "e313" has magnitude -5 + 313 = 308, so the digit comparison decides.
  const std::string tokens[] = {
      "1e308",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.797693134862315807e308",
      "1.797693134862315808e308",
      "1.7976931348623159e308",
      "1.8e308",
      "17.976931348623159e307",
      "0.17976931348623159e309",
      threshold,
      threshold + "0",
      threshold + ".0",
      threshold + ".00001",
      below,
      below + ".9999",
      "-" + threshold,
      "-" + below,
      threshold + "0e-1",
      "0.0000" + threshold + "e313",
      "0.0000" + below + "e313",
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    // strtod is the reference, so a token counts as needing repair exactly when it reads as
    // infinite; a repaired token must then parse as the largest double in absolute value, and any
    // other token as exactly what strtod gives.
    const bool infinite = std::isinf(std::strtod(token.c_str(), nullptr));
    const auto repaired = RepairJsonText("[" + token + "]");
    EXPECT_EQ(repaired.has_value(), infinite);
    auto j = ParseJson("[" + token + "]");
    ASSERT_TRUE(j);
    const double v = (*j)[0].get<double>();
    EXPECT_EQ(std::abs(v), infinite ? std::numeric_limits<double>::max()
                                    : std::abs(std::strtod(token.c_str(), nullptr)));
  }
}

// Damage the repair cannot mend, or that is no JSON anyway, is still rejected.
TEST(JsonRepairTest, TextThatIsNoJsonStaysRejected) {
  // A leading zero, a fraction after the exponent, a fraction or exponent without digits and a
  // sign without digits stay malformed numbers; an unterminated string, a non-hex escape, a
  // missing closing brace and a raw newline stay invalid after any repair.
  for (const char* text :
       {R"({"a":01e400})", R"({"a":1e400.5})", R"({"a":1.e400})", R"({"a":-e400})", R"({"a":1e})",
        R"({"a":"\ud83d})", R"({"a":"\uZZZZ"})", R"({"a":1e400)", "{\"a\":\"x\ny\"}"}) {
    EXPECT_FALSE(ParseJson(text)) << text;
  }
}

// The hosts' recorded inputs need no repair; spliced damage costs only the damaged value.
TEST(JsonRepairTest, RecordedHostInputsAreKeptAndSplicedDamageIsContained) {
  size_t seen = 0;
  // Only .json files in the fixture directory count as recorded inputs.
  for (const auto& entry : std::filesystem::directory_iterator(testutil::HookFixture(""))) {
    if (entry.path().extension() != ".json") continue;
    ++seen;
    const std::string record = testutil::ReadFile(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(RepairJsonText(record), std::nullopt);

    // A value with a lone surrogate and an overflowing number, put before the session id.
    const size_t at = record.find("\"session_id\":");
    ASSERT_NE(at, std::string::npos);
    // The damage goes in as two new members just before "session_id", so the expected repair is
    // the untouched record around the two rewritten values.
    const std::string damaged =
        record.substr(0, at) + R"("cut":"x\ud83d","big":-1e400,)" + record.substr(at);
    EXPECT_FALSE(nlohmann::json::accept(damaged));
    const auto repaired = RepairJsonText(damaged);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(*repaired, record.substr(0, at) +
                             R"("cut":"x\ufffd","big":-1.7976931348623157e308,)" +
                             record.substr(at));
    auto j = ParseJson(damaged);
    ASSERT_TRUE(j);
    const auto original = nlohmann::json::parse(record);
    // Equal session ids show that the members after the damage parse as they do in the undamaged
    // record.
    EXPECT_EQ(j->at("session_id"), original.at("session_id"));
    EXPECT_EQ(j->at("cut"), "x\xef\xbf\xbd");
  }
  // Keeps the test from passing without checking anything when no fixture file is found.
  EXPECT_GT(seen, 0u) << "no recorded inputs in " << testutil::HookFixture("");
}

}  // namespace
}  // namespace tallo

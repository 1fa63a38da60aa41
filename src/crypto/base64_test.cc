/*
 * Checks EncodeBase64, DecodeBase64 and DecodeBase64Exact in both variants against RFC 4648 texts
 * and the shared JSON vectors, then checks that malformed texts are refused with one message and
 * that an exact decode of the wrong length leaves its output zeroed. The first test runs every
 * table row through all three functions, so each row checks the round trip as well as the
 * encoding.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "crypto/crypto.h"
#include "testutil/testutil.h"

namespace tallo::crypto {
namespace {

using testutil::StringAt;
using testutil::Unhex;

struct Case {
  std::string name;
  Base64Variant variant;
  std::string bytes_hex, text;
};

// Builds the rows fresh on each call, and the vector lookups throw if a key is missing. Worked
// example for "f": 0x66 is 01100110, whose first six bits 011001 are 25, "Z", and whose last two
// bits padded to 100000 are 32, "g"; two "=" then fill the group of four.
std::vector<Case> Cases() {
  constexpr auto kStd = Base64Variant::kStandard;
  constexpr auto kUrl = Base64Variant::kUrlNoPadding;
  // RFC 4648 section 10 in both variants, the two alphabets' last characters, then the
  // shared vectors: the secret text, the relay identifier and the sealed address blob.
  std::vector<Case> cases = {
      {"empty", kStd, "", ""},
      {"f", kStd, "66", "Zg=="},
      {"fo", kStd, "666f", "Zm8="},
      {"foo", kStd, "666f6f", "Zm9v"},
      {"foob", kStd, "666f6f62", "Zm9vYg=="},
      {"fooba", kStd, "666f6f6261", "Zm9vYmE="},
      {"foobar", kStd, "666f6f626172", "Zm9vYmFy"},
      {"url empty", kUrl, "", ""},
      {"url f", kUrl, "66", "Zg"},
      {"url fo", kUrl, "666f", "Zm8"},
      {"url foob", kUrl, "666f6f62", "Zm9vYg"},
      {"url foobar", kUrl, "666f6f626172", "Zm9vYmFy"},
      {"alphabet", kStd, "fbffbf", "+/+/"},
      {"url alphabet", kUrl, "fbffbf", "-_-_"},
  };
  // Each row of the shared "secrets" vectors adds two URL-safe cases, so the table grows by two
  // per secret.
  for (const auto& row : testutil::Vectors().at("secrets")) {
    cases.push_back({StringAt(row, "name") + " secret", kUrl, StringAt(row, "secret_hex"),
                     StringAt(row, "encode_secret")});
    cases.push_back({StringAt(row, "name") + " relay id", kUrl, StringAt(row, "relay_id_hex"),
                     StringAt(row, "relay_id_text")});
  }
  // The one standard-variant shared vector: the sealed bytes of the LAN-address blob must encode
  // to its blob_b64 text.
  const auto blob = testutil::Vector("seal", "lan_addr_blob");
  cases.push_back(
      {"lan_addr_blob", kStd, StringAt(blob, "sealed_hex"), StringAt(blob, "blob_b64")});
  return cases;
}

TEST(Base64Test, EncodesAndDecodesBothVariants) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const auto bytes = Unhex(c.bytes_hex);
    EXPECT_EQ(EncodeBase64(bytes, c.variant), c.text);
    auto decoded = DecodeBase64(c.text, c.variant);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    EXPECT_EQ(*decoded, bytes);
    // Sized from the expected bytes, so the exact decode asks for precisely the length the text
    // holds; for the empty rows that is zero bytes.
    std::vector<uint8_t> exact(bytes.size());
    ASSERT_TRUE(DecodeBase64Exact(c.text, c.variant, exact));
    EXPECT_EQ(exact, bytes);
  }
}

// Every text here must fail DecodeBase64. In "Zh", "h" is 33, 100001 in six bits; only its top two
// bits belong to the one decoded byte, so the low four, 0001, are unused bits that are not zero,
// while "Zg" (100000) decodes.
TEST(Base64Test, RejectsWrongPaddingAlphabetAndTrailingBits) {
  constexpr auto kStd = Base64Variant::kStandard;
  constexpr auto kUrl = Base64Variant::kUrlNoPadding;
  const struct {
    Base64Variant variant;
    std::string text, why;
  } cases[] = {
      {kStd, "Zg", "padding missing"},
      {kStd, "Zg=", "padding short"},
      {kStd, "Zg===", "padding too long"},
      {kStd, "Zm9v=", "padding after a whole group"},
      {kStd, "=", "padding only"},
      {kStd, "Zh==", "unused bits not zero"},
      {kStd, "Zm9vY", "length no encoding has"},
      {kStd, "Zm-v", "URL-safe character"},
      {kStd, "Zm9v\n", "line end"},
      {kStd, " Zm9v", "leading space"},
      {kStd, std::string("Zm9v\0", 5), "NUL"},
      {kUrl, "Zg==", "padding present"},
      {kUrl, "Zm+v", "standard character"},
      {kUrl, "Zm/v", "standard character"},
      {kUrl, "Z", "length no encoding has"},
      {kUrl, "Zh", "unused bits not zero"},
      {kUrl, "Zm9v ", "trailing space"},
      // Bytes above 0x7f, which the library's decoder took for the alphabet's last character.
      {kUrl, "Zm9\xff", "byte 0xff"},
      {kUrl, "Zm\xc3\xa9", "two-byte character"},
      {kUrl, "uYYwn8GRt6dXt\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdmg9gQ", "U+FFFD"},
      {kStd, "Zm9\x80", "byte 0x80"},
      {kStd, "Zm\xef\xbf\xbd\xef\xbf\xbd", "U+FFFD"},
  };
  for (const auto& c : cases) {
    // Names both the reason and the text, since several rows share a reason.
    SCOPED_TRACE(testing::Message() << c.why << ": " << Quote(c.text));
    auto decoded = DecodeBase64(c.text, c.variant);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Message(), "base64: invalid text");
  }
}

// An exact decode into 32 bytes must fail for other lengths and for bad text, and zero its output
// either way. Worked lengths: 32 bytes in the URL-safe form are 43 characters (30 bytes in ten
// groups of four, then 2 bytes in three), while 31 and 33 bytes give 42 and 44, valid texts
// holding the wrong count.
TEST(Base64Test, ExactDecodeRejectsOtherLengthsAndLeavesZeros) {
  const std::string secret_text =
      StringAt(testutil::Vector("secrets", "counting"), "encode_secret");
  const auto all_ff = Unhex(StringAt(testutil::Vector("secrets", "ones"), "secret_hex"));
  const struct {
    std::string text, error;
  } cases[] = {
      {EncodeBase64(std::vector<uint8_t>(31, 0xff), Base64Variant::kUrlNoPadding),
       "base64: text does not hold 32 bytes"},
      {EncodeBase64(std::vector<uint8_t>(33, 0xff), Base64Variant::kUrlNoPadding),
       "base64: text does not hold 32 bytes"},
      {"", "base64: text does not hold 32 bytes"},
      {secret_text + "=", "base64: invalid text"},
      {secret_text.substr(1), "base64: invalid text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::array<uint8_t, 32> out{};
    // The output starts filled from the "ones" secret, so the final comparison with all zeros
    // proves the failed decode overwrote it.
    std::copy(all_ff.begin(), all_ff.end(), out.begin());
    const auto st = DecodeBase64Exact(c.text, Base64Variant::kUrlNoPadding, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(out, (std::array<uint8_t, 32>{}));
  }
}

}  // namespace
}  // namespace tallo::crypto

/*
 * Checks HkdfSha256 against the three SHA-256 cases of RFC 5869 and the pairing derivations in the
 * shared vectors, then checks that an empty salt equals 32 zero bytes and that output is capped at
 * kHkdfMaxOutput, with the output wiped when over it.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "crypto/crypto.h"
#include "testutil/testutil.h"

namespace tallo::crypto {
namespace {

using testutil::Unhex;

// Hex of the bytes from `from` up to but not including `to`; Range(0x00, 0x0d) is the 13 bytes 00
// to 0c, the salt of RFC case 1.
std::string Range(int from, int to) {
  std::string hex;
  for (int b = from; b < to; ++b) hex += Hex(std::string(1, static_cast<char>(b)));
  return hex;
}

struct HkdfCase {
  std::string name, ikm_hex, salt_hex, info_hex, okm_hex;
};

std::vector<HkdfCase> HkdfCases() {
  // RFC cases 1 and 3 share an input of 22 bytes of 0x0b.
  std::string twenty_two_0b;
  for (int i = 0; i < 22; ++i) twenty_two_0b += "0b";
  // RFC 5869 appendix A, test cases 1 to 3 (SHA-256).
  std::vector<HkdfCase> cases = {
      {"rfc5869-1", twenty_two_0b, Range(0x00, 0x0d), Range(0xf0, 0xfa),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"rfc5869-2", Range(0x00, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"rfc5869-3", twenty_two_0b, "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // The pairing derivation of the shared vectors: no salt, the label as info.
  const auto& labels = testutil::Vectors().at("labels");
  // Each secret gives three unsalted cases, one per label, each checked against that row's
  // expected hex.
  for (const auto& row : testutil::Vectors().at("secrets")) {
    const std::string name = row.at("name").get<std::string>();
    const std::string secret = row.at("secret_hex").get<std::string>();
    cases.push_back({name + "/klan", secret, "", Hex(labels.at("klan").get<std::string>()),
                     row.at("klan_hex").get<std::string>()});
    cases.push_back({name + "/route32", secret, "", Hex(labels.at("relay_id").get<std::string>()),
                     row.at("route32_hex").get<std::string>()});
    cases.push_back({name + "/sign_seed", secret, "",
                     Hex(labels.at("sign_seed").get<std::string>()),
                     row.at("sign_seed_hex").get<std::string>()});
  }
  return cases;
}

TEST(HkdfSha256Test, MatchesPublishedAndSharedVectors) {
  const auto cases = HkdfCases();
  // Three RFC cases plus three per secret: the vectors must hold exactly three secrets.
  ASSERT_EQ(cases.size(), 3u + 3u * 3u);
  for (const HkdfCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The length comes from the expected hex: 84 characters for RFC case 1, so 42 bytes, which
    // takes two HMAC blocks.
    std::vector<uint8_t> out(c.okm_hex.size() / 2);
    ASSERT_TRUE(HkdfSha256(Unhex(c.ikm_hex), Unhex(c.salt_hex), Unhex(c.info_hex), out));
    EXPECT_EQ(Hex(out), c.okm_hex);
    // A shorter output is a prefix of the longer one.
    std::vector<uint8_t> head(out.size() - 1);
    // One byte shorter ends the last block early, exercising the copy that cuts a block short.
    ASSERT_TRUE(HkdfSha256(Unhex(c.ikm_hex), Unhex(c.salt_hex), Unhex(c.info_hex), head));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
  }
}

TEST(HkdfSha256Test, AbsentSaltIsThirtyTwoZeroBytes) {
  const auto ikm = Unhex(Range(0x00, 0x20));
  const auto info = ByteView("tallo/lan/v1");
  std::array<uint8_t, 32> absent{}, zeros{};
  ASSERT_TRUE(HkdfSha256(ikm, {}, info, absent));
  ASSERT_TRUE(HkdfSha256(ikm, std::vector<uint8_t>(32, 0), info, zeros));
  EXPECT_EQ(absent, zeros);
}

TEST(HkdfSha256Test, OutputIsBoundedByTheEntropyLimit) {
  const auto ikm = Unhex(Range(0x00, 0x20));
  const auto info = ByteView("tallo/lan/v1");
  std::vector<uint8_t> max(kHkdfMaxOutput);
  ASSERT_TRUE(HkdfSha256(ikm, {}, info, max));
  // 8160 bytes is 255 blocks, so the counter reaches 255; the last block must not be a single
  // repeated value, showing it was filled.
  EXPECT_NE(std::set<uint8_t>(max.end() - 32, max.end()).size(), 1u);

  // Filled with 0xaa so the all-zero check below proves the failed call wiped the output.
  std::vector<uint8_t> too_long(kHkdfMaxOutput + 1, 0xaa);
  const auto st = HkdfSha256(ikm, {}, info, too_long);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "hkdf: entropy limit reached");
  EXPECT_EQ(std::set<uint8_t>(too_long.begin(), too_long.end()), std::set<uint8_t>{0});
}

}  // namespace
}  // namespace tallo::crypto

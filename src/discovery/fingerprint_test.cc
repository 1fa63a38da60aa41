/*
 * Checks Fingerprint against the golden vector file: each listed key's expected value, its
 * lowercase hex alphabet, repeatability, and that no two keys collide. It also checks that
 * flipping any single key byte changes the result.
 */
#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "discovery/discovery.h"
#include "testutil/testutil.h"

namespace tallo::discovery {
namespace {

// Decodes 64 hex digits into a key. A wrong length fails the test, but the loop bound still stops
// at the text's end, so short text leaves the tail zeroed instead of reading past it.
std::array<uint8_t, 32> FromHex(const std::string& hex) {
  std::array<uint8_t, 32> out{};
  EXPECT_EQ(hex.size(), 64u) << hex;
  for (size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

TEST(FingerprintTest, MatchesTheGoldenVectors) {
  const auto doc =
      ParseJson(testutil::ReadFile(testutil::TestDataDir() / "vectors" / "vectors.json"));
  ASSERT_TRUE(doc && (*doc)["secrets"].is_array());
  ASSERT_FALSE((*doc)["secrets"].empty());

  std::set<std::string> seen;
  for (const auto& v : (*doc)["secrets"]) {
    const std::string name = v.at("name").get<std::string>();
    const auto pub = FromHex(v.at("sign_pub_hex").get<std::string>());
    const std::string fp = Fingerprint(pub);
    EXPECT_EQ(fp, v.at("fingerprint").get<std::string>()) << name;
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_EQ(Fingerprint(pub), fp) << name << ": not deterministic";
    seen.insert(fp);
  }
  EXPECT_EQ(seen.size(), (*doc)["secrets"].size()) << "two keys share a fingerprint";
}

TEST(FingerprintTest, EveryKeyByteCounts) {
  std::array<uint8_t, 32> key{};
  const std::string base = Fingerprint(key);
  ASSERT_EQ(base.size(), 16u);
  std::set<std::string> seen{base};
  // Each of the 32 one-byte variants must differ from the base and from each other, giving 33
  // distinct fingerprints.
  for (size_t i = 0; i < key.size(); ++i) {
    auto k = key;
    k[i] ^= 0x80;
    seen.insert(Fingerprint(k));
  }
  EXPECT_EQ(seen.size(), key.size() + 1);
}

}  // namespace
}  // namespace tallo::discovery

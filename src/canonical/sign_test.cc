#include "canonical/sign.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "testutil/testutil.h"

namespace tallo::canonical {
namespace {

std::vector<uint8_t> Unhex(const std::string& hex) { return DecodeHex(hex).value(); }

struct SeedCase {
  std::string name, seed_hex, priv_hex, pub_hex;
};

std::vector<SeedCase> SeedCases() {
  // RFC 8032 section 7.1, test 1, then the signing keys of the shared vectors.
  std::vector<SeedCase> cases = {
      {"rfc8032-test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"}};
  const auto& vectors = testutil::Vectors();
  for (const auto& s : vectors.at("secrets")) {
    cases.push_back({s.at("name"), s.at("sign_seed_hex"), s.at("sign_priv_hex"), s.at("sign_pub_hex")});
  }
  return cases;
}

TEST(KeyPairFromSeedTest, MatchesPublishedKeys) {
  const auto cases = SeedCases();
  ASSERT_EQ(cases.size(), 4u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seed = Unhex(c.seed_hex);
    ASSERT_EQ(seed.size(), 32u);
    const KeyPair kp = KeyPairFromSeed(std::span<const uint8_t, 32>(seed.data(), 32));
    EXPECT_EQ(Hex(kp.priv), c.priv_hex);
    EXPECT_EQ(Hex(kp.pub), c.pub_hex);
  }
}

}  // namespace
}  // namespace tallo::canonical

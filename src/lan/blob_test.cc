/*
 * Checks blob sealing against a stored vector with a fixed nonce. With random nonces it checks the
 * length, nonce freshness and round-trips. It also checks rejection under another key or after a
 * changed byte, and the short-blob error.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "lan/lan.h"
#include "testutil/testutil.h"

namespace tallo::lan {
namespace {

using testutil::Unhex;

// Finds the "lan_addr_blob" row in the "seal" list of the shared vectors; when the row is absent,
// the test fails and an empty object is returned.
nlohmann::json AddrBlobVector() {
  const auto& vectors = testutil::Vectors();
  for (const auto& row : vectors["seal"]) {
    if (row["name"] == "lan_addr_blob") return row;
  }
  ADD_FAILURE() << "no lan_addr_blob vector";
  return {};
}

TEST(SealBlobTest, FixedNonceMatchesTheIndependentVector) {
  const auto row = AddrBlobVector();
  const auto key_bytes = Unhex(testutil::StringAt(row, "key_hex"));
  ASSERT_EQ(key_bytes.size(), 32u);
  std::array<uint8_t, 32> key{};
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  const auto nonce_bytes = Unhex(testutil::StringAt(row, "nonce_hex"));
  std::array<uint8_t, kBlobNonceSize> nonce{};
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  const std::string plaintext = testutil::StringAt(row, "plaintext");

  // The stored sealed hex and length fix the byte layout nonce, ciphertext, tag for a known key
  // and nonce.
  const auto sealed = internal::SealBlobWithNonce(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plaintext.data()),
                               plaintext.size()),
      key, nonce);
  EXPECT_EQ(Hex(sealed), testutil::StringAt(row, "sealed_hex"));
  EXPECT_EQ(sealed.size(), row["sealed_len"].get<size_t>());

  auto opened = OpenBlob(sealed, key);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
}

TEST(SealBlobTest, FreshNonceEveryCallAndOpensWithTheKeyOnly) {
  std::array<uint8_t, 32> key{};
  key[0] = 7;
  std::array<uint8_t, 32> other = key;
  // The second key differs from the first in its last byte only.
  other[31] = 1;
  for (const std::string& text :
       std::vector<std::string>{"", "10.0.0.7:47600", std::string(1000, 'x')}) {
    SCOPED_TRACE(text.size());
    auto a = SealBlob(text, key);
    auto b = SealBlob(text, key);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), text.size() + 28);
    EXPECT_NE(*a, *b);
    EXPECT_FALSE(std::equal(a->begin(), a->begin() + kBlobNonceSize, b->begin()))
        << "nonce repeated";
    auto opened = OpenBlob(*a, key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), text);

    auto wrong = OpenBlob(*a, other);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().Message(), "lan: blob authentication failed");
    auto flipped = *a;
    // The last byte belongs to the tag, so flipping one of its bits must make opening fail.
    flipped.back() ^= 1;
    EXPECT_FALSE(OpenBlob(flipped, key).has_value());
  }
  // One byte under the 28-byte minimum.
  auto short_blob = OpenBlob(std::vector<uint8_t>(27), key);
  ASSERT_FALSE(short_blob.has_value());
  EXPECT_EQ(short_blob.error().Message(), "lan: blob too short");
}

}  // namespace
}  // namespace tallo::lan

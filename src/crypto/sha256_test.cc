/*
 * Checks Sha256 against published digests and against the fingerprints recorded for each secret in
 * the shared test vectors.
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

TEST(Sha256Test, MatchesPublishedDigests) {
  struct DigestCase {
    std::string name, message, digest_hex;
  };
  std::vector<DigestCase> cases = {
      // FIPS 180-2 appendix B: one block, two blocks; and the empty message.
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two-blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The message text is passed as bytes, and the digest is compared in its hex form.
    EXPECT_EQ(Hex(Sha256(ByteView(c.message))), c.digest_hex);
  }
}

TEST(Sha256Test, LanFingerprintsOfTheSharedVectors) {
  // The advertised fingerprint is the first 8 bytes of SHA-256(label || public key), in hex.
  const std::string label =
      testutil::Vectors().at("labels").at("fingerprint_prefix").get<std::string>();
  // Each secrets row supplies a signing public key and the fingerprint expected for it.
  for (const auto& row : testutil::Vectors().at("secrets")) {
    SCOPED_TRACE(row.at("name").get<std::string>());
    // The label's bytes come first and the public key is appended after them, the label || key
    // order.
    std::vector<uint8_t> input(label.begin(), label.end());
    const auto pub = DecodeHex(row.at("sign_pub_hex").get<std::string>()).value();
    input.insert(input.end(), pub.begin(), pub.end());
    const Sha256Digest digest = Sha256(input);
    // Only the first 8 of the 32 digest bytes are compared, so each expected fingerprint has 16
    // hex digits.
    EXPECT_EQ(Hex(std::span<const uint8_t>(digest).first(8)),
              row.at("fingerprint").get<std::string>());
  }
}

}  // namespace
}  // namespace tallo::crypto

/*
 * Tests Ed25519 key derivation, signing and verification against RFC 8032 and the shared test
 * vectors. SeedCases and SignCases build the case tables: the three fixed RFC cases come first,
 * then rows read from the vectors, so indexes 0 to 2 are the RFC cases. Each signing case signs
 * and also verifies the published signature. VerifyTest then changes single bits in the signature,
 * the message or the key of RFC test 3 and expects the same rejection message each time.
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
using testutil::UnhexArray;

// One key derivation case, all in hex: a 32-byte seed, the 64-byte private key (the seed followed
// by the public key) and the 32-byte public key.
struct SeedCase {
  std::string name, seed_hex, priv_hex, pub_hex;
};

std::vector<SeedCase> SeedCases() {
  // RFC 8032 section 7.1, tests 1 to 3, then the signing keys of the shared vectors.
  std::vector<SeedCase> cases = {
      {"rfc8032-test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"rfc8032-test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"rfc8032-test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
  };
  // Each secrets row of the shared vectors adds one case after the three RFC cases.
  for (const auto& s : testutil::Vectors().at("secrets")) {
    cases.push_back({StringAt(s, "name"), StringAt(s, "sign_seed_hex"),
                     StringAt(s, "sign_priv_hex"), StringAt(s, "sign_pub_hex")});
  }
  return cases;
}

TEST(KeyPairFromSeedTest, MatchesPublishedKeys) {
  const auto cases = SeedCases();
  // Six is the three RFC cases plus three secrets rows, so a change to the number of secrets in
  // the vectors must change this count.
  ASSERT_EQ(cases.size(), 6u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyPair kp = KeyPairFromSeed(UnhexArray<kSignSeedSize>(c.seed_hex));
    // The whole private key is compared, so it must be the seed followed by the public key checked
    // on the next line.
    EXPECT_EQ(Hex(kp.priv.Span()), c.priv_hex);
    EXPECT_EQ(Hex(kp.pub), c.pub_hex);
  }
}

// One signing case in hex; an empty message_hex is the empty message of RFC test 1.
struct SignCase {
  std::string name, priv_hex, pub_hex, message_hex, signature_hex;
};

std::vector<SignCase> SignCases() {
  // RFC 8032 section 7.1, tests 1 to 3.
  std::vector<SignCase> cases = {
      {"rfc8032-test1",
       "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"rfc8032-test2",
       "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"rfc8032-test3",
       "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  // The report signatures of the shared vectors: "content" (l3sig) and "upload" (l2sig)
  // encodings signed with the key of the named secret; the signatures are standard base64.
  for (const auto& row : testutil::Vectors().at("canonical")) {
    // The secret named by the canonical row supplies both keys for that row's two cases.
    const auto secret = testutil::Vector("secrets", StringAt(row, "secret"));
    struct Context {
      const char *name, *encoding, *signature;
    };
    for (const Context& ctx :
         {Context{"content", "content_hex", "l3sig"}, Context{"upload", "upload_hex", "l2sig"}}) {
      // The expected signatures are stored as standard base64 and are re-encoded as hex, so every
      // case compares the same way.
      auto sig = DecodeBase64(StringAt(row, ctx.signature), Base64Variant::kStandard);
      EXPECT_TRUE(sig.has_value()) << StringAt(row, ctx.signature);
      // A signature that does not decode is reported above but still adds a case with an empty
      // signature, so the case count stays right and the comparison fails.
      cases.push_back({StringAt(row, "name") + "/" + ctx.name, StringAt(secret, "sign_priv_hex"),
                       StringAt(secret, "sign_pub_hex"), StringAt(row, ctx.encoding),
                       Hex(sig.value_or(std::vector<uint8_t>{}))});
    }
  }
  return cases;
}

TEST(SignTest, MatchesPublishedSignaturesAndVerifies) {
  const auto cases = SignCases();
  // Three RFC cases plus two per canonical row, counted from the vectors themselves, so a lost row
  // shows up here.
  ASSERT_EQ(cases.size(), 3u + 2u * testutil::Vectors().at("canonical").size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto priv = UnhexArray<kSignPrivateKeySize>(c.priv_hex);
    const auto pub = UnhexArray<kSignPublicKeySize>(c.pub_hex);
    const auto message = Unhex(c.message_hex);
    // Ed25519 signing is deterministic, so the new signature must match the published one byte for
    // byte.
    auto sig = Sign(priv, message);
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    EXPECT_EQ(Hex(*sig), c.signature_hex);
    const auto published = UnhexArray<kSignatureSize>(c.signature_hex);
    // Verification checks the published signature rather than the one just made, so signing and
    // verifying are each tested on their own.
    auto st = Verify(pub, message, published);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
}

TEST(VerifyTest, RejectsAlteredSignatureMessageOrKey) {
  // Index 2 relies on the RFC cases coming first in SignCases.
  const SignCase c = SignCases().at(2);  // RFC 8032 test 3: a two-byte message
  const auto pub = UnhexArray<kSignPublicKeySize>(c.pub_hex);
  const auto message = Unhex(c.message_hex);
  const auto sig = UnhexArray<kSignatureSize>(c.signature_hex);
  auto expect_rejected = [](std::span<const uint8_t, kSignPublicKeySize> p,
                            std::span<const uint8_t> m,
                            std::span<const uint8_t, kSignatureSize> s) {
    const auto st = Verify(p, m, s);
    ASSERT_FALSE(st.has_value());
    // Every rejection must carry this exact text, the one Verify returns when libsodium's check
    // fails.
    EXPECT_EQ(st.error().Message(), "ed25519: signature does not verify");
  };
  // Bytes 0 and 31 lie in the first 32-byte half of the signature and 32 and 63 in the second, so
  // both ends of both halves are altered.
  for (size_t i : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
    SCOPED_TRACE(testing::Message() << "signature byte " << i);
    auto altered = sig;
    // Flipping the lowest bit changes exactly one bit of the signature per case.
    altered[i] ^= 0x01;
    expect_rejected(pub, message, altered);
  }
  {
    SCOPED_TRACE("message");
    auto altered = message;
    // Byte 1 is the last byte of the two-byte message.
    altered[1] ^= 0x01;
    expect_rejected(pub, altered, sig);
    // An empty message must be rejected as well.
    expect_rejected(pub, {}, sig);
  }
  {
    SCOPED_TRACE("another key");
    // RFC test 1's public key is a valid key that did not make this signature.
    expect_rejected(UnhexArray<kSignPublicKeySize>(SignCases().at(0).pub_hex), message, sig);
    expect_rejected(std::array<uint8_t, kSignPublicKeySize>{}, message, sig);
  }
}

}  // namespace
}  // namespace tallo::crypto

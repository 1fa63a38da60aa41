/*
 * Checks fixed-nonce sealing against RFC 8439 and the shared seal vectors, that Seal draws a new
 * nonce on each call, that Open refuses any single-bit change, wrong key, wrong or absent
 * associated data and short input with the one ErrOpen error, and that RandomBytes fills from the
 * secure source.
 */
#include <array>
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
using testutil::UnhexArray;

struct SealCase {
  std::string name, key_hex, nonce_hex, aad_hex, plaintext_hex, sealed_hex;
};

// Each row gives key, nonce, associated data, plaintext and sealed form as hex; only the RFC row
// carries associated data.
std::vector<SealCase> SealCases() {
  const std::string rfc_plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::vector<SealCase> cases = {
      // RFC 8439 section 2.8.2: the sealed form is nonce || ciphertext || tag.
      {"rfc8439-2.8.2", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
       "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7", Hex(rfc_plaintext),
       "070000004041424344454647"
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
       "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
       "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
       "1ae10b594f09e26a7e902ecbd0600691"}};
  const auto blob = testutil::Vector("seal", "lan_addr_blob");
  cases.push_back({"lan_addr_blob", blob.at("key_hex").get<std::string>(),
                   blob.at("nonce_hex").get<std::string>(), "",
                   blob.at("plaintext_hex").get<std::string>(),
                   blob.at("sealed_hex").get<std::string>()});
  // A frame on the wire is a 4-byte length followed by the sealed form.
  const auto frame = testutil::Vector("seal", "heartbeat_frame_wire");
  // substr(8) drops the four-byte length prefix, eight hex characters, leaving the sealed form
  // alone.
  cases.push_back({"heartbeat_frame_wire", frame.at("key_hex").get<std::string>(),
                   frame.at("nonce_hex").get<std::string>(), "",
                   Hex(frame.at("plaintext").get<std::string>()),
                   frame.at("wire_hex").get<std::string>().substr(8)});
  return cases;
}

TEST(SealTest, GivenNonceMatchesPublishedVectorsAndOpens) {
  for (const SealCase& c : SealCases()) {
    SCOPED_TRACE(c.name);
    const auto key = UnhexArray<kSealKeySize>(c.key_hex);
    const auto nonce = UnhexArray<kSealNonceSize>(c.nonce_hex);
    const auto aad = Unhex(c.aad_hex);
    const auto plaintext = Unhex(c.plaintext_hex);
    const auto sealed = internal::SealWithNonce(key, nonce, plaintext, aad);
    EXPECT_EQ(Hex(sealed), c.sealed_hex);
    EXPECT_EQ(sealed.size(), plaintext.size() + kSealOverhead);

    // Opens the expected hex rather than the bytes just sealed, so Open is checked against the
    // vector on its own.
    auto opened = Open(key, Unhex(c.sealed_hex), aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(SealTest, FreshNonceEveryCall) {
  const auto key = UnhexArray<kSealKeySize>(
      testutil::Vector("secrets", "counting").at("klan_hex").get<std::string>());
  std::set<std::vector<uint8_t>> nonces;
  // The two "same" texts must still give different nonces, so the set must reach four; the empty
  // text seals to exactly kSealOverhead bytes.
  for (const std::string text : {"", "10.0.0.7:47600", "same", "same"}) {
    SCOPED_TRACE(text);
    auto sealed = Seal(key, ByteView(text));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    ASSERT_EQ(sealed->size(), text.size() + kSealOverhead);
    nonces.emplace(sealed->begin(), sealed->begin() + kSealNonceSize);
    auto opened = Open(key, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
  }
  EXPECT_EQ(nonces.size(), 4u);
}

TEST(OpenTest, RejectsEveryAlterationWrongKeyOrAadAndShortInput) {
  // The RFC row is used because it has associated data, which the aad cases need; other_aad[0]
  // would be out of range on an empty vector.
  const SealCase c = SealCases().front();
  const auto key = UnhexArray<kSealKeySize>(c.key_hex);
  const auto aad = Unhex(c.aad_hex);
  const auto sealed = Unhex(c.sealed_hex);
  ASSERT_TRUE(Open(key, sealed, aad).has_value());
  // Each rejection must be ErrOpen both by identity and by message, whatever the cause.
  auto expect_rejected = [&](std::span<const uint8_t> input, SealKey k,
                             std::span<const uint8_t> ad) {
    auto opened = Open(k, input, ad);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().Is(ErrOpen()));
    EXPECT_EQ(opened.error().Message(), "message authentication failed");
  };

  // One flipped bit anywhere: nonce, ciphertext or tag.
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "byte " << i);
    auto altered = sealed;
    // Every position counts, nonce included, since Open takes the nonce from the front of its
    // input.
    altered[i] ^= 0x01;
    expect_rejected(altered, key, aad);
  }
  {
    SCOPED_TRACE("wrong key");
    auto other = key;
    // Only the high bit of the last key byte changes; a one-bit key change must still be caught.
    other[31] ^= 0x80;
    expect_rejected(sealed, other, aad);
  }
  {
    SCOPED_TRACE("wrong or missing associated data");
    auto other_aad = aad;
    other_aad[0] ^= 0x01;
    expect_rejected(sealed, key, other_aad);
    // An empty span must fail too, since the vector was sealed with associated data.
    expect_rejected(sealed, key, {});
  }
  // Short inputs: nothing, a nonce only (a frame body as the vectors give it), one byte less
  // than nonce and tag, and the sealed text cut short.
  const auto nonce_only =
      Unhex(testutil::Vector("seal", "nonce_only_frame").at("wire_hex").get<std::string>());
  // The sizes are 0, the nonce-only body, 27, 28 and one less than the full form; the 28-byte
  // input passes the length check and must fail on the tag instead.
  const std::vector<std::vector<uint8_t>> short_inputs = {
      {},
      {nonce_only.begin() + 4, nonce_only.end()},
      {sealed.begin(), sealed.begin() + kSealOverhead - 1},
      {sealed.begin(), sealed.begin() + kSealOverhead},
      {sealed.begin(), sealed.end() - 1},
  };
  for (const auto& input : short_inputs) {
    SCOPED_TRACE(testing::Message() << input.size() << " bytes");
    expect_rejected(input, key, aad);
  }
}

TEST(RandomBytesTest, FillsFromTheSecureSource) {
  ASSERT_TRUE(Init().has_value());
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a).has_value());
  ASSERT_TRUE(RandomBytes(b).has_value());
  // The two draws must differ and must not be left zero; an empty span then succeeds without
  // drawing.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
  EXPECT_TRUE(RandomBytes({}).has_value());
}

}  // namespace
}  // namespace tallo::crypto

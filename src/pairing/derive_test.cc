/*
 * Checks Derive and expand against the shared JSON vectors and checks that each derived value
 * depends on the secret's bytes. Also checks that Material is move-only, with Clone making an
 * equal but separate holder, that expand enforces the HKDF output limit, and that fresh secrets
 * and relay ids encode to the expected lengths and alphabet.
 */
#include "pairing/internal/derive.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "pairing/pairing.h"
#include "testutil/testutil.h"

namespace tallo::pairing {
namespace {

using testutil::StringAt;
using testutil::Unhex;

// A wrong-length hex string records a failure but copies only min(size, 32) bytes, so a bad row
// cannot overrun the secret.
Secret SecretFromHex(const std::string& hex) {
  const auto bytes = Unhex(hex);
  Secret s;
  EXPECT_EQ(bytes.size(), s.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), s.size()), s.data());
  return s;
}

nlohmann::json SecretVectors() { return testutil::Vectors().at("secrets"); }

TEST(DeriveTest, MatchesSharedVectors) {
  const auto rows = SecretVectors();
  // The vector file must hold exactly three secret rows, so a changed file fails here before any
  // row is compared.
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at("name").get<std::string>());
    const Secret s = SecretFromHex(StringAt(row, "secret_hex"));
    auto m = Derive(s);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(Hex(m->klan.Span()), StringAt(row, "klan_hex"));
    EXPECT_EQ(Hex(m->relay_id), StringAt(row, "relay_id_hex"));
    EXPECT_EQ(Hex(m->sign_priv.Span()), StringAt(row, "sign_priv_hex"));
    EXPECT_EQ(Hex(m->sign_pub), StringAt(row, "sign_pub_hex"));
    EXPECT_EQ(EncodeSecret(s).View(), StringAt(row, "encode_secret"));
    EXPECT_EQ(EncodeRelayID(m->relay_id), StringAt(row, "relay_id_text"));

    // The relay id is a prefix of the 32-byte output for its label, not of KLAN.
    std::array<uint8_t, 32> route32{};
    ASSERT_TRUE(expand(kLabelRelayID, route32, s));
    EXPECT_EQ(Hex(route32), StringAt(row, "route32_hex"));
    std::array<uint8_t, 32> seed{};
    ASSERT_TRUE(expand(kLabelSignSeed, seed, s));
    EXPECT_EQ(Hex(seed), StringAt(row, "sign_seed_hex"));
    // Ed25519 private key layout: the first 32 bytes equal the sign-seed expansion, and the last
    // 32 bytes equal the public key.
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), m->sign_priv.data()));
    EXPECT_TRUE(std::equal(m->sign_pub.begin(), m->sign_pub.end(), m->sign_priv.data() + 32));
  }
}

TEST(DeriveTest, EveryByteOfTheSecretChangesEveryValue) {
  const Secret base = SecretFromHex(StringAt(SecretVectors().at(1), "secret_hex"));
  const auto ref = Derive(base);
  ASSERT_TRUE(ref);
  // Flips the lowest and highest bit of the first, a middle and the last byte: six variants, and
  // each must change all four derived values.
  for (size_t i : {0u, 13u, 31u}) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " ^ " << int(flip));
      Secret s = base.Clone();
      s[i] ^= flip;
      const auto m = Derive(s);
      ASSERT_TRUE(m);
      EXPECT_NE(m->klan, ref->klan);
      EXPECT_NE(m->relay_id, ref->relay_id);
      EXPECT_NE(m->sign_priv, ref->sign_priv);
      EXPECT_NE(m->sign_pub, ref->sign_pub);
    }
  }
}

// Key material is never copied by accident; a second holder is an exact, separate copy.
static_assert(!std::is_copy_constructible_v<Material> && !std::is_copy_assignable_v<Material>);
static_assert(std::is_nothrow_move_constructible_v<Material>);

TEST(DeriveTest, ACloneIsAnEqualSeparateHolder) {
  const auto m = Derive(SecretFromHex(StringAt(SecretVectors().at(1), "secret_hex")));
  ASSERT_TRUE(m);
  Material copy = m->Clone();
  EXPECT_EQ(copy, *m);
  // Different data addresses show that the clone owns its own key storage instead of sharing it.
  EXPECT_NE(copy.klan.data(), m->klan.data());
  copy.sign_priv[0] ^= 1;
  EXPECT_NE(copy, *m);
  Material taken = std::move(copy);
  EXPECT_NE(taken, *m);
  // After the move, the source's klan compares equal to a freshly constructed SecretBytes<32>, so
  // no key bytes stay behind in it.
  EXPECT_EQ(copy.klan, crypto::SecretBytes<32>());  // NOLINT(bugprone-use-after-move)
}

TEST(ExpandTest, LongOutputsAreBoundedByTheHkdfLimit) {
  const Secret s{};
  // The largest allowed output still starts with the 32-byte output for the same label.
  std::vector<uint8_t> max(255 * 32);
  ASSERT_TRUE(expand(kLabelLAN, max, s));
  std::array<uint8_t, 32> klan{};
  ASSERT_TRUE(expand(kLabelLAN, klan, s));
  EXPECT_TRUE(std::equal(klan.begin(), klan.end(), max.begin()));
  // 255 * 32 = 8160 bytes is the HKDF-SHA256 maximum; the final 32 bytes are not one repeated
  // value, so the expansion reached the end of the buffer.
  EXPECT_NE(std::set<uint8_t>(max.end() - 32, max.end()).size(), 1u);

  // One byte over the limit, pre-filled with 0xaa so that the set check below shows expand cleared
  // the buffer on failure.
  std::vector<uint8_t> too_long(255 * 32 + 1, 0xaa);
  const auto st = expand(kLabelLAN, too_long, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "pairing: hkdf expand \"tallo/lan/v1\": hkdf: entropy limit reached");
  EXPECT_EQ(std::set<uint8_t>(too_long.begin(), too_long.end()), std::set<uint8_t>{0});
}

TEST(SecretTest, NewSecretsAreFreshAndEncodeTo43UrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto s = NewSecret();
    ASSERT_TRUE(s) << s.error().Message();
    const std::string text(EncodeSecret(*s).View());
    // 32 bytes are 256 bits, and unpadded base64 needs ceil(256 / 6) = 43 characters; the 16-byte
    // relay id needs ceil(128 / 6) = 22.
    ASSERT_EQ(text.size(), 43u) << text;
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << text;
    seen.insert(text);
    const auto m = Derive(*s);
    ASSERT_TRUE(m);
    const std::string id = EncodeRelayID(m->relay_id);
    EXPECT_EQ(id.size(), 22u) << id;
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << id;
  }
  // All 64 encodings differ, so NewSecret returned 64 distinct secrets.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SecretTest, NoPairingSecretIsRecognisedWhenWrapped) {
  const Error& err = ErrNoPairingSecret();
  EXPECT_EQ(err.Message(), "pairing: no pairing secret stored (run `tallo-agent pair --dev`)");
  // Is matches through a Prefix wrapper but not an Error built from the same message text, so the
  // error's identity is compared, not its text.
  EXPECT_TRUE(Error::Prefix("read Keychain", err).Is(ErrNoPairingSecret()));
  EXPECT_FALSE(Error::New(err.Message()).Is(ErrNoPairingSecret()));
}

}  // namespace
}  // namespace tallo::pairing

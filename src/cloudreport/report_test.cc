/*
 * Runs Build, EncodeJSON, ParseJSON and Verify end to end with key material read from the shared
 * vectors. Signatures and JSON text must match precomputed values, and encoding failures must
 * carry the L3 prefix. After a round trip through JSON text, only changes to signed fields may
 * break a signature.
 */
#include <array>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloudreport/cloudreport.h"
#include "cloudreport/internal/test_support.h"
#include "testutil/testutil.h"

namespace tallo::cloudreport {
namespace {

using canonical::Slot;
using testing::SlotsOf;

const nlohmann::json& LoadVectors() { return testutil::Vectors(); }

// Parses hex into N bytes and flags a wrong length; the loop stops at the shorter of N bytes and
// the text, so short input leaves trailing zeros instead of reading past the end.
template <size_t N>
std::array<uint8_t, N> Unhex(const std::string& hex) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(hex.size(), 2 * N);
  for (size_t i = 0; i < N && 2 * i + 1 < hex.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Key material taken straight from the vectors, independent of this project's derivation.
pairing::Material MaterialOf(const nlohmann::json& vectors, const std::string& secret_name) {
  for (const auto& s : vectors["secrets"]) {
    if (s["name"] != secret_name) continue;
    pairing::Material m;
    m.klan = crypto::SecretBytes<32>(Unhex<32>(testutil::StringAt(s, "klan_hex")));
    m.relay_id = Unhex<16>(testutil::StringAt(s, "relay_id_hex"));
    m.sign_priv = crypto::SecretBytes<64>(Unhex<64>(testutil::StringAt(s, "sign_priv_hex")));
    m.sign_pub = Unhex<32>(testutil::StringAt(s, "sign_pub_hex"));
    return m;
  }
  // An unknown name records a failure but returns default material, so the calling test can still
  // run and report.
  ADD_FAILURE() << "no secret named " << secret_name;
  return {};
}

TEST(BuildTest, SignaturesAndJsonMatchIndependentVectors) {
  const auto vectors = LoadVectors();
  for (const auto& row : vectors["canonical"]) {
    SCOPED_TRACE(testutil::StringAt(row, "name"));
    const auto m = MaterialOf(vectors, testutil::StringAt(row, "secret"));
    auto r =
        Build(row["seq"].get<uint64_t>(), row["ts"].get<uint64_t>(),
              row["validUntil"].get<uint64_t>(), SlotsOf(row["slots"]), "update", false, m, "");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->relay_id, testutil::StringAt(row, "relay_id_text"));
    EXPECT_EQ(r->l2sig, testutil::StringAt(row, "l2sig"));
    EXPECT_EQ(r->l3sig, testutil::StringAt(row, "l3sig"));
    EXPECT_EQ(EncodeJSON(*r), testutil::StringAt(row, "report_json"));
    // seq must appear as its exact decimal text followed by a comma in the JSON.
    EXPECT_NE(EncodeJSON(*r).find("\"seq\":" + testutil::StringAt(row, "seq_text") + ","),
              std::string::npos);
  }
}

TEST(BuildTest, FullReportWithEveryOptionalKey) {
  const auto vectors = LoadVectors();
  const auto& full = vectors["full_report"];
  const auto want = nlohmann::json::parse(testutil::StringAt(full, "report_json"));
  const auto m = MaterialOf(vectors, testutil::StringAt(full, "secret"));
  auto r = Build(want["seq"].get<uint64_t>(), want["ts"].get<uint64_t>(),
                 want["validUntil"].get<uint64_t>(), SlotsOf(want["slots"]),
                 want["event"].get<std::string>(), want["alert"].get<bool>(), m,
                 want["desktopName"].get<std::string>());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Build leaves lan_addr unset, so the test fills it before comparing with the full vector.
  r->lan_addr = want["lanAddr"].get<std::string>();
  EXPECT_EQ(EncodeJSON(*r), testutil::StringAt(full, "report_json"));
}

// Build signs content first, so both inputs fail with the L3 prefix around Encode's message.
TEST(BuildTest, DuplicateAndTooManySlotsFailOnTheContentSignature) {
  const pairing::Material m = MaterialOf(LoadVectors(), "counting");
  // All 65536 default slots share one number, but the count check in Encode fires before the
  // duplicate check.
  std::vector<Slot> too_many(65536);
  const std::vector<Slot> dup{{2, canonical::kBusy}, {2, canonical::kIdle}};
  struct Case {
    const char* name;
    std::span<const Slot> slots;
    const char* message;
  } cases[] = {
      {"duplicate", dup, "cloudreport: L3 sign: canonical: duplicate slot number"},
      {"too many", too_many, "cloudreport: L3 sign: canonical: too many slots (max 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Build(1, 2, 3, c.slots, "update", false, m, "desk");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// What a verifier (the relay, the phone's widget) sees after the report crossed the wire.
TEST(VerifyTest, OnlyTheSignedFieldsAreProtected) {
  const pairing::Material m = MaterialOf(LoadVectors(), "counting");
  const std::vector<Slot> slots{{3, canonical::kBusy}, {0, canonical::kIdle}};
  // seq is 2^60, above 2^53, so it survives the JSON round trip only if numbers are kept as exact
  // integers rather than doubles.
  auto built = Build(uint64_t{1} << 60, 1700000000, 1700000240, slots, "update", false, m, "desk");
  ASSERT_TRUE(built.has_value());

  // Each case edits a copy of the built report and states which signatures must still verify.
  // Unsigned fields and slot order leave both valid, and signed fields break both. A changed l3sig
  // character breaks only content, and swapped signatures break both because each was made under
  // the other context.
  struct Case {
    const char* name;
    void (*change)(Report&);
    bool l2ok, l3ok;
  } cases[] = {
      {"untouched", [](Report&) {}, true, true},
      {"event", [](Report& r) { r.event = "start"; }, true, true},
      {"desktopName", [](Report& r) { r.desktop_name = "other"; }, true, true},
      {"alert", [](Report& r) { r.alert = true; }, true, true},
      {"lanAddr", [](Report& r) { r.lan_addr = "AAAA"; }, true, true},
      {"slots reordered", [](Report& r) { std::swap(r.slots[0], r.slots[1]); }, true, true},
      {"slot state", [](Report& r) { r.slots[0].state = canonical::kDone; }, false, false},
      {"seq", [](Report& r) { r.seq += 1; }, false, false},
      {"ts", [](Report& r) { r.ts -= 1; }, false, false},
      {"validUntil", [](Report& r) { r.valid_until += 600; }, false, false},
      {"first l3sig character", [](Report& r) { r.l3sig[0] = r.l3sig[0] == 'A' ? 'B' : 'A'; }, true,
       false},
      {"signatures swapped", [](Report& r) { std::swap(r.l2sig, r.l3sig); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r = *built;
    c.change(r);
    // Through the JSON text, as the relay receives it.
    auto wire = ParseJSON(EncodeJSON(r));
    ASSERT_TRUE(wire.has_value()) << wire.error().Message();
    // One public key checks both signatures; only the context decides which field is read and
    // which encoding is rebuilt.
    EXPECT_EQ(Verify(*wire, kUploadContext, m.sign_pub).has_value(), c.l2ok);
    EXPECT_EQ(Verify(*wire, kContentContext, m.sign_pub).has_value(), c.l3ok);
  }
}

TEST(ParseJSONTest, ReadsExactSeqAndRejectsWrongTypes) {
  // relayId "x" is accepted because the reader does not check its form; only Verify decodes it.
  // seq is UINT64_MAX, beyond what a double holds exactly, and the unknown key "future" is
  // ignored.
  auto r = ParseJSON(
      R"({"relayId":"x","seq":18446744073709551615,"ts":1,"validUntil":2,"slots":[{"slot":255,"state":9}],"event":"end","future":[1]})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->seq, UINT64_MAX);
  EXPECT_EQ(r->slots, (std::vector<SlotPayload>{{255, 9}}));
  EXPECT_EQ(r->event, "end");
  // Each input breaks one rule: not an object; a negative, fractional or string seq; a slot or
  // state out of range; slots not an array; a non-boolean alert.
  for (const char* bad : {
           R"([])",
           R"({"seq":-1})",
           R"({"seq":1.5})",
           R"({"seq":"1"})",
           R"({"slots":[{"slot":256,"state":0}]})",
           R"({"slots":[{"slot":0,"state":-1}]})",
           R"({"slots":{}})",
           R"({"alert":"yes"})",
       }) {
    EXPECT_FALSE(ParseJSON(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tallo::cloudreport

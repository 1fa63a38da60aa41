/*
 * Tests NewQRPayload and EncodeQR: the shared JSON vector, how the expiry is floored after the TTL
 * is added, key order with duplicate and empty address lists, and strings full of escapes
 * surviving a parse round trip.
 */
#include <cstdint>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pairing/pairing.h"
#include "testutil/testutil.h"

namespace tallo::pairing {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Secret bytes 0, 1, ..., 31, the secret that the vector row names "counting".
Secret Counting() {
  Secret s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

TEST(QRPayloadTest, MatchesSharedVector) {
  const auto row = testutil::Vectors().at("qr").at(0);
  ASSERT_EQ(row.at("secret"), "counting");

  const auto p =
      NewQRPayload({"192.168.1.20:47600", "10.0.0.7:47600"}, "Vask's MBP & <Mini>\u2028",
                   system_clock::time_point(seconds(1700000000)), seconds(180), Counting());
  EXPECT_EQ(p.v, 1);
  EXPECT_EQ(p.exp, 1700000180);
  const auto json = EncodeQR(p);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->View(), row.at("json").get<std::string>());
}

TEST(QRPayloadTest, ExpiryDropsTheFractionAfterAddingTheTtl) {
  struct Case {
    const char* name;
    nanoseconds now;
    nanoseconds ttl;
    int64_t exp;
  };
  // Worked case: 0.6 s plus 0.4 s makes a whole second, so 1700000000 + 180 + 1 = 1700000181; one
  // nanosecond less floors to 1700000180.
  const Case cases[] = {
      {"whole", seconds(1700000000), seconds(180), 1700000180},
      {"fraction just below a second", seconds(1700000000) + nanoseconds(999'999'999), seconds(180),
       1700000180},
      {"fractions add up to a second", seconds(1700000000) + nanoseconds(600'000'000),
       seconds(180) + nanoseconds(400'000'000), 1700000181},
      {"fractions add up to just below", seconds(1700000000) + nanoseconds(600'000'000),
       seconds(180) + nanoseconds(399'999'999), 1700000180},
  };
  for (const auto& c : cases) {
    const system_clock::time_point now(std::chrono::duration_cast<system_clock::duration>(c.now));
    EXPECT_EQ(NewQRPayload({"10.0.0.7:47600"}, "d", now, c.ttl, Secret{}).exp, c.exp) << c.name;
  }
}

TEST(QRPayloadTest, KeysInOrderAndAddressesUnchanged) {
  // The repeated address shows that entries are kept as given, neither deduplicated nor sorted.
  const std::vector<std::string> addrs = {"10.0.0.7:47600", "10.0.0.7:47600", "100.64.1.2:47600"};
  const auto p =
      NewQRPayload(addrs, "", system_clock::time_point(seconds(5)), seconds(180), Counting());
  EXPECT_EQ(p.addr, addrs);
  EXPECT_EQ(EncodeQR(p)->View(),
            "{\"v\":1,\"addr\":[\"10.0.0.7:47600\",\"10.0.0.7:47600\",\"100.64.1.2:47600\"],"
            "\"s\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\",\"did\":\"\",\"exp\":185}");

  // An empty address list is written as null, not as an empty array.
  const auto none =
      NewQRPayload({}, "x", system_clock::time_point(seconds(5)), seconds(180), Counting());
  EXPECT_EQ(EncodeQR(none)->View(),
            "{\"v\":1,\"addr\":null,\"s\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\",\"did\":"
            "\"x\",\"exp\":185}");
}

// Strings that need the longest escapes still come out whole (the text is made in one buffer
// sized for the worst case).
TEST(QRPayloadTest, StringsOfEscapesRoundTrip) {
  const std::string escapes = std::string(300, '\x01') + "<>&\xff\u2028\"\\";
  QRPayload p;
  p.addr = {escapes, "1.2.3.4:5"};
  p.s = crypto::SecretString(std::string(escapes));
  p.did = escapes;
  // INT64_MIN has the longest 64-bit decimal text, 20 characters, so it exercises the fixed
  // allowance for numbers and punctuation.
  p.v = INT64_MIN;
  p.exp = INT64_MIN;
  const auto json = EncodeQR(p);
  ASSERT_TRUE(json);
  const auto parsed = nlohmann::json::parse(json->View());
  // The parsed text has U+FFFD where the invalid UTF-8 byte 0xff was; every other character comes
  // back unchanged.
  const std::string replaced = std::string(300, '\x01') + "<>&\ufffd\u2028\"\\";
  EXPECT_EQ(parsed.at("s"), replaced);
  EXPECT_EQ(parsed.at("did"), replaced);
  EXPECT_EQ(parsed.at("addr"), nlohmann::json::array({replaced, "1.2.3.4:5"}));
  EXPECT_EQ(parsed.at("exp"), INT64_MIN);
}

}  // namespace
}  // namespace tallo::pairing

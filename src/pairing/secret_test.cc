/*
 * Checks that DecodeSecret reads the same 32 bytes from URL-safe base64 and from hex in either
 * letter case, tolerates surrounding white space, and gives one fixed message for every wrong
 * length, wrong character or empty input.
 */
#include <gtest/gtest.h>

#include "pairing/pairing.h"

namespace tallo::pairing {
namespace {

TEST(DecodeSecretTest, ReadsBothTextFormsAndRejectsOthers) {
  Secret counting;
  // Bytes 0, 1, 2, … in order, so the 64 hex digits below spell exactly this value.
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  // The base64 form comes from EncodeSecret, so a passing case also shows the encoder and decoder
  // agree.
  const std::string base64(EncodeSecret(counting).View());
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {base64, true},
      {"  " + base64 + "\n", true},
      {hex, true},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", true},
      {hex.substr(2), false},     // 31 bytes
      {base64 + "A", false},      // 44 characters
      {base64.substr(1), false},  // 42 characters
      {"g" + hex.substr(1), false},
      {"\xff" + base64.substr(1), false},  // a byte outside the alphabet
      {"", false},
  };
  for (const Case& c : cases) {
    auto s = DecodeSecret(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*s, counting) << c.text;
    } else {
      // Every rejected form, whatever its flaw, must give this one message.
      EXPECT_EQ(s.error().Message(),
                "secret must be 43 characters of URL-safe base64 or 64 hex digits");
    }
  }
}

}  // namespace
}  // namespace tallo::pairing

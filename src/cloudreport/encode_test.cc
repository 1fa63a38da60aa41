/*
 * Checks Encode three ways, each with exact error texts where they apply: against precomputed hex
 * vectors in both contexts, against a byte layout worked out by hand, and against each input it
 * must reject.
 */
#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "canonical/canonical.h"
#include "cloudreport/cloudreport.h"
#include "cloudreport/internal/test_support.h"
#include "testutil/testutil.h"

namespace tallo::cloudreport {
namespace {

using canonical::kBusy;
using canonical::kDone;
using canonical::kIdle;
using canonical::Slot;

// Finds the named entry in the vectors' secrets list and turns its hex relay identifier into 16
// bytes.
std::array<uint8_t, 16> RelayIdOf(const std::string& secret_name) {
  return testutil::UnhexArray<16>(
      testutil::StringAt(testutil::Vector("secrets", secret_name), "relay_id_hex"));
}

TEST(EncodeTest, MatchesIndependentVectorsInBothContexts) {
  const auto& vectors = testutil::Vectors();
  ASSERT_FALSE(vectors["canonical"].empty());
  for (const auto& row : vectors["canonical"]) {
    SCOPED_TRACE(testutil::StringAt(row, "name"));
    const auto id = RelayIdOf(testutil::StringAt(row, "secret"));
    const auto slots = testing::SlotsOf(row["slots"]);
    const auto before = slots;
    for (const auto& [context, key] :
         {std::pair{"upload", "upload_hex"}, std::pair{"content", "content_hex"}}) {
      auto enc = Encode(context, id, row["seq"].get<uint64_t>(), row["ts"].get<uint64_t>(),
                        row["validUntil"].get<uint64_t>(), slots);
      ASSERT_TRUE(enc.has_value()) << enc.error().Message();
      EXPECT_EQ(Hex(*enc), row[key].get<std::string>()) << context;
    }
    // Encode sorts its own copy, so the list passed in keeps its order across both calls.
    EXPECT_EQ(slots, before) << "the caller's slot order must be kept";
  }
}

TEST(EncodeTest, LayoutOfContextsAndSlots) {
  const std::array<uint8_t, 16> id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<Slot> none;
  auto upload = Encode("upload", id, 1, 2, 3, none);
  auto content = Encode("content", id, 1, 2, 3, none);
  ASSERT_TRUE(upload && content);
  // 8 magic + 1 length byte + 6 for "upload" + 16 identifier + 24 for seq, ts and validUntil + 2
  // for the count = 57; "content" adds one byte.
  EXPECT_EQ(upload->size(), 57u);
  EXPECT_EQ(content->size(), 58u);
  EXPECT_EQ(upload->back(), 0);
  EXPECT_EQ((*upload)[upload->size() - 2], 0);
  // Same magic, same 42-byte tail after the context.
  EXPECT_TRUE(std::equal(upload->begin(), upload->begin() + 8, content->begin()));
  // The last 42 bytes are the identifier (16), the three integers (24) and the slot count (2),
  // identical because only the context differs.
  EXPECT_TRUE(std::equal(upload->end() - 42, upload->end(), content->end() - 42));

  const std::vector<Slot> two{{3, kBusy}, {0, kIdle}};
  auto sorted = Encode("content", id, 1, 2, 3, two);
  ASSERT_TRUE(sorted);
  ASSERT_EQ(sorted->size(), 58u + 4);
  // The input {3,busy},{0,idle} is written sorted: count 00 02, then slot 0 with idle, then slot 3
  // with busy.
  EXPECT_EQ(std::vector<uint8_t>(sorted->end() - 6, sorted->end()),
            (std::vector<uint8_t>{0, 2, 0, kIdle, 3, kBusy}));
  // An empty context is allowed and encodes a zero length byte.
  auto empty = Encode("", id, 1, 2, 3, none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 51u);
  EXPECT_EQ((*empty)[8], 0);
}

TEST(EncodeTest, RejectsWhatCannotBeEncoded) {
  const std::array<uint8_t, 16> id{};
  const std::vector<Slot> dup{{1, kBusy}, {0, kIdle}, {1, kDone}};
  // Slot numbers wrap at 256 here, so the list also repeats numbers, but the count check runs
  // before sorting and its error is the one reported.
  std::vector<Slot> too_many(65536);
  for (size_t i = 0; i < too_many.size(); ++i) too_many[i].slot = static_cast<uint8_t>(i);
  const std::vector<Slot> none;
  const std::string long_context(256, 'c');
  const std::string max_context(255, 'c');
  struct Case {
    const char* name;
    std::string_view context;
    std::span<const Slot> slots;
    const char* error;  // nullptr: succeeds
  } cases[] = {
      {"duplicate slot", "content", dup, "canonical: duplicate slot number"},
      {"65536 slots", "content", too_many, "canonical: too many slots (max 65535)"},
      {"256-byte context", long_context, none, "canonical: context too long (max 255 bytes)"},
      {"255-byte context", max_context, none, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = Encode(c.context, id, 0, 0, 0, c.slots);
    if (c.error == nullptr) {
      ASSERT_TRUE(enc.has_value());
      // 255 is the largest length one byte can hold, giving 51 + 255 = 306 bytes.
      EXPECT_EQ(enc->size(), 51 + c.context.size());
    } else {
      ASSERT_FALSE(enc.has_value());
      EXPECT_EQ(enc.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tallo::cloudreport

/*
 * Checks encoding against golden JSON from the shared vectors, byte for byte, and that decoding
 * each golden text gives back the same frame. It also checks how state frames use bindings, the
 * omitted empty slot list, and that MaxStateFrameJson is exact. Finally it checks DecodeFrame's
 * errors and its tolerance of extra keys.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lan/internal/test_support.h"
#include "lan/lan.h"

namespace tallo::lan {
namespace {

using canonical::Slot;
using testing::Vector;

// Reads the "json" string of the named row in the "frames" vectors.
std::string Golden(std::string_view name) {
  return Vector("frames", name).at("json").get<std::string>();
}

// MaxStateFrameJson is exact for the longest frame: every name made of bytes that escape to six
// (a control character, "<", a byte that is not UTF-8), the longest state name, three-digit slot
// numbers, the longest seq and ts.
TEST(FrameTest, MaxStateFrameJsonIsTheLongestStateFrame) {
  // Each row gives the slot count, tool name length and source name length. The rows include 78
  // slots, the largest count that fits in kMaxPlaintext, and 155 slots with short names.
  const struct {
    size_t slots, tool_bytes, src_bytes;
  } sizes[] = {{1, 0, 0}, {1, 128, 255}, {18, 128, 255}, {78, 128, 255}, {155, 1, 7}};
  // Each of these bytes takes six characters in the JSON: a control character, '<', and a byte
  // that is not valid UTF-8.
  for (const char worst : {'\x01', '<', '\xff'}) {
    for (const auto& z : sizes) {
      SCOPED_TRACE(fmt::format("{} slots, {}-byte tools, {}-byte source, byte {:#x}", z.slots,
                               z.tool_bytes, z.src_bytes, static_cast<unsigned char>(worst)));
      std::vector<Slot> slots;
      std::vector<SlotBindingView> bindings;
      for (size_t i = 0; i < z.slots; ++i) {
        // Numbering from 100 keeps every slot number at three digits; 155 slots run up to 254.
        const auto number = static_cast<uint8_t>(100 + i);
        slots.push_back({number, canonical::kTransportFail});
        bindings.push_back({number, std::string(z.tool_bytes, worst)});
      }
      // The largest uint64 prints as 20 digits, and the smallest int64 prints as 20 characters
      // including its sign.
      const Frame f =
          NewStateFrame(std::string(z.src_bytes, worst), std::numeric_limits<uint64_t>::max(),
                        std::numeric_limits<int64_t>::min(), slots, bindings);
      EXPECT_EQ(Encode(f)->size(), MaxStateFrameJson(z.slots, z.tool_bytes, z.src_bytes));
    }
  }
  // 78 slots of 128-byte names are the most a sealed frame holds.
  EXPECT_LE(MaxStateFrameJson(78, 128, 255), kMaxPlaintext);
  // 79 such slots no longer fit, which pins the limit at exactly 78.
  EXPECT_GT(MaxStateFrameJson(79, 128, 255), kMaxPlaintext);
}

TEST(FrameTest, EncodesGoldenFramesByteForByte) {
  // Slot 2 carries code 9, beyond the named codes, and slot 1 has no binding.
  const std::vector<Slot> slots = {{0, canonical::kBusy}, {1, canonical::kAdapterFail}, {2, 9}};
  const std::vector<SlotBindingView> bindings = {{0, "claude"}, {2, "codex"}};
  struct Case {
    const char* name;
    Frame frame;
  };
  // "mac<&>" exercises the escaping of '<', '&' and '>' in the golden text.
  const Case cases[] = {
      {"state", NewStateFrame("mac<&>", 7, 1700000000, slots, bindings)},
      {"heartbeat", NewHeartbeatFrame("desk", 8, 1700000010)},
      {"bye", NewByeFrame("desk", 9, 1700000011)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = Encode(c.frame);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, Golden(c.name));
    // What the phone reads back is the frame that was sent.
    auto back = DecodeFrame(*json);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // Uses Frame's defaulted ==, so every field, including the slot order, must survive the round
    // trip.
    EXPECT_EQ(*back, c.frame);
  }
}

TEST(FrameTest, StateFrameNamesSlotsByTheirBindings) {
  const std::vector<Slot> slots = {
      {3, canonical::kWaiting}, {1, canonical::kIdle}, {7, canonical::kDone}};
  // Slot 3 is bound twice (the later binding wins); slot 7 is not bound at all; slot 5's binding
  // has no slot in the snapshot.
  const std::vector<SlotBindingView> bindings = {
      {3, "old"}, {1, "claude"}, {5, "unused"}, {3, "codex"}};
  const Frame f = NewStateFrame("desk", 1, 2, slots, bindings);
  const std::vector<SlotView> want = {
      {3, "codex", "WAITING"}, {1, "claude", "IDLE"}, {7, "", "DONE"}};
  EXPECT_EQ(f.slots, want);  // the snapshot's order, not the bindings'
  EXPECT_EQ(
      *Encode(f),
      R"({"v":1,"type":"state","src":"desk","seq":1,"ts":2,"l1":"OK","slots":[)"
      R"({"slot":3,"tool":"codex","state":"WAITING"},{"slot":1,"tool":"claude","state":"IDLE"},)"
      R"({"slot":7,"tool":"","state":"DONE"}]})");
}

TEST(FrameTest, EmptyStateFrameHasNoSlotsKey) {
  const std::vector<SlotBindingView> bindings = {{0, "claude"}};
  // An empty snapshot gives no "slots" key even when bindings exist, and the largest seq and a
  // negative ts print as plain integers.
  const Frame f = NewStateFrame("desk", 18446744073709551615ull, -1, {}, bindings);
  EXPECT_EQ(*Encode(f),
            R"({"v":1,"type":"state","src":"desk","seq":18446744073709551615,"ts":-1,"l1":"OK"})");
}

TEST(FrameTest, DecodeRejectsWhatIsNotAFrame) {
  // A missing "v" reads as 0 and a missing "type" as "", which is why those cases report version 0
  // and an empty type.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "lan: frame is not a JSON object"},
      {"[1]", "lan: frame is not a JSON object"},
      {R"({"v":2,"type":"state"})", "lan: unsupported frame version 2"},
      {R"({"type":"state"})", "lan: unsupported frame version 0"},
      {R"({"v":1,"type":"hello"})", R"(lan: unknown frame type "hello")"},
      {R"({"v":1})", R"(lan: unknown frame type "")"},
      {R"({"v":"1","type":"state"})", R"(lan: malformed frame: "v")"},
      {R"({"v":1,"type":"state","seq":-1})", R"(lan: malformed frame: "seq")"},
      {R"({"v":1,"type":"state","slots":{}})", R"(lan: malformed frame: "slots")"},
      {R"({"v":1,"type":"state","slots":[{"slot":256}]})", R"(lan: malformed frame: "slot")"},
      {R"({"v":1,"type":"state","slots":[{"slot":0,"tool":1}]})",
       R"(lan: malformed frame: "tool")"},
  };
  for (const auto& [json, want] : cases) {
    auto f = DecodeFrame(json);
    ASSERT_FALSE(f.has_value()) << json;
    EXPECT_EQ(f.error().Message(), want) << json;
  }
}

// Keys the frame format does not define are skipped rather than rejected.
TEST(FrameTest, DecodeIgnoresUnknownKeys) {
  auto f =
      DecodeFrame(R"({"v":1,"type":"heartbeat","src":"d","seq":3,"ts":4,"l1":"OK","extra":[1]})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, NewHeartbeatFrame("d", 3, 4));
}

}  // namespace
}  // namespace tallo::lan

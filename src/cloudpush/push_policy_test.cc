/*
 * Table tests for the two state classes and for ForSnapshot. Each row or case is checked on its
 * own, and a failure prints the code or the case name.
 */
#include <vector>

#include <gtest/gtest.h>

#include "cloudpush/cloudpush.h"

namespace tallo::cloudpush {
namespace {

using namespace std::chrono_literals;
using canonical::kAdapterFail;
using canonical::kBusy;
using canonical::kDone;
using canonical::kError;
using canonical::kIdle;
using canonical::kStale;
using canonical::kTransportFail;
using canonical::kUnknown;
using canonical::kWaiting;
using canonical::Slot;
using canonical::StateCode;

TEST(PolicyTest, StateClasses) {
  struct Row {
    StateCode code;
    bool active, attention;
  } rows[] = {
      {kUnknown, false, false},     {kIdle, false, false},
      {kBusy, true, false},         {kWaiting, true, true},
      {kDone, false, true},         {kError, false, true},
      {kStale, false, false},       {kTransportFail, false, false},
      {kAdapterFail, false, false}, {9, false, false},
      {255, false, false},
  };
  // Codes 9 and 255 have no named constant, and they must fall in neither class.
  for (const Row& r : rows) {
    EXPECT_EQ(isActive(r.code), r.active) << int(r.code);
    EXPECT_EQ(isAttention(r.code), r.attention) << int(r.code);
  }
}

TEST(PolicyTest, ForSnapshot) {
  struct Case {
    const char* name;
    std::vector<Slot> slots;
    std::chrono::seconds keepalive, horizon;
  } cases[] = {
      {"empty", {}, 300s, 900s},
      {"idle and done", {{0, kIdle}, {1, kDone}}, 300s, 900s},
      {"error only", {{0, kError}}, 300s, 900s},
      {"one busy among idle", {{0, kIdle}, {1, kBusy}}, 90s, 240s},
      {"waiting", {{4, kWaiting}}, 90s, 240s},
  };
  // An attention state alone, as in "error only", keeps the slow 300 s/900 s policy. One active
  // slot anywhere, even among idle ones, switches to 90 s/240 s.
  for (const Case& c : cases) {
    const PushPolicy p = ForSnapshot(c.slots);
    EXPECT_EQ(p.keepalive_interval, c.keepalive) << c.name;
    EXPECT_EQ(p.horizon, c.horizon) << c.name;
  }
}

}  // namespace
}  // namespace tallo::cloudpush

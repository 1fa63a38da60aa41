/*
 * Table-driven tests for three canonical state helpers: the priority rank of each state code, the
 * LAN and log names of each code, and the choice of one winning state from a list of slots. Each
 * case lists named constants next to raw codes such as 9, 200 and 255 that have no name. This
 * checks how unnamed codes are ranked and named as well as the named ones.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canonical/canonical.h"

namespace tallo::canonical {
namespace {

// The ladder is error 5, waiting 4, busy 3, done 2, idle 1. Unknown, stale, both failure codes and
// every unnamed code up to 255 rank 0.
TEST(PriorityRankTest, OrdersTheNamedStatesAndRanksEverythingElseZero) {
  struct Case {
    StateCode code;
    int rank;
  };
  const Case cases[] = {
      {kError, 5}, {kWaiting, 4},       {kBusy, 3},        {kDone, 2}, {kIdle, 1}, {kUnknown, 0},
      {kStale, 0}, {kTransportFail, 0}, {kAdapterFail, 0}, {9, 0},     {200, 0},   {255, 0},
  };
  for (const Case& c : cases) {
    // The code is streamed as an int so that a failure message shows a number, whatever
    // StateCode's underlying type is.
    EXPECT_EQ(priorityRank(c.code), c.rank) << "code " << int(c.code);
  }
}

// The two views of the one name table differ from code 8 on.
TEST(StateNameTest, LanAndLogNames) {
  struct Case {
    StateCode code;
    std::string_view lan, log;
  };
  // LAN names fall back to UNKNOWN after ADAPTER_FAIL. Log names print "code" followed by the
  // decimal value, so 255 gives code255.
  const Case cases[] = {
      {0, "UNKNOWN", "UNKNOWN"},    {1, "IDLE", "IDLE"},
      {2, "BUSY", "BUSY"},          {3, "WAITING", "WAITING"},
      {4, "DONE", "DONE"},          {5, "ERROR", "ERROR"},
      {6, "STALE", "STALE"},        {7, "TRANSPORT_FAIL", "TRANSPORT_FAIL"},
      {8, "ADAPTER_FAIL", "code8"}, {9, "UNKNOWN", "code9"},
      {255, "UNKNOWN", "code255"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LanStateName(c.code), c.lan) << "code " << int(c.code);
    EXPECT_EQ(LogStateName(c.code), c.log) << "code " << int(c.code);
  }
}

TEST(PriorityWinnerTest, PicksTheFirstHighestRankedState) {
  struct Case {
    std::string name;
    std::vector<Slot> slots;
    StateCode want;
  };
  // Ties go to the earlier entry in the list, not the lower slot number, so {7 done, 2 busy, 0
  // idle} yields busy (rank 3). An empty list yields kUnknown, and a rank-0 code wins only when
  // nothing ranks higher.
  const std::vector<Case> cases = {
      {"empty list", {}, kUnknown},
      {"waiting beats busy", {{0, kBusy}, {1, kWaiting}}, kWaiting},
      {"done beats idle", {{0, kDone}, {1, kIdle}}, kDone},
      {"error beats waiting", {{0, kError}, {1, kWaiting}}, kError},
      {"all rank zero: first slot wins", {{0, kStale}, {1, kUnknown}}, kStale},
      {"all rank zero, unknown code first", {{0, 9}, {1, kStale}}, 9},
      {"idle beats stale", {{0, kStale}, {1, kIdle}}, kIdle},
      {"idle beats a later unknown code", {{0, kIdle}, {1, 200}}, kIdle},
      {"order of slot numbers is irrelevant", {{7, kDone}, {2, kBusy}, {0, kIdle}}, kBusy},
      {"single unknown slot", {{0, kUnknown}}, kUnknown},
      {"transport fail never outranks idle", {{0, kTransportFail}, {1, kIdle}}, kIdle},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PriorityWinner(c.slots), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tallo::canonical

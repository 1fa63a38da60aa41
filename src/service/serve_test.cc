#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "service/service.h"

namespace tallo::service {
namespace {

TEST(ServeLimitsTest, LanConnectionsLeaveTheReserveForEverythingElse) {
  const struct {
    uint64_t descriptors;
    size_t lan;
  } cases[] = {
      {256, 192},         // macOS's default for a login service
      {576, 512},         // just enough for the full bound
      {4096, 512},        // the bound, whatever the limit
      {UINT64_MAX, 512},  // no limit at all
      {128, 64},          // too low for the reserve: half each
      {20, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(LanConnectionBound(c.descriptors), c.lan) << c.descriptors;
}

// Runs in a child process, which may change its own limits.
int RaiseFromLowSoftLimit() {
  rlimit lim{64, 128};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 10;
  if (RaiseDescriptorLimit() != 128) return 11;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur != 128 || lim.rlim_max != 128)
    return 12;
  // Already at the hard limit: nothing changes.
  if (RaiseDescriptorLimit() != 128) return 13;
  return 0;
}

TEST(ServeLimitsTest, SoftDescriptorLimitIsRaisedToTheHardOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(RaiseFromLowSoftLimit()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tallo::service

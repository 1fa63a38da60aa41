/*
 * Checks ProcessArguments against a live `/bin/sleep 600` child, then against the same pid once
 * the child is killed and reaped, and finally against a negative pid.
 */
#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/platform.h"
#include "testutil/testutil.h"

namespace tallo::platform {
namespace {

TEST(ProcessArgumentsTest, ReadsARunningProcessAndFailsForAGoneOne) {
  auto child = Child::Start({"/bin/sleep", "600"});
  ASSERT_TRUE(child) << child.error().Message();
  const pid_t pid = child->Pid();
  // Right after the start the new program's arguments may not be readable yet.
  ASSERT_TRUE(testutil::WaitUntil([&] { return ProcessArguments(pid).has_value(); }));
  auto args = ProcessArguments(pid);
  ASSERT_TRUE(args) << args.error().Message();
  EXPECT_EQ(*args, (std::vector<std::string>{"/bin/sleep", "600"}));

  // Once KillAndWait has reaped the child, the pid names no process, so the lookup must fail with
  // the "process <pid>: " prefix that ProcessError puts in front.
  child->KillAndWait();
  auto gone = ProcessArguments(pid);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("process " + std::to_string(pid) + ": "))
      << gone.error().Message();
  // Non-positive pids are refused before any lookup is tried.
  EXPECT_FALSE(ProcessArguments(-1));
}

}  // namespace
}  // namespace tallo::platform

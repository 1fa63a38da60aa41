// End to end: idle connections from many loopback source addresses fill the real
// `tallo-agent serve`'s connection table, with a high and a low descriptor limit. A phone never
// sends a byte, yet a new development phone gets the last state at once, and the phone that was
// there before keeps receiving.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "serve_harness.h"
#include "testutil/testutil.h"

namespace tallo::lan_lockout_e2e {
namespace {

using namespace std::chrono_literals;
using bench::Clock;

constexpr auto kFrameLimit = 15s;   // a frame that should come at once, on a loaded machine
constexpr size_t kPerAddress = 16;  // the service's bound per source address

struct LockoutCase {
  const char* name;
  std::optional<bench::DescriptorLimit> limit;  // none: the test's own, raised
  size_t addresses;  // sources of 16 idle connections each: 127.0.0.2, 127.0.0.3, ...
  size_t table;      // connections the service serves at once with that limit
};
void PrintTo(const LockoutCase& c, std::ostream* os) { *os << c.name; }

std::string CaseName(size_t index) {
  static const char* const kNames[] = {"Table512From33Addresses", "Ulimit64From2Addresses"};
  return kNames[index];
}

class LanLockoutE2ETest : public ::testing::TestWithParam<LockoutCase> {
 protected:
  void SetUp() override {
    // The service raises its soft limit to the hard one; without a case limit it inherits this
    // process's, which needs room for the flood's own ends as well.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t want = 4096;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
      GTEST_SKIP() << "needs a hard descriptor limit of " << want << ", have " << lim.rlim_max;
    }
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, want);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

    auto serve = bench::ServeProcess::Start(bench::AgentPath(""), {}, GetParam().limit);
    ASSERT_TRUE(serve) << serve.error().Message();
    serve_ = std::move(*serve);
  }

  void Hook(const std::string& event, const std::string& fixture) {
    auto run = bench::RunHook(*serve_, {"--tool", "claude", "--event", event},
                              testutil::ReadFile(testutil::HookFixture(fixture)));
    ASSERT_TRUE(run) << run.error().Message();
  }

  // Claude Code's state in the phone's next state frame; "" (and a failure) when none came in
  // time.
  static std::string NextClaudeState(bench::DevPhone& phone) {
    auto f = phone.NextState(Clock::now() + kFrameLimit);
    if (!f || !*f) {
      ADD_FAILURE() << (f ? "no state frame in time" : f.error().Message());
      return "";
    }
    return bench::SlotState(**f, "claude");
  }

  std::unique_ptr<bench::ServeProcess> serve_;
};

TEST_P(LanLockoutE2ETest, ANewPhoneGetsInWhileIdleConnectionsFillTheTable) {
  const LockoutCase& c = GetParam();
  auto early = bench::DevPhone::Start(*serve_);
  ASSERT_TRUE(early) << early.error().Message();
  Hook("UserPromptSubmit", "claude-UserPromptSubmit.json");
  ASSERT_EQ(NextClaudeState(*early), "BUSY");

  // The flood: 16 idle connections from each address, more than the table holds.
  std::vector<UniqueFd> flood;
  for (size_t a = 0; a < c.addresses; ++a) {
    for (size_t i = 0; i < kPerAddress; ++i) {
      flood.push_back(bench::ConnectFrom("127.0.0." + std::to_string(2 + a), serve_->Port()));
    }
  }
  const auto deadline = Clock::now() + 10s;
  size_t established = 0;
  for (const auto& fd : flood) established += fd && bench::Established(fd.Get(), deadline);
  ASSERT_EQ(established, flood.size());
  ASSERT_GT(flood.size() + 1, c.table) << "the flood does not fill the table";
  // The service serves a full table: the early phone and the flood's newest, closing the rest.
  size_t held = 0;
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        held = static_cast<size_t>(std::count_if(flood.begin(), flood.end(), [](const auto& fd) {
          return !bench::ClosedByPeer(fd.Get());
        }));
        return held + 1 == c.table;
      },
      kFrameLimit))
      << held << " flood connections held";

  // A new phone: the last state at once, and later changes with the early phone.
  auto late = bench::DevPhone::Start(*serve_);
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(NextClaudeState(*late), "BUSY") << serve_->Log();
  Hook("StopFailure", "claude-StopFailure-server_error.json");
  EXPECT_EQ(NextClaudeState(*late), "ERROR");
  EXPECT_EQ(NextClaudeState(*early), "ERROR");

  auto stopped = serve_->Stop();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, LanLockoutE2ETest,
    ::testing::Values(LockoutCase{"512 places, 33 addresses", std::nullopt, 33, 512},
                      // 64 descriptors leave 32 for phones: two addresses fill them.
                      LockoutCase{"ulimit -n 64, 2 addresses", bench::DescriptorLimit{64, 64}, 2,
                                  32}),
    [](const auto& param_info) { return CaseName(param_info.index); });

}  // namespace
}  // namespace tallo::lan_lockout_e2e

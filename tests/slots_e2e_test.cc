// End to end: the real `tallo-agent serve` fed hook calls of many other tools than Claude Code
// and Codex, watched by the development phone. However the tool names are made, every state
// frame fits a sealed frame, other tools share 16 slots, and Claude Code's and Codex's states
// reach the phone.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "serve_harness.h"
#include "testutil/testutil.h"

namespace tallo::slots_e2e {
namespace {

using namespace std::chrono_literals;
using bench::Clock;

// Generous for a loaded machine: a state frame should follow its hook call at once.
constexpr auto kFrameLimit = 15s;
constexpr size_t kSharedSlots = 16;

struct ToolFlood {
  const char* name;
  size_t tools;
  std::string (*tool)(size_t i);
  std::string (*session)(size_t i);
};
void PrintTo(const ToolFlood& c, std::ostream* os) { *os << c.name; }

// As in the report: `tallo-agent hook --tool "$i$(printf '\001%.0s' $(seq 125))" --event
// SessionStart` for i from 100 to 184, each name 128 bytes that take 753 escaped.
std::string ControlName(size_t i) { return fmt::format("{}", 100 + i) + std::string(125, '\x01'); }
std::string ControlSession(size_t i) { return fmt::format(R"({{"session_id":"e{}"}})", 100 + i); }
// `tallo-agent hook --tool junk$i --event SessionStart`.
std::string JunkName(size_t i) { return fmt::format("junk{}", i); }
std::string JunkSession(size_t i) { return fmt::format(R"({{"session_id":"j{}"}})", i); }

class SlotsE2ETest : public ::testing::TestWithParam<ToolFlood> {
 protected:
  void SetUp() override {
    auto serve = bench::ServeProcess::Start(bench::AgentPath(""));
    ASSERT_TRUE(serve) << serve.error().Message();
    serve_ = std::move(*serve);
    auto phone = bench::DevPhone::Start(*serve_);
    ASSERT_TRUE(phone) << phone.error().Message();
    phone_.emplace(std::move(*phone));
  }

  void Hook(const std::vector<std::string>& args, const std::string& input) {
    auto run = bench::RunHook(*serve_, args, input);
    ASSERT_TRUE(run) << run.error().Message();
  }
  void HookFixture(const std::string& tool, const std::string& fixture) {
    Hook({"--tool", tool}, testutil::ReadFile(testutil::HookFixture(fixture)));
  }

  std::unique_ptr<bench::ServeProcess> serve_;
  std::optional<bench::DevPhone> phone_;
};

TEST_P(SlotsE2ETest, EveryStateFrameReachesThePhoneAndClaudeAndCodexKeepTheirSlots) {
  const ToolFlood& c = GetParam();
  for (size_t i = 0; i < c.tools; ++i) {
    Hook({"--tool", c.tool(i), "--event", "SessionStart"}, c.session(i));
  }
  HookFixture("claude", "claude-UserPromptSubmit.json");
  HookFixture("codex", "codex-UserPromptSubmit.json");

  // The phone sees one state frame per tool that got a slot, then Claude Code and Codex BUSY.
  std::optional<lan::Frame> last;
  for (;;) {
    auto f = phone_->NextState(Clock::now() + kFrameLimit);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(*f) << "no state frame in time; the last had " << (last ? last->slots.size() : 0)
                    << " slots; the log:\n"
                    << serve_->Log();
    last = std::move(*f);
    if (bench::SlotState(*last, "codex") == "BUSY") break;
  }
  ASSERT_EQ(last->slots.size(), kSharedSlots + 2);
  for (size_t i = 0; i < kSharedSlots; ++i) {
    EXPECT_EQ(last->slots[i], (lan::SlotView{uint8_t(i), c.tool(i), "IDLE"})) << i;
  }
  EXPECT_EQ(last->slots[kSharedSlots], (lan::SlotView{kSharedSlots, "claude", "BUSY"}));
  EXPECT_EQ(last->slots[kSharedSlots + 1], (lan::SlotView{kSharedSlots + 1, "codex", "BUSY"}));
  EXPECT_LE(lan::Encode(*last)->size(), lan::kMaxPlaintext);

  // A later change of Claude Code reaches the phone too.
  Hook({"--tool", "claude", "--event", "StopFailure"},
       testutil::ReadFile(testutil::HookFixture("claude-StopFailure-server_error.json")));
  auto after = phone_->NextState(Clock::now() + kFrameLimit);
  ASSERT_TRUE(after && *after) << (after ? "no state frame in time" : after.error().Message());
  EXPECT_EQ(bench::SlotState(**after, "claude"), "ERROR");

  const std::string log = serve_->Log();
  EXPECT_FALSE(log.contains("not sent")) << log;
  EXPECT_TRUE(log.contains("hook event dropped: no slot for tool ")) << log;
  auto stopped = serve_->Stop();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, 0);
}

INSTANTIATE_TEST_SUITE_P(Floods, SlotsE2ETest,
                         ::testing::Values(ToolFlood{"85 short names of control characters", 85,
                                                     ControlName, ControlSession},
                                           ToolFlood{"256 throw-away names", 256, JunkName,
                                                     JunkSession}),
                         [](const auto& param_info) {
                           return param_info.index == 0 ? std::string("ControlCharacters")
                                                        : "ThrowAway";
                         });

}  // namespace
}  // namespace tallo::slots_e2e

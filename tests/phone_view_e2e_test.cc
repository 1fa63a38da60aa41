// End to end: what the development phone is shown by the real `tallo-agent serve` fed by the real
// `tallo-agent hook`. However many tools call with whatever names, every state frame fits a
// sealed frame, other tools share 16 slots and Claude Code's and Codex's states reach the phone.
// A Codex approval prompt, replayed with Codex's recorded hook inputs and the service's real
// quiet times, shows BUSY, then WAITING once the prompt has been open for the quiet time, then
// BUSY again when the PostToolUse that follows the approval arrives.
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve_harness.h"
#include "testutil/testutil.h"

namespace tallo::phone_view_e2e {
namespace {

using namespace std::chrono_literals;
using bench::Clock;

// What a loaded machine may take for a frame that should come at once, or add to a quiet time.
constexpr auto kSlack = 15s;
// The service's debounce before a permission request shows as WAITING.
constexpr auto kQuietTime = 1500ms;
constexpr size_t kSharedSlots = 16;

class PhoneViewE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto serve = bench::ServeProcess::Start(bench::AgentPath(""));
    ASSERT_TRUE(serve) << serve.error().Message();
    serve_ = std::move(*serve);
    auto phone = bench::DevPhone::Start(*serve_);
    ASSERT_TRUE(phone) << phone.error().Message();
    phone_.emplace(std::move(*phone));
  }

  // Runs `tallo-agent hook ARGS` with `input` on standard input.
  void Hook(const std::vector<std::string>& args, const std::string& input) {
    auto run = bench::RunHook(*serve_, args, input);
    ASSERT_TRUE(run) << run.error().Message();
  }

  // The phone's next state frame; nullopt (and a failure) when none came in time.
  std::optional<lan::Frame> NextState() {
    auto f = phone_->NextState(Clock::now() + kSlack);
    if (!f || !*f) {
      ADD_FAILURE() << (f ? "no state frame in time" : f.error().Message()) << "; the log:\n"
                    << serve_->Log();
      return std::nullopt;
    }
    return std::move(**f);
  }

  void ExpectCleanStop() {
    auto stopped = serve_->Stop();
    ASSERT_TRUE(stopped) << stopped.error().Message();
    EXPECT_EQ(*stopped, 0);
  }

  std::unique_ptr<bench::ServeProcess> serve_;
  std::optional<bench::DevPhone> phone_;
};

std::string Fixture(const std::string& name) {
  return testutil::ReadFile(testutil::HookFixture(name));
}

struct ToolFlood {
  const char* name;
  size_t tools;
  std::string (*tool)(size_t i);
  std::string (*input)(size_t i);
};
void PrintTo(const ToolFlood& c, std::ostream* os) { *os << c.name; }

// As in the report: `tallo-agent hook --tool "$i$(printf '\001%.0s' $(seq 125))" --event
// SessionStart` for i from 100 to 184, each name 128 bytes that take 753 escaped.
std::string ControlName(size_t i) { return fmt::format("{}", 100 + i) + std::string(125, '\x01'); }
std::string ControlInput(size_t i) { return fmt::format(R"({{"session_id":"e{}"}})", 100 + i); }
// `tallo-agent hook --tool junk$i --event SessionStart`.
std::string JunkName(size_t i) { return fmt::format("junk{}", i); }
std::string JunkInput(size_t i) { return fmt::format(R"({{"session_id":"j{}"}})", i); }

class ToolFloodE2ETest : public PhoneViewE2ETest,
                         public ::testing::WithParamInterface<ToolFlood> {};

TEST_P(ToolFloodE2ETest, EveryStateFrameReachesThePhoneAndClaudeAndCodexKeepTheirSlots) {
  const ToolFlood& c = GetParam();
  for (size_t i = 0; i < c.tools; ++i) {
    Hook({"--tool", c.tool(i), "--event", "SessionStart"}, c.input(i));
  }
  Hook({"--tool", "claude"}, Fixture("claude-UserPromptSubmit.json"));
  Hook({"--tool", "codex"}, Fixture("codex-UserPromptSubmit.json"));

  // One state frame per tool that got a slot, then Claude Code and Codex BUSY.
  std::optional<lan::Frame> last;
  do {
    last = NextState();
    ASSERT_TRUE(last);
  } while (bench::SlotState(*last, "codex") != "BUSY");
  ASSERT_EQ(last->slots.size(), kSharedSlots + 2);
  for (size_t i = 0; i < kSharedSlots; ++i) {
    EXPECT_EQ(last->slots[i], (lan::SlotView{uint8_t(i), c.tool(i), "IDLE"})) << i;
  }
  EXPECT_EQ(last->slots[kSharedSlots], (lan::SlotView{kSharedSlots, "claude", "BUSY"}));
  EXPECT_EQ(last->slots[kSharedSlots + 1], (lan::SlotView{kSharedSlots + 1, "codex", "BUSY"}));

  // A later change of Claude Code reaches the phone too.
  Hook({"--tool", "claude", "--event", "StopFailure"},
       Fixture("claude-StopFailure-server_error.json"));
  auto after = NextState();
  ASSERT_TRUE(after);
  EXPECT_EQ(bench::SlotState(*after, "claude"), "ERROR");

  const std::string log = serve_->Log();
  EXPECT_FALSE(log.contains("not sent")) << log;
  EXPECT_TRUE(log.contains("hook event dropped: no slot for tool ")) << log;
  ExpectCleanStop();
}

INSTANTIATE_TEST_SUITE_P(Floods, ToolFloodE2ETest,
                         ::testing::Values(ToolFlood{"85 short names of control characters", 85,
                                                     ControlName, ControlInput},
                                           ToolFlood{"256 throw-away names", 256, JunkName,
                                                     JunkInput}),
                         [](const auto& param_info) {
                           return param_info.index == 0 ? std::string("ControlCharacters")
                                                        : "ThrowAway";
                         });

// A recorded Codex input, moved into `session`.
std::string InSession(const std::string& fixture, const std::string& session) {
  auto record = nlohmann::json::parse(Fixture(fixture));
  record["session_id"] = session;
  return record.dump();
}

TEST_F(PhoneViewE2ETest, AnOpenCodexApprovalPromptShowsWaitingUntilThePostToolUse) {
  const std::string prompt = Fixture("codex-PermissionRequest-tui.json");
  const std::string session = nlohmann::json::parse(prompt).at("session_id").get<std::string>();
  const auto codex = [&](const std::string& event, const std::string& input) {
    Hook({"--tool", "codex", "--event", event}, input);
  };
  const auto codex_state = [&] {
    auto f = NextState();
    return f ? bench::SlotState(*f, "codex") : "";
  };

  codex("UserPromptSubmit", InSession("codex-UserPromptSubmit.json", session));
  EXPECT_EQ(codex_state(), "BUSY");
  codex("PreToolUse", InSession("codex-PreToolUse.json", session));

  // Codex asks and opens its prompt; no hook fires while the prompt waits.
  const auto asked = Clock::now();
  codex("PermissionRequest", prompt);
  EXPECT_EQ(codex_state(), "WAITING");
  EXPECT_GE(Clock::now() - asked, kQuietTime) << "WAITING came before the quiet time was over";

  // The user approves; PostToolUse follows.
  codex("PostToolUse", InSession("codex-PostToolUse.json", session));
  EXPECT_EQ(codex_state(), "BUSY");
  ExpectCleanStop();
}

}  // namespace
}  // namespace tallo::phone_view_e2e

// End to end: a Codex approval prompt, replayed with Codex's recorded hook inputs through the real
// `tallo-agent hook --tool codex` into the real `tallo-agent serve`, with the service's real quiet
// times. The development phone sees BUSY, then WAITING once the prompt has been open for the
// quiet time, then BUSY again when the PostToolUse that follows the approval arrives.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve_harness.h"
#include "testutil/testutil.h"

namespace tallo::codex_approval_e2e {
namespace {

using namespace std::chrono_literals;
using bench::Clock;

// The service's debounce before a permission request shows as WAITING, and what a loaded
// machine may add to it or to a frame that should come at once.
constexpr auto kQuietTime = 1500ms;
constexpr auto kSlack = 10s;

// A recorded Codex input, moved into `session`.
std::string InSession(const std::string& fixture, const std::string& session) {
  auto record = nlohmann::json::parse(testutil::ReadFile(testutil::HookFixture(fixture)));
  record["session_id"] = session;
  return record.dump();
}

class CodexApprovalE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto serve = bench::ServeProcess::Start(bench::AgentPath(""));
    ASSERT_TRUE(serve) << serve.error().Message();
    serve_ = std::move(*serve);
    auto phone = bench::DevPhone::Start(*serve_);
    ASSERT_TRUE(phone) << phone.error().Message();
    phone_.emplace(std::move(*phone));
  }

  // Runs the installed Codex hook for `event` with `input` on standard input.
  void Hook(const std::string& event, const std::string& input) {
    auto run = bench::RunHook(*serve_, {"--tool", "codex", "--event", event}, input);
    ASSERT_TRUE(run) << run.error().Message();
  }

  // Codex's state in the phone's next state frame, "" when none came by `deadline`.
  std::string NextCodexState(Clock::time_point deadline) {
    auto f = phone_->NextState(deadline);
    if (!f) {
      ADD_FAILURE() << f.error().Message();
      return "";
    }
    return *f ? bench::SlotState(**f, "codex") : "";
  }

  std::unique_ptr<bench::ServeProcess> serve_;
  std::optional<bench::DevPhone> phone_;
};

TEST_F(CodexApprovalE2ETest, AnOpenApprovalPromptShowsWaitingUntilThePostToolUse) {
  const std::string prompt =
      testutil::ReadFile(testutil::HookFixture("codex-PermissionRequest-tui.json"));
  const std::string session = nlohmann::json::parse(prompt).at("session_id").get<std::string>();

  Hook("UserPromptSubmit", InSession("codex-UserPromptSubmit.json", session));
  EXPECT_EQ(NextCodexState(Clock::now() + kSlack), "BUSY");
  Hook("PreToolUse", InSession("codex-PreToolUse.json", session));

  // Codex asks and opens its prompt; no hook fires while the prompt waits.
  const auto asked = Clock::now();
  Hook("PermissionRequest", prompt);
  EXPECT_EQ(NextCodexState(asked + kQuietTime + kSlack), "WAITING") << serve_->Log();
  EXPECT_GE(Clock::now() - asked, kQuietTime) << "WAITING came before the quiet time was over";

  // The user approves; PostToolUse follows.
  Hook("PostToolUse", InSession("codex-PostToolUse.json", session));
  EXPECT_EQ(NextCodexState(Clock::now() + kSlack), "BUSY") << serve_->Log();

  auto stopped = serve_->Stop();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, 0);
}

}  // namespace
}  // namespace tallo::codex_approval_e2e

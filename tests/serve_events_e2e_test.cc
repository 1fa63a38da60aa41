// End to end: what the phone sees of hook events while `tallo-agent serve` runs: every change as
// a numbered state frame, the timed DONE and IDLE, Codex's interrupted and ended turns, damaged
// hook records, tool names and state frames too large to send, and a phone that connects late.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "serve_e2e_support.h"

namespace tallo::serve_events_e2e {
namespace {

using namespace serve_e2e;  // the shared fixture, service, phone and relay

// A recorded hook input with its first `from` replaced by `to`.
std::string Spliced(const std::string& fixture, const std::string& from, const std::string& to) {
  std::string record = e2e::ReadFile(e2e::HookFixture(fixture));
  const size_t at = record.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << fixture << " holds no " << from;
    return record;
  }
  return record.replace(at, from.size(), to);
}

// The phone learns every change as a state frame numbered one after the previous frame; an
// event that changes nothing sends nothing. The pairing is made by the pair command itself.
TEST_F(ServeE2ETest, HookEventsReachThePhoneInSequence) {
  const auto pair = RunAgent({"pair", "--emit"});
  std::vector<std::string> key = PhoneKey();
  if (pair.exit_code == 0) {
    e2e::WriteFile(home_ / "payload.json", pair.out);
    key = {"--payload-file", (home_ / "payload.json").string()};
  } else {
    // A machine without a LAN address cannot draw a pairing code; the secret is stored anyway.
    ASSERT_EQ(pair.err, "tallo-agent: lan: no non-loopback IPv4 address found\n");
  }
  auto serve = StartServe();
  ASSERT_TRUE(serve);

  const int64_t before = UnixNow();
  Hook({"--tool", "claude"}, kPrompt);
  const int64_t after = UnixNow();
  // Whether the phone connects before or after the event, the first frame it gets is that state.
  Phone phone(key, serve->Port(), Env());
  auto first = phone.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value("type", ""), "state");
  EXPECT_EQ(first->value("seq", uint64_t{0}), 1u);
  EXPECT_GE(first->value("ts", int64_t{0}), before);
  EXPECT_LE(first->value("ts", int64_t{0}), after);
  EXPECT_EQ(Slots(first), SlotsJSON(R"([{"slot":0,"tool":"claude","state":"BUSY"}])"));
  EXPECT_TRUE(
      serve->WaitLog("hook event: UserPromptSubmit session=" + SessionOf(kPrompt), kFrameLimit))
      << serve->Log();

  Hook({"--tool", "codex"}, kCodexPrompt);
  EXPECT_EQ(
      Slots(phone.NextSkippingHeartbeats()),
      SlotsJSON(
          R"([{"slot":0,"tool":"claude","state":"BUSY"},{"slot":1,"tool":"codex","state":"BUSY"}])"));

  // Same session: a tool use while busy changes nothing, so the failure's frame comes next.
  Hook({"--tool", "claude", "--event", "PreToolUse"}, kPrompt);
  Hook({"--tool", "claude", "--event", "StopFailure"}, kPrompt);
  EXPECT_EQ(
      Slots(phone.NextSkippingHeartbeats()),
      SlotsJSON(
          R"([{"slot":0,"tool":"claude","state":"ERROR"},{"slot":1,"tool":"codex","state":"BUSY"}])"));
  EXPECT_TRUE(serve->WaitLog("hook event: PreToolUse session=" + SessionOf(kPrompt), kFrameLimit))
      << serve->Log();
}

// DONE shows once the session has been quiet for 2 s after a stop, IDLE 3 s after DONE.
TEST_F(ServeE2ETest, DoneThenIdleFollowAStop) {
  WriteCountingSecret();
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  Phone phone(PhoneKey(), serve->Port(), Env());
  const auto activity_sent = Clock::now();
  Hook({"--tool", "claude"}, kPrompt);
  Hook({"--tool", "claude", "--event", "Stop"}, kPrompt);
  const auto stop_sent = Clock::now();

  auto busy = phone.NextSkippingHeartbeats();
  EXPECT_EQ(Slots(busy), SlotsJSON(R"([{"slot":0,"tool":"claude","state":"BUSY"}])"));
  auto done = phone.NextSkippingHeartbeats(2s + kSlack + kFrameLimit);
  const auto done_seen = Clock::now();
  EXPECT_EQ(Slots(done), SlotsJSON(R"([{"slot":0,"tool":"claude","state":"DONE"}])"));
  auto idle = phone.NextSkippingHeartbeats(3s + kSlack + kFrameLimit);
  const auto idle_seen = Clock::now();
  EXPECT_EQ(Slots(idle), SlotsJSON(R"([{"slot":0,"tool":"claude","state":"IDLE"}])"));
  ASSERT_TRUE(busy && done && idle);

  // The service saw the activity after it was sent, so these lower bounds are exact.
  EXPECT_GE(done_seen - activity_sent, 2s);
  EXPECT_GE(idle_seen - activity_sent, 5s);
  // Frame times are whole seconds of the service's clock, taken when each state was entered.
  EXPECT_GE(done->value("ts", int64_t{0}) - busy->value("ts", int64_t{0}), 2);
  EXPECT_GE(idle->value("ts", int64_t{0}) - done->value("ts", int64_t{0}), 3);
  EXPECT_LT(done_seen - stop_sent, 2s + kSlack);
  EXPECT_LT(idle_seen - done_seen, 3s + kSlack);
}

// Codex ends a turn the user interrupts with Interrupt and no Stop, and a session with
// SessionEnd: the phone shows DONE and then IDLE after an interrupt, and IDLE at once when the
// session ends, instead of BUSY until the 30-minute eviction.
TEST_F(ServeE2ETest, AnInterruptedOrEndedCodexTurnDoesNotStayBusy) {
  WriteCountingSecret();
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  Phone phone(PhoneKey(), serve->Port(), Env());

  // The recordings come from different sessions: the prompt is put into the interrupted one.
  const std::string interrupted = SessionOf("codex-Interrupt.json");
  const auto activity_sent = Clock::now();
  HookInput({"--tool", "codex", "--event", "UserPromptSubmit"},
            Spliced(kCodexPrompt, SessionOf(kCodexPrompt), interrupted));
  Hook({"--tool", "codex", "--event", "Interrupt"}, "codex-Interrupt.json");
  EXPECT_EQ(Slots(phone.NextSkippingHeartbeats()),
            SlotsJSON(R"([{"slot":0,"tool":"codex","state":"BUSY"}])"));
  auto done = phone.NextSkippingHeartbeats(2s + kSlack + kFrameLimit);
  const auto done_seen = Clock::now();
  EXPECT_EQ(Slots(done), SlotsJSON(R"([{"slot":0,"tool":"codex","state":"DONE"}])"));
  EXPECT_GE(done_seen - activity_sent, 2s);
  EXPECT_LT(done_seen - activity_sent, 2s + kSlack);
  EXPECT_EQ(Slots(phone.NextSkippingHeartbeats(3s + kSlack + kFrameLimit)),
            SlotsJSON(R"([{"slot":0,"tool":"codex","state":"IDLE"}])"));
  EXPECT_TRUE(serve->WaitLog("hook event: Interrupt session=" + interrupted, kFrameLimit))
      << serve->Log();

  // A session that ends in the middle of a turn (an error ends it without a Stop).
  Hook({"--tool", "codex", "--event", "UserPromptSubmit"}, kCodexPrompt);
  Hook({"--tool", "codex", "--event", "PreToolUse"}, "codex-PreToolUse.json");
  EXPECT_EQ(Slots(phone.NextSkippingHeartbeats()),
            SlotsJSON(R"([{"slot":0,"tool":"codex","state":"BUSY"}])"));
  const auto end_sent = Clock::now();
  Hook({"--tool", "codex", "--event", "SessionEnd"}, "codex-SessionEnd.json");
  EXPECT_EQ(Slots(phone.NextSkippingHeartbeats()),
            SlotsJSON(R"([{"slot":0,"tool":"codex","state":"IDLE"}])"));
  EXPECT_LT(Clock::now() - end_sent, 2s) << "at once, not after the quiet time of a stop";
}

// A host that cuts a character in half (a lone UTF-16 surrogate escape) or writes a number no
// double holds damages one value of its record; the session and the message still count.
TEST_F(ServeE2ETest, DamagedHookRecordsKeepTheirSession) {
  WriteCountingSecret();
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  Phone phone(PhoneKey(), serve->Port(), Env());

  // Codex sets no session variable: the session id comes from the record alone.
  std::string codex = Spliced("codex-PostToolUse.json", R"("tool_response":"hi\n")",
                              R"("tool_response":"hi\n\ud83d")");
  const size_t input = codex.find(R"("tool_input":{)");
  ASSERT_NE(input, std::string::npos);
  codex.insert(input + 14, R"("timeout_ms":1e400,)");
  HookInput({"--tool", "codex", "--event", "PostToolUse"}, codex);
  EXPECT_EQ(Slots(phone.NextSkippingHeartbeats()),
            SlotsJSON(R"([{"slot":0,"tool":"codex","state":"BUSY"}])"));
  EXPECT_TRUE(serve->WaitLog(
      "hook event: PostToolUse session=" + SessionOf("codex-PostToolUse.json"), kFrameLimit))
      << serve->Log();

  // Claude Code sets the session variable as well; the message decides the permission wait.
  const std::string fixture = "claude-Notification-permission_prompt.json";
  HookInput(
      {"--tool", "claude", "--event", "Notification"},
      Spliced(fixture, R"(your permission")", R"(your permission \ud83d","duration_ms":-1e999)"),
      {"CLAUDE_CODE_SESSION_ID=" + SessionOf(fixture)});
  EXPECT_EQ(
      Slots(phone.NextSkippingHeartbeats()),
      SlotsJSON(
          R"([{"slot":0,"tool":"codex","state":"BUSY"},{"slot":1,"tool":"claude","state":"WAITING"}])"));
}

// A tool name is any text and its slot binding lasts the whole run: a name over 128 bytes is
// refused when the service receives it, so one such hook call cannot make every later state frame
// too large to send. The first refusal is logged.
TEST_F(ServeE2ETest, OneLongToolNameCannotFreezeThePhone) {
  WriteCountingSecret();
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  Phone phone(PhoneKey(), serve->Port(), Env());

  const std::string huge = "\x1b[31m" + std::string(65000, 'x');  // still fits one socket line
  Hook({"--tool", huge, "--event", "UserPromptSubmit"}, kPrompt);
  EXPECT_TRUE(serve->WaitLog(
      "hook event dropped: tool name of 65005 bytes is longer than 128: \"\\x1b[31m" +
          std::string(55, 'x') + "\" (later ones are dropped without a log line)",
      kFrameLimit))
      << serve->Log();
  Hook({"--tool", std::string(129, 'y'), "--event", "UserPromptSubmit"}, kPrompt);
  const std::string longest(128, 'k');
  Hook({"--tool", longest, "--event", "UserPromptSubmit"}, kCodexPrompt);
  EXPECT_EQ(Slots(phone.NextSkippingHeartbeats()),
            SlotsJSON(("[{\"slot\":0,\"tool\":\"" + longest + "\",\"state\":\"BUSY\"}]").c_str()));
  Hook({"--tool", "claude", "--event", "StopFailure"}, kPrompt);
  EXPECT_EQ(
      Slots(phone.NextSkippingHeartbeats()),
      SlotsJSON(("[{\"slot\":0,\"tool\":\"" + longest +
                 "\",\"state\":\"BUSY\"},{\"slot\":1,\"tool\":\"claude\",\"state\":\"ERROR\"}]")
                    .c_str()));
  ASSERT_TRUE(serve->WaitLog("hook event: StopFailure session=" + SessionOf(kPrompt), kFrameLimit))
      << serve->Log();
  const auto& log = serve->Messages();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& m) { return m.starts_with("hook event dropped"); }),
            1)
      << serve->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "hook event: UserPromptSubmit session=" + SessionOf(kPrompt)),
            0)
      << "a refused event goes no further: " << serve->Log();
}


TEST_F(ServeE2ETest, ALatePhoneGetsTheLastStateFirst) {
  WriteCountingSecret();
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  Phone early(PhoneKey(), serve->Port(), Env());
  Hook({"--tool", "claude"}, kPrompt);
  ASSERT_TRUE(early.NextSkippingHeartbeats());
  Hook({"--tool", "codex"}, kCodexPrompt);
  auto last_state = early.NextSkippingHeartbeats();
  ASSERT_TRUE(last_state);

  Phone late(PhoneKey(), serve->Port(), Env(), /*late=*/true);
  EXPECT_EQ(late.Next(), last_state) << "the replay is the last state frame, unchanged";

  Hook({"--tool", "claude", "--event", "StopFailure"}, kPrompt);
  const Frame want = SlotsJSON(
      R"([{"slot":0,"tool":"claude","state":"ERROR"},{"slot":1,"tool":"codex","state":"BUSY"}])");
  auto seen_early = early.NextSkippingHeartbeats();
  auto seen_late = late.NextSkippingHeartbeats();
  EXPECT_EQ(Slots(seen_early), want);
  EXPECT_EQ(seen_late, seen_early);
}

}  // namespace
}  // namespace tallo::serve_events_e2e

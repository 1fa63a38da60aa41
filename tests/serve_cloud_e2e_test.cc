// End to end: `tallo-agent serve` with a cloud relay: signed reports the relay verifies and a
// start after a 410, a relay that never answers, no pushing (and no libcurl) without a relay, and
// relay credentials kept out of the log.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve_e2e_support.h"

namespace tallo::serve_cloud_e2e {
namespace {

using namespace serve_e2e;  // the shared fixture, service, phone and relay

// Whether the service process `pid` has libcurl mapped into its memory.
bool MapsLibcurl(pid_t pid) {
  const std::string maps = e2e::ReadFile("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_NE(maps.find("tallo-agent"), std::string::npos) << "no memory map of the service " << pid;
  return maps.find("libcurl") != std::string::npos;
}

// Reports reach the relay signed with both contexts and carrying the phone's slots; a 410
// answer brings a "start" report. libcurl is loaded for the first report, not before.
TEST_F(ServeE2ETest, CloudPushIsVerifiedAndA410BringsAStart) {
  extra_env_ = {"TALLO_PLATFORM=mac"};  // the computer name comes from the fake scutil
  WriteCountingSecret();
  Relay relay(SecretFile(), {"--statuses", "204,410"}, Env());
  ASSERT_FALSE(relay.Base().empty());
  auto serve = StartServe({"--relay", relay.Base()});
  ASSERT_TRUE(serve);
  ASSERT_EQ(serve->Messages().size(), 3u) << serve->Log();
  EXPECT_EQ(serve->Messages()[1], "\u5f00\u6863: cloud push enabled \u2192 " + relay.Base());
  EXPECT_FALSE(MapsLibcurl(serve->Pid())) << "nothing was reported yet";

  Phone phone(PhoneKey(), serve->Port(), Env());
  const struct {
    const char* event;  // hook event on the Claude session
    const char* frame_slots;
    const char* report_slots;
    int status;  // the relay's answer to the update
    bool alert;
    uint64_t horizon;  // validUntil - ts
  } cases[] = {
      {"UserPromptSubmit", R"([{"slot":0,"tool":"claude","state":"BUSY"}])",
       R"([{"slot":0,"state":2}])", 204, false, 240},
      {"StopFailure", R"([{"slot":0,"tool":"claude","state":"ERROR"}])",
       R"([{"slot":0,"state":5}])", 410, true, 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    Hook({"--tool", "claude", "--event", c.event}, kPrompt);
    EXPECT_EQ(Slots(phone.NextSkippingHeartbeats()), SlotsJSON(c.frame_slots));
    auto update = relay.NextReport();
    ASSERT_TRUE(update);
    std::vector<json> reports{*update};
    if (c.status == 410) {
      auto start = relay.NextReport();
      ASSERT_TRUE(start);
      EXPECT_EQ(start->value("event", ""), "start");
      EXPECT_EQ(start->value("seq", uint64_t{0}), update->value("seq", uint64_t{0}) + 1);
      EXPECT_EQ(start->value("ts", uint64_t{0}), update->value("ts", uint64_t{0}));
      EXPECT_EQ(start->value("validUntil", uint64_t{0}), update->value("validUntil", uint64_t{0}));
      reports.push_back(*start);
    }
    EXPECT_EQ(update->value("event", ""), "update");
    EXPECT_EQ(update->value("status", 0), c.status);
    for (const auto& r : reports) {
      EXPECT_EQ(r.value("relayId", ""), Counting()["relay_id_text"].get<std::string>());
      EXPECT_TRUE(r.value("l2ok", false) && r.value("l3ok", false)) << r.dump();
      EXPECT_FALSE(r.value("expired", true)) << r.dump();
      EXPECT_EQ(r["slots"], json::parse(c.report_slots));
      EXPECT_EQ(r.value("desktopName", ""), "Test Desk");
      EXPECT_EQ(r.value("alert", false), c.alert);
      EXPECT_EQ(r.value("validUntil", uint64_t{0}) - r.value("ts", uint64_t{0}), c.horizon);
    }
    EXPECT_TRUE(MapsLibcurl(serve->Pid()));
    const std::string summary = c.status == 204 ? "state=[0:BUSY]" : "state=[0:ERROR]";
    EXPECT_TRUE(serve->WaitLog(
        "cloud: report event=update seq=" + std::to_string(update->value("seq", uint64_t{0})) +
            " " + summary + " \u2192 " + std::to_string(c.status) + " ",
        kFrameLimit))
        << serve->Log();
    if (c.status == 410) {
      EXPECT_TRUE(
          serve->WaitLog("cloud: no live activity to update; issuing push-to-start", kFrameLimit))
          << serve->Log();
      EXPECT_TRUE(serve->WaitLog("cloud: report event=start seq=" +
                                     std::to_string(reports.back().value("seq", uint64_t{0})) +
                                     " " + summary + " \u2192 204 ",
                                 kFrameLimit))
          << serve->Log();
    }
  }
  EXPECT_EQ(serve->Stop(SIGTERM), 0);
}

// A relay that takes longer to answer than the test runs holds up neither the phone's frames
// nor the shutdown.
TEST_F(ServeE2ETest, AnUnansweringRelayDoesNotHoldUpThePhone) {
  WriteCountingSecret();
  Relay relay(SecretFile(), {"--delay-ms", "600000"}, Env());
  ASSERT_FALSE(relay.Base().empty());
  auto serve = StartServe({"--relay", relay.Base()});
  ASSERT_TRUE(serve);
  Phone phone(PhoneKey(), serve->Port(), Env());
  Hook({"--tool", "claude"}, kPrompt);
  EXPECT_EQ(Slots(phone.NextSkippingHeartbeats()),
            SlotsJSON(R"([{"slot":0,"tool":"claude","state":"BUSY"}])"));
  ASSERT_TRUE(relay.NextReport()) << "the pusher is now waiting for the answer";

  // Well inside the pusher's 10 s request limit, each change still reaches the phone at once.
  for (const char* event : {"StopFailure", "PreToolUse"}) {
    const auto sent = Clock::now();
    Hook({"--tool", "claude", "--event", event}, kPrompt);
    auto f = phone.NextSkippingHeartbeats();
    EXPECT_LT(Clock::now() - sent, 5s) << event;
    EXPECT_EQ(f.value_or(Frame()).value("type", ""), "state") << event;
  }
  const auto stop_sent = Clock::now();
  EXPECT_EQ(serve->Stop(SIGTERM), 0);
  EXPECT_LT(Clock::now() - stop_sent, 5s) << "a push in flight does not delay the exit";
  EXPECT_EQ(phone.NextSkippingHeartbeats().value_or(Frame()).value("type", ""), "bye");
}

TEST_F(ServeE2ETest, WithoutRelayNothingIsPushedAndLibcurlStaysUnloaded) {
  WriteCountingSecret();
  Relay relay(SecretFile(), {}, Env());
  ASSERT_FALSE(relay.Base().empty());
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  Phone phone(PhoneKey(), serve->Port(), Env());
  Hook({"--tool", "claude"}, kPrompt);
  // The failure waits for the busy frame: a phone still connecting when both events arrive would
  // see only the latest state.
  EXPECT_EQ(Slots(phone.NextSkippingHeartbeats()),
            SlotsJSON(R"([{"slot":0,"tool":"claude","state":"BUSY"}])"));
  Hook({"--tool", "claude", "--event", "StopFailure"}, kPrompt);
  EXPECT_EQ(Slots(phone.NextSkippingHeartbeats()),
            SlotsJSON(R"([{"slot":0,"tool":"claude","state":"ERROR"}])"));
  EXPECT_FALSE(MapsLibcurl(serve->Pid()));
  EXPECT_EQ(serve->Stop(SIGTERM), 0);

  EXPECT_FALSE(serve->LoggedStartingWith("\u5f00\u6863")) << serve->Log();
  EXPECT_FALSE(serve->LoggedStartingWith("cloud")) << serve->Log();
  relay.Process().Signal(SIGTERM);
  (void)relay.Process().Wait(kExitLimit);
  EXPECT_EQ(relay.Process().Out(), "") << "no request reached the relay";
}

// A relay URL with a user name and password: the service uses it, but neither ever reaches the
// log, not even in a failed request.
TEST_F(ServeE2ETest, RelayCredentialsNeverReachTheLog) {
  WriteCountingSecret();
  auto relay = std::make_unique<Relay>(SecretFile(), std::vector<std::string>{}, Env());
  ASSERT_FALSE(relay->Base().empty());
  const std::string base = relay->Base();
  auto serve = StartServe({"--relay", "http://alice:s3cret@" + base.substr(7)});
  ASSERT_TRUE(serve);
  EXPECT_TRUE(serve->LoggedStartingWith("\u5f00\u6863: cloud push enabled \u2192 " + base))
      << serve->Log();
  Hook({"--tool", "claude"}, kPrompt);
  auto report = relay->NextReport();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->value("l2ok", false));
  relay.reset();
  Hook({"--tool", "claude", "--event", "StopFailure"}, kPrompt);
  EXPECT_TRUE(serve->WaitLog(
      [&](const std::string& m) {
        return m.starts_with("cloud: post report seq=") &&
               m.find("Post \"" + base + "/v1/report\": ") != std::string::npos;
      },
      kFrameLimit))
      << serve->Log();
  EXPECT_EQ(serve->Stop(SIGTERM), 0);
  const std::string log = serve->Log();
  EXPECT_EQ(log.find("alice"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

}  // namespace
}  // namespace tallo::serve_cloud_e2e

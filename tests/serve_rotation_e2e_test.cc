// End to end: `pair --rotate` while `tallo-agent serve` runs: the service takes the new keys,
// drops phones holding the old one, and signs its relay reports with the new key.
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve_e2e_support.h"

namespace tallo::serve_rotation_e2e {
namespace {

using namespace serve_e2e;  // the shared fixture, service, phone and relay

// `pair --rotate` while the service runs: within a few seconds the service uses the new keys,
// drops the phone holding the old key (no goodbye: the pairing is over) and says so; a phone
// with the old key can open nothing any more, one with the new key gets the last state and
// every change after it.
TEST_F(ServeE2ETest, ARotationReachesTheRunningService) {
  WriteCountingSecret();
  const fs::path old_secret = home_ / "old-secret";
  e2e::WriteFile(old_secret, Counting()["keychain_hex"].get<std::string>());
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  Phone old_phone({"--secret-file", old_secret.string()}, serve->Port(), Env());
  Hook({"--tool", "claude"}, kPrompt);
  ASSERT_EQ(Slots(old_phone.NextSkippingHeartbeats()),
            SlotsJSON(R"([{"slot":0,"tool":"claude","state":"BUSY"}])"));

  const auto rotated_at = Clock::now();
  const auto rotate = RunAgent({"pair", "--dev", "--rotate"});
  if (rotate.exit_code == 0) {
    EXPECT_TRUE(rotate.out.ends_with(
        "Phones paired before this rotation must scan this new code to connect again.\n"))
        << rotate.out;
  } else {
    // A machine without a LAN address cannot show the secret; it is rotated all the same.
    ASSERT_EQ(rotate.err, "tallo-agent: lan: no non-loopback IPv4 address found\n");
  }
  ASSERT_NE(e2e::ReadFile(SecretFile()), e2e::ReadFile(old_secret));

  static const std::regex rotated(
      R"(^pairing secret rotated: new keys in use, relayId=([A-Za-z0-9_-]{22}); dropped 1 phone\(s\) holding the old key$)");
  auto line = serve->WaitLog(
      [](const std::string& m) { return m.starts_with("pairing secret rotated"); }, 10s);
  ASSERT_TRUE(line) << serve->Log();
  EXPECT_LT(Clock::now() - rotated_at, 5s);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*line, m, rotated)) << *line;
  EXPECT_NE(m[1].str(), serve->RelayId());

  EXPECT_EQ(old_phone.Process().Wait(kExitLimit), 0) << "the old phone's connection was closed";
  EXPECT_EQ(old_phone.Process().Out().find("\"bye\""), std::string::npos);

  Proc stale = e2e::StartChild({kPhone, "--secret-file", old_secret.string(), "--addr",
                                "127.0.0.1:" + std::to_string(serve->Port()), "--timeout", "60"},
                               Env());
  EXPECT_EQ(stale.Wait(kExitLimit), 1) << "a phone with the old key opens nothing";
  EXPECT_NE(stale.Err().find("authentication failed"), std::string::npos) << stale.Err();

  Phone fresh(PhoneKey(), serve->Port(), Env(), /*late=*/true);
  EXPECT_EQ(Slots(fresh.Next()), SlotsJSON(R"([{"slot":0,"tool":"claude","state":"BUSY"}])"));
  Hook({"--tool", "claude", "--event", "StopFailure"}, kPrompt);
  EXPECT_EQ(Slots(fresh.NextSkippingHeartbeats()),
            SlotsJSON(R"([{"slot":0,"tool":"claude","state":"ERROR"}])"));
  EXPECT_EQ(serve->Stop(SIGTERM), 0);
}

// With a relay, reports after a rotation carry the new relay identifier and verify with the new
// signing key: the relay, paired anew, accepts them.
TEST_F(ServeE2ETest, AfterARotationRelayReportsVerifyWithTheNewKey) {
  WriteCountingSecret();
  const fs::path old_secret = home_ / "old-secret";
  e2e::WriteFile(old_secret, Counting()["keychain_hex"].get<std::string>());
  auto relay = std::make_unique<Relay>(old_secret, std::vector<std::string>{}, Env());
  ASSERT_FALSE(relay->Base().empty());
  const std::string base = relay->Base();
  auto serve = StartServe({"--relay", base});
  ASSERT_TRUE(serve);
  Hook({"--tool", "claude"}, kPrompt);
  auto before = relay->NextReport();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->value("relayId", ""), serve->RelayId());
  EXPECT_TRUE(before->value("l2ok", false) && before->value("l3ok", false)) << before->dump();

  // The relay learns the new pairing: it starts again on the same port with the new secret.
  relay.reset();
  const auto rotate = RunAgent({"pair", "--dev", "--rotate"});
  ASSERT_TRUE(rotate.exit_code == 0 ||
              rotate.err == "tallo-agent: lan: no non-loopback IPv4 address found\n")
      << rotate.err;
  relay = std::make_unique<Relay>(SecretFile(), std::vector<std::string>{"--addr", base.substr(7)},
                                  Env());
  ASSERT_EQ(relay->Base(), base);
  auto line = serve->WaitLog(
      [](const std::string& m) { return m.starts_with("pairing secret rotated"); }, 10s);
  ASSERT_TRUE(line) << serve->Log();
  const std::string new_id = line->substr(line->find("relayId=") + 8, 22);
  ASSERT_NE(new_id, serve->RelayId());

  Hook({"--tool", "claude", "--event", "StopFailure"}, kPrompt);
  // The re-report of the last picture may come first, if the relay was up in time.
  for (int i = 0; i < 3; ++i) {
    auto r = relay->NextReport();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("relayId", ""), new_id) << r->dump();
    EXPECT_TRUE(r->value("l2ok", false) && r->value("l3ok", false)) << r->dump();
    if (r->at("slots") == json::parse(R"([{"slot":0,"state":5}])")) break;
    ASSERT_LT(i, 2) << "the change after the rotation never reached the relay";
  }
  EXPECT_EQ(serve->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tallo::serve_rotation_e2e

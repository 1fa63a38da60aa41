// End to end: the real `tallo-agent report` and the cloud pusher against the real tallo-relay
// on 127.0.0.1, with HOME in a fresh temporary folder and the file key store.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloudpush/cloudpush.h"
#include "testutil/fake_interfaces.h"
#include "testutil/testutil.h"

// POSIX's process environment, walked by EnvWith to copy the test's own variables into each child.
extern char** environ;

namespace tallo::report_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Proc = Child;
namespace e2e = testutil;

// Every child binary in these tests, apart from the agent, is started from this directory.
const std::string kBin = testutil::BinDir();
// The "counting" secret (bytes 0..31) and its relay identifier from the shared vectors.
constexpr const char* kSecretHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kRelayId = "OvM5rapVOFy6aISBr056xw";

// The current environment with some variables replaced or added ("NAME=value").
std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Each test gets a fresh temporary HOME holding a file-store pairing secret; relays and agent runs
// are then started against that HOME through Env().
class ReportE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TempDir has already made the folder; the check catches a failure there before anything
    // writes into it.
    ASSERT_TRUE(fs::is_directory(home_)) << "no temporary home";
    fs::create_directory(home_ / ".tallo");
    fs::permissions(home_ / ".tallo", fs::perms::owner_all);
    // Each relay started by StartRelay reads this same file, so the agent and relay share one
    // secret unless a test passes another.
    e2e::WriteFile(home_ / ".tallo" / "pairing-secret", kSecretHex);
  }

  std::vector<std::string> Env() {
    // Setting LD_DEBUG to empty overrides any inherited value, so the loader adds nothing to the
    // child's stderr, which tests compare exactly.
    return EnvWith({"HOME=" + home_.string(), "TALLO_KEYSTORE=file", "LD_DEBUG="});
  }

  // Starts tallo-relay on a free loopback port with the given extra flags and the secret file.
  std::unique_ptr<Proc> StartRelay(std::vector<std::string> flags, std::string* base) {
    // Port 0 lets the system pick a free port; the relay reports the chosen address on stderr.
    std::vector<std::string> argv{kBin + "/tallo-relay", "--addr", "127.0.0.1:0", "--secret-file",
                                  (home_ / ".tallo" / "pairing-secret").string()};
    // Extra flags come after the defaults, so a repeated flag such as --secret-file appears last
    // on the command line.
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto relay = std::make_unique<Proc>(e2e::StartChild(argv, Env()));
    // The first stderr line must be the listening notice; if it doesn't come or doesn't match,
    // `base` is left as it was and later requests fail.
    auto line = relay->NextErrLine(10s);
    EXPECT_TRUE(line.has_value()) << "relay did not start";
    const std::string prefix = "tallo-relay: listening on ";
    if (line && line->starts_with(prefix)) *base = "http://" + line->substr(prefix.size());
    return relay;
  }

  // The relay writes one JSON line per received report on stdout; on timeout an empty object is
  // returned so the field checks fail instead of parse throwing.
  nlohmann::json NextReport(Proc& relay) {
    auto line = relay.NextOutLine(10s);
    EXPECT_TRUE(line.has_value()) << "relay logged no report";
    return line ? nlohmann::json::parse(*line) : nlohmann::json::object();
  }

  RunResult Agent(std::vector<std::string> args, std::vector<std::string> env = {},
                  std::chrono::milliseconds limit = 30s) {
    RunOptions o;
    o.argv = {testutil::AgentPath()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // An empty `env` means the fixture's Env(); a given env replaces it entirely, so it must carry
    // HOME and the key store itself.
    o.env = env.empty() ? Env() : std::move(env);
    o.timeout = limit;
    return testutil::RunToEnd(std::move(o));
  }

  // Declared before home_ because home_ is initialised from it; reordering would read an
  // unconstructed TempDir.
  e2e::TempDir tmp_{"tallo-report-e2e"};
  const fs::path home_ = tmp_.Path();
};

TEST_F(ReportE2ETest, DefaultReportIsSignedAndAccepted) {
  std::string base;
  auto relay = StartRelay({}, &base);
  const auto got = Agent({"report", "--relay", base});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  const auto report = NextReport(*relay);
  EXPECT_EQ(report["relayId"], kRelayId);
  EXPECT_EQ(report["event"], "update");
  // With no --slots the agent sends this single slot.
  EXPECT_EQ(report["slots"], nlohmann::json::parse(R"([{"slot":0,"state":2}])"));
  EXPECT_EQ(report["desktopName"], "MBP-Vask");
  EXPECT_EQ(report["l2ok"], true);
  EXPECT_EQ(report["l3ok"], true);
  EXPECT_EQ(report["expired"], false);
  // With no --ttl the report is valid for 120 seconds after its timestamp.
  EXPECT_EQ(report["validUntil"].get<uint64_t>() - report["ts"].get<uint64_t>(), 120u);
  EXPECT_EQ(got.out, "POST " + base + "/v1/report \u2192 204\n  relayId=" + kRelayId +
                         " seq=" + std::to_string(report["seq"].get<uint64_t>()) +
                         " event=update validUntil=" +
                         std::to_string(report["validUntil"].get<uint64_t>()) + "\n");
}

TEST_F(ReportE2ETest, TamperedAndExpiredAsTheRelaySeesThem) {
  std::string base;
  // The relay answers successive reports with 410, then 202, then its default 204, matching the
  // three cases in order.
  auto relay = StartRelay({"--statuses", "410,202", "--body", "no live activity\n"}, &base);
  struct Case {
    std::vector<std::string> flags;
    bool l3ok, expired;
    const char* status_line;
    const char* markers;
  } cases[] = {
      {{"--tamper", "--slots", "1:3, 0:4", "--seq", "18446744073709551615"},
       false,
       false,
       "410",
       " [TAMPERED L3]"},
      {{"--expired", "--ttl", "999", "--event", "end"}, true, true, "202", " [EXPIRED]"},
      {{"--tamper", "--expired", "--slots", "0:9"}, false, true, "204", " [TAMPERED L3] [EXPIRED]"},
  };
  for (const Case& c : cases) {
    // The trailing slash is kept: the agent appends "/v1/report", giving the "//v1/report" seen in
    // the expected output.
    std::vector<std::string> args{"report", "--relay", base + "/"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto got = Agent(args);
    ASSERT_EQ(got.exit_code, 0) << got.err;
    const auto report = NextReport(*relay);
    // Tampering touches only the L3 signature, so the relay still verifies L2 in every case.
    EXPECT_EQ(report["l2ok"], true) << "the relay must still accept it";
    EXPECT_EQ(report["l3ok"], c.l3ok);
    // Neither the 410 nor the 202 answer makes the command fail; it still exits 0.
    EXPECT_EQ(report["expired"], c.expired);
    EXPECT_TRUE(got.out.starts_with("POST " + base + "//v1/report \u2192 " + c.status_line + "\n"))
        << got.out;
    EXPECT_TRUE(got.out.ends_with(std::string(c.markers) + "\n")) << got.out;
  }
}

TEST_F(ReportE2ETest, ExactSeqAndSlotOrderOnTheWire) {
  std::string base;
  auto relay = StartRelay({}, &base);
  const auto got =
      Agent({"report", "--relay", base, "--seq", "18446744073709551615", "--slots", "3:2,0:1"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  const auto report = NextReport(*relay);
  // The largest 64-bit seq reaches the wire without wrapping.
  EXPECT_EQ(report["seq"].get<uint64_t>(), UINT64_MAX);
  // Slots keep the order given on the command line, slot 3 before slot 0.
  EXPECT_EQ(report["slots"],
            nlohmann::json::parse(R"([{"slot":3,"state":2},{"slot":0,"state":1}])"));
  EXPECT_EQ(report["l2ok"], true);
  EXPECT_EQ(report["l3ok"], true);
  EXPECT_NE(got.out.find(" seq=18446744073709551615 "), std::string::npos) << got.out;
}

TEST_F(ReportE2ETest, RefusedReportIsStillASuccessfulCommand) {
  // A relay paired with another secret refuses the upload signature with 403.
  std::ofstream(home_ / "other-secret") << std::string(64, 'f');
  std::string base;
  auto relay = StartRelay({"--secret-file", (home_ / "other-secret").string()}, &base);
  const auto got = Agent({"report", "--relay", base});
  // A 403 is reported on stdout, but the command itself still succeeds.
  EXPECT_EQ(got.exit_code, 0) << got.err;
  const auto report = NextReport(*relay);
  EXPECT_EQ(report["l2ok"], false);
  EXPECT_EQ(report["status"], 403);
  EXPECT_TRUE(
      got.out.starts_with("POST " + base + "/v1/report \u2192 403\n  l2sig does not verify\n"))
      << got.out;
}

// A relay URL may carry a user name and password; neither ever shows in the output.
TEST_F(ReportE2ETest, RelayCredentialsAreNeverShown) {
  std::string base;
  auto relay = StartRelay({}, &base);
  ASSERT_TRUE(base.starts_with("http://"));
  const auto got = Agent({"report", "--relay", "http://alice:s3cret@" + base.substr(7)});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(NextReport(*relay)["l2ok"], true);
  // The printed URL is `base`, with the user name and password removed.
  EXPECT_TRUE(got.out.starts_with("POST " + base + "/v1/report \u2192 204\n")) << got.out;

  std::string closed;
  {
    // The relay is destroyed at the end of this block, leaving a port that refuses connections.
    auto gone = StartRelay({}, &closed);
  }  // killed: nothing listens on that port any more
  const auto failed = Agent({"report", "--relay", "http://alice:s3cret@" + closed.substr(7)});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(
      failed.err.starts_with("tallo-agent: post report: Post \"" + closed + "/v1/report\": "))
      << failed.err;
  // Checks both runs' stdout and stderr, including the connection error text.
  for (const std::string& text : {got.out, got.err, failed.out, failed.err}) {
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

TEST_F(ReportE2ETest, Failures) {
  std::string closed_base;
  {
    auto gone = StartRelay({}, &closed_base);
  }  // killed: nothing listens on that port any more
  // A HOME with no .tallo folder, for the "no pairing" case.
  fs::path empty_home = home_ / "empty";
  fs::create_directory(empty_home);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err_prefix;
  } cases[] = {
      {"relay down",
       {"report", "--relay", closed_base},
       {},
       1,
       "tallo-agent: post report: Post \"" + closed_base + "/v1/report\": "},
      {"duplicate slots",
       {"report", "--relay", closed_base, "--slots", "0:2,0:3"},
       {},
       1,
       "tallo-agent: build report: cloudreport: L3 sign: canonical: duplicate slot number\n"},
      {"bad slots",
       {"report", "--relay", closed_base, "--slots", "0:2,"},
       {},
       1,
       "tallo-agent: bad --slots entry \"\", want slot:code\n"},
      {"no pairing",
       {"report", "--relay", closed_base},
       EnvWith({"HOME=" + empty_home.string(), "TALLO_KEYSTORE=file"}),
       1,
       "tallo-agent: no pairing yet \u2014 run `tallo-agent pair --dev` first\n"},
      {"unknown flag",
       {"report", "--bogus"},
       {},
       2,
       "flag provided but not defined: -bogus\nUsage of report:\n"},
      {"bad ttl",
       {"report", "--ttl", "-1"},
       {},
       2,
       "invalid value \"-1\" for flag -ttl: parse error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Agent(c.args, c.env);
    // Exit 2 marks flag-parsing errors; 1 marks errors after parsing.
    EXPECT_EQ(got.exit_code, c.status);
    EXPECT_TRUE(got.err.starts_with(c.err_prefix)) << got.err;
    // No case prints anything on stdout.
    EXPECT_EQ(got.out, "");
  }
}

TEST_F(ReportE2ETest, SlowRelayTimesOutAfterTenSeconds) {
  std::string base;
  // The relay waits 20 s before answering, longer than the agent is willing to wait.
  auto relay = StartRelay({"--delay-ms", "20000"}, &base);
  const auto started = Clock::now();
  const auto got = Agent({"report", "--relay", base});
  const auto took = Clock::now() - started;
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_TRUE(got.err.starts_with("tallo-agent: post report: Post \"" + base + "/v1/report\": "))
      << got.err;
  // Between 9 and 15 s shows the agent gave up on its own around ten seconds rather than waiting
  // the full 20 s.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 15s);
}

// libcurl is loaded only by the processes that talk to the relay, never by the hook command.
TEST_F(ReportE2ETest, OnlyTheRelayCallLoadsLibcurl) {
  std::string base;
  auto relay = StartRelay({}, &base);
  // LD_DEBUG=libs makes the glibc loader trace each library it searches and initialises on stderr.
  auto env = EnvWith({"HOME=" + home_.string(), "TALLO_KEYSTORE=file", "LD_DEBUG=libs"});
  const auto report = Agent({"report", "--relay", base}, env);
  EXPECT_EQ(report.exit_code, 0);
  EXPECT_NE(report.err.find("libcurl"), std::string::npos) << "LD_DEBUG shows no library loads";
  const auto hook = Agent({"hook", "--tool", "claude", "--event", "Stop"}, env);
  // "calling init" proves tracing is active for the hook, so the missing libcurl below is
  // meaningful.
  EXPECT_NE(hook.err.find("calling init"), std::string::npos) << "LD_DEBUG shows no library loads";
  EXPECT_EQ(hook.err.find("libcurl"), std::string::npos);
}

// The service's pusher against the relay: a 410 answer brings a start report, and the sealed
// private endpoints reach the relay, which opens them with KLAN.
TEST_F(ReportE2ETest, PusherStartsTheLiveActivityAndCarriesTheEndpoints) {
  std::string base;
  auto relay = StartRelay({"--statuses", "410"}, &base);
  const testutil::FakeInterfaces interfaces(
      {testutil::Iface("en0", {testutil::V4(192, 168, 1, 20), testutil::V4(10, 0, 0, 7),
                               testutil::V4(100, 64, 0, 1)})});
  pairing::Secret secret;
  // The same secret bytes as kSecretHex, so the relay verifies the pusher's signatures.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i);
  auto material = pairing::Derive(secret);
  ASSERT_TRUE(material.has_value());
  std::vector<std::string> log;
  cloudpush::CloudEffects fx;
  fx.log = [&](std::string_view line) { log.emplace_back(line); };
  cloudpush::CloudPusher cp(base + "/", "Vask's <MBP>", 47600, std::move(*material),
                            cloudpush::WallClock::now(), fx);
  // A single WAITING slot; the relay answers this update with 410, which makes the pusher send a
  // start report.
  cp.push(std::vector<canonical::Slot>{{0, canonical::kWaiting}}, cloudpush::PushTime::Now());

  const auto update = NextReport(*relay);
  const auto start = NextReport(*relay);
  EXPECT_EQ(update["event"], "update");
  EXPECT_EQ(update["status"], 410);
  EXPECT_EQ(start["event"], "start");
  // The start report takes the next sequence number after the refused update.
  EXPECT_EQ(start["seq"].get<uint64_t>(), update["seq"].get<uint64_t>() + 1);
  for (const auto& r : {update, start}) {
    EXPECT_EQ(r["l2ok"], true);
    EXPECT_EQ(r["l3ok"], true);
    EXPECT_EQ(r["alert"], true);
    EXPECT_EQ(r["desktopName"], "Vask's <MBP>");
    // Of the interface's three addresses only these two are sent, each with the pusher's port
    // 47600, and in this order rather than the interface's.
    EXPECT_EQ(r["lanAddrs"], nlohmann::json::parse(R"(["10.0.0.7:47600","192.168.1.20:47600"])"));
  }
  // Only the second and third lines are checked: the push-to-start notice, then the start report's
  // summary with the relay's 204.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "cloud: no live activity to update; issuing push-to-start");
  EXPECT_TRUE(log[2].starts_with("cloud: report event=start seq=")) << log[2];
  EXPECT_TRUE(log[2].ends_with(" state=[0:WAITING] \u2192 204 ")) << log[2];
}

}  // namespace
}  // namespace tallo::report_e2e

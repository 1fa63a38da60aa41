// End to end: how `tallo-agent serve` starts and ends: a goodbye on a signal, an orderly stop
// right after the start, a second service or a busy port that stops the start, a start without a
// usable secret, and a removed hook socket file that is bound again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "serve_e2e_support.h"

namespace tallo::serve_lifecycle_e2e {
namespace {

using namespace serve_e2e;  // the shared fixture, service, phone and relay

// The processes whose environment holds `entry` (e.g. "HOME=/tmp/x"): whatever a test started
// with it and whatever those started in turn.
std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = e2e::ReadFile(proc.path() / "environ");
    for (size_t at = 0; at < env.size();) {
      const size_t end = std::min(env.find('\0', at), env.size());
      if (env.compare(at, end - at, entry) == 0) found.push_back(std::stoi(name));
      at = end + 1;
    }
  }
  return found;
}

TEST_F(ServeE2ETest, SignalSaysGoodbyeRemovesTheSocketAndExitsZero) {
  WriteCountingSecret();
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto serve = StartServe();
    ASSERT_TRUE(serve);
    Phone phone(PhoneKey(), serve->Port(), Env());
    Hook({"--tool", "claude"}, kPrompt);
    ASSERT_TRUE(phone.NextSkippingHeartbeats());  // the phone is connected from here on
    ASSERT_TRUE(fs::is_socket(SocketFile()));

    const auto stop_sent = Clock::now();
    ASSERT_TRUE(serve->Pid() > 0 && ::kill(serve->Pid(), c.sig) == 0);
    auto bye = phone.NextSkippingHeartbeats();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->value("type", ""), "bye");  // Next checked its link status, seq and keys
    EXPECT_EQ(phone.Process().Wait(kExitLimit), 0) << "the phone ends after a goodbye";
    EXPECT_EQ(serve->WaitExit(), 0);
    EXPECT_LT(Clock::now() - stop_sent, 5s);
    EXPECT_EQ(serve->Messages().back(),
              std::string("received ") + c.name + "; sending goodbye and shutting down")
        << serve->Log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(SocketFile())));
  }
}

// A stop request as soon as the service is ready still takes the orderly way out: goodbye, socket
// file removed, advertisement tool stopped, status 0. Repeated, since the moment it lands varies.
TEST_F(ServeE2ETest, StopRightAfterStartIsOrderly) {
  InstallFakeDnsSd();
  WriteCountingSecret();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto serve = StartServe();
    ASSERT_TRUE(serve);
    EXPECT_EQ(serve->Stop(SIGTERM), 0);
    EXPECT_EQ(serve->Messages().back(), "received terminated; sending goodbye and shutting down")
        << serve->Log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(SocketFile())));
    EXPECT_EQ(ProcessesWithEnv("HOME=" + home_.string()), std::vector<pid_t>{})
        << "nothing of the service is left";
  }
}

TEST_F(ServeE2ETest, SecondServeLeavesTheFirstRunning) {
  WriteCountingSecret();
  auto first = StartServe();
  ASSERT_TRUE(first);
  Phone phone(PhoneKey(), first->Port(), Env());
  Hook({"--tool", "claude"}, kPrompt);
  ASSERT_TRUE(phone.NextSkippingHeartbeats());

  const auto second = RunAgent({"serve", "--addr", "127.0.0.1:0"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err,
            "tallo-agent: another tallo-agent is already running; not stealing its socket\n");
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(fs::is_socket(SocketFile()));

  Hook({"--tool", "claude", "--event", "StopFailure"}, kPrompt);
  EXPECT_EQ(Slots(phone.NextSkippingHeartbeats()),
            SlotsJSON(R"([{"slot":0,"tool":"claude","state":"ERROR"}])"));
  EXPECT_TRUE(first->WaitLog("hook event: StopFailure session=" + SessionOf(kPrompt), kFrameLimit))
      << first->Log();
}

TEST_F(ServeE2ETest, BusyPortStopsTheStartWithoutBlockingTheNext) {
  WriteCountingSecret();
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  const auto run = RunAgent({"serve", "--addr", addr});
  ::close(taken);
  EXPECT_EQ(run.exit_code, 1);
  const std::string prefix = "tallo-agent: start LAN server: lan: listen " + addr + ": ";
  EXPECT_TRUE(run.err.starts_with(prefix)) << run.err;
  EXPECT_NE(run.err.find("in use"), std::string::npos) << "the cause is named: " << run.err;
  EXPECT_TRUE(run.err.ends_with("\n") && run.err.find('\n') == run.err.size() - 1) << run.err;
  EXPECT_EQ(run.out, "");

  // Whatever the failed start left behind, the next one comes up and delivers.
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  Hook({"--tool", "claude"}, kPrompt);
  Phone phone(PhoneKey(), serve->Port(), Env());
  EXPECT_EQ(Slots(phone.Next()), SlotsJSON(R"([{"slot":0,"tool":"claude","state":"BUSY"}])"));
}

TEST_F(ServeE2ETest, StartWithoutAUsableSecretIsFatal) {
  const struct {
    const char* name;
    std::optional<std::string> secret_file;  // none: no secret stored
    std::string err_prefix;
    bool whole;  // the message is exactly err_prefix
  } cases[] = {
      {"no pairing yet", std::nullopt,
       "tallo-agent: no pairing yet \u2014 run `tallo-agent pair --dev` first\n", true},
      {"stored secret unreadable", "not a secret",
       "tallo-agent: read pairing secret: keystore: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(SecretFile(), ec);
    if (c.secret_file) WriteSecret(*c.secret_file);
    const auto run = RunAgent({"serve", "--addr", "127.0.0.1:0"});
    EXPECT_EQ(run.exit_code, 1);
    if (c.whole) {
      EXPECT_EQ(run.err, c.err_prefix);
    } else {
      EXPECT_TRUE(run.err.starts_with(c.err_prefix)) << run.err;
    }
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(SocketFile())))
        << "stopped before opening the hook socket";
  }
}

TEST_F(ServeE2ETest, RemovedSocketFileIsReboundAndDeliveryResumes) {
  WriteCountingSecret();
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  Phone phone(PhoneKey(), serve->Port(), Env());
  Hook({"--tool", "claude"}, kPrompt);
  ASSERT_TRUE(phone.NextSkippingHeartbeats());

  ASSERT_TRUE(fs::remove(SocketFile()));
  const auto removed = Clock::now();
  // The file is checked every 5 s; the rest is grace for a loaded machine.
  EXPECT_TRUE(serve->WaitLog("hook socket file was removed \u2192 re-bound; hook delivery restored",
                             5s + kSlack))
      << serve->Log();
  EXPECT_LT(Clock::now() - removed, 5s + kSlack);
  EXPECT_TRUE(fs::is_socket(SocketFile()));

  // No frame was sent for the re-bind: the next one is the new event's.
  Hook({"--tool", "claude", "--event", "StopFailure"}, kPrompt);
  EXPECT_EQ(Slots(phone.NextSkippingHeartbeats()),
            SlotsJSON(R"([{"slot":0,"tool":"claude","state":"ERROR"}])"));
  EXPECT_TRUE(serve->WaitLog("hook event: StopFailure session=" + SessionOf(kPrompt), kFrameLimit))
      << serve->Log();
}

}  // namespace
}  // namespace tallo::serve_lifecycle_e2e

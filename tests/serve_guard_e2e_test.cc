// End to end: what keeps one `tallo-agent serve` per user alive and alone — the service lock
// against racing starts, the hook socket file it owns, the advertisement tool it takes along
// when it dies, keepalive on phone connections, and a stop request while start-up waits for a
// tool. The real agent runs with HOME in a fresh folder, the file key store and a PATH the test
// controls; fake tools stand in for dns-sd, security and scutil.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "testutil/testutil.h"

namespace tallo::serve_guard_e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kAgentBin = testutil::BinDir() / "tallo-agent";
constexpr auto kReadyLimit = 20s;
constexpr auto kEndLimit = 15s;
// The socket file is checked every 5 s; the rest is grace for a loaded machine.
constexpr auto kSocketCheckLimit = 5s + 4s;
const std::string kAnotherAgent =
    "tallo-agent: another tallo-agent is already running; not stealing its socket\n";

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// One started `tallo-agent serve` and the log lines read from it so far.
struct Started {
  Child proc;
  std::vector<std::string> lines;
  int port = 0;  // from the ready line; 0 until it came

  // Reads log lines until the ready line (true) or until the service ended or `limit` passed.
  bool ReadUntilReady(std::chrono::milliseconds limit) {
    return ReadUntil("tallo-agent serve: LAN on 127.0.0.1:", limit).has_value() && port > 0;
  }
  // Reads log lines until one containing `text`; the line, or nullopt.
  std::optional<std::string> ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = proc.NextErrLine(std::max(left, 0ms));
      if (!line) return std::nullopt;
      lines.push_back(*line);
      if (const size_t at = line->find("LAN on 127.0.0.1:"); at != std::string::npos && port == 0) {
        port = std::atoi(line->c_str() + at + std::strlen("LAN on 127.0.0.1:"));
      }
      if (line->find(text) != std::string::npos) return line;
    }
  }
  std::string Log() const {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all + proc.Err();
  }
};

class ServeGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".tallo");
    fs::permissions(home_ / ".tallo", fs::perms::owner_all);
    fs::create_directories(bin_);
    const auto secret = testutil::Vector("secrets", "counting");
    testutil::WriteFile(home_ / ".tallo" / "pairing-secret",
                        secret["keychain_hex"].get<std::string>());
  }
  void TearDown() override {
    for (pid_t pid : strays_) {
      if (!Gone(pid)) ::kill(pid, SIGKILL);
    }
  }

  std::vector<std::string> Env() const {
    // A variable is read from its first entry, so the test's own settings come first.
    auto env = extra_env_;
    const auto inherited = testutil::InheritedEnv();
    env.insert(env.end(), inherited.begin(), inherited.end());
    env.insert(env.end(),
               {"HOME=" + home_.string(), "TALLO_KEYSTORE=file", "PATH=" + bin_.string()});
    return env;
  }
  Started Start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{kAgentBin, "serve", "--addr", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Started{testutil::StartChild(argv, Env()), {}, 0};
  }
  // Delivers one hook event of the recorded Claude Code prompt through the hook command.
  void Hook(const std::string& event) {
    Child hook =
        testutil::StartChild({kAgentBin, "hook", "--tool", "claude", "--event", event}, Env(),
                             testutil::HookFixture("claude-UserPromptSubmit.json").string());
    EXPECT_EQ(hook.Wait(kEndLimit), 0);
  }
  std::string SessionLine(const std::string& event) const {
    const auto input = nlohmann::json::parse(
        testutil::ReadFile(testutil::HookFixture("claude-UserPromptSubmit.json")));
    return "hook event: " + event + " session=" + input.at("session_id").get<std::string>();
  }
  // A fake tool that writes its process id to `pid_file`, then stays up like the real one
  // until it is killed (its process keeps the script's command line).
  void FakeTool(const fs::path& path, const fs::path& pid_file) {
    testutil::WriteScript(path, "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp'\n/bin/mv '" +
                                    pid_file.string() + ".tmp' '" + pid_file.string() +
                                    "'\nwhile :; do /bin/sleep 1; done\n");
  }
  // The process id a fake tool wrote, once it has started.
  std::optional<pid_t> FakePid(const fs::path& pid_file) {
    if (!testutil::WaitUntil([&] { return fs::exists(pid_file); }, kReadyLimit))
      return std::nullopt;
    const pid_t pid = std::stoi(testutil::ReadFile(pid_file));
    strays_.push_back(pid);
    return pid;
  }
  fs::path SocketFile() const { return home_ / ".tallo" / "agent.sock"; }

  testutil::TempDir dir_{"tallo-guard-e2e"};
  fs::path home_ = dir_ / "home";
  fs::path bin_ = dir_ / "bin";
  std::vector<std::string> extra_env_;
  std::vector<pid_t> strays_;  // fake tools killed at the end if a failure left them running
};

// Of eight starts at the same moment exactly one becomes the service and hears hook events;
// the others end with the message about the running agent. Repeated, since the order in which
// the starts meet varies.
TEST_F(ServeGuardTest, EightRacingStartsLeaveExactlyOneService) {
  constexpr int kRounds = 10, kStarts = 8;
  // Each start stops itself before it runs the agent; all are let go together once every one of
  // them is waiting, so that they really meet.
  const fs::path at_once = dir_ / "at-once";
  testutil::WriteScript(at_once, "#!/bin/sh\nkill -STOP $$\nexec '" + kAgentBin + "' \"$@\"\n");
  const auto stopped = [](pid_t pid) {
    const std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Started> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.push_back(
          Started{testutil::StartChild({at_once, "serve", "--addr", "127.0.0.1:0"}, Env()), {}, 0});
    }
    if (fs::exists("/proc/self/stat")) {
      ASSERT_TRUE(testutil::WaitUntil([&] {
        return std::all_of(starts.begin(), starts.end(),
                           [&](const Started& s) { return stopped(s.proc.Pid()); });
      }));
    }
    for (auto& s : starts) s.proc.Signal(SIGCONT);
    std::vector<Started*> running;
    for (auto& s : starts) {
      if (s.ReadUntilReady(kReadyLimit)) {
        running.push_back(&s);
        continue;
      }
      EXPECT_EQ(s.proc.Wait(kEndLimit), 1) << s.Log();
      EXPECT_EQ(s.Log(), kAnotherAgent);
    }
    ASSERT_EQ(running.size(), 1u) << "services running at once";
    Hook("UserPromptSubmit");
    EXPECT_TRUE(running[0]->ReadUntil(SessionLine("UserPromptSubmit"), kEndLimit))
        << running[0]->Log();
    ASSERT_TRUE(running[0]->proc.Signal(SIGTERM));
    EXPECT_EQ(running[0]->proc.Wait(kEndLimit), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(SocketFile())));
  }
}

// A file at the socket path that is not a socket is someone's data: the service leaves it as it
// is and refuses to start with a message that says what to do.
TEST_F(ServeGuardTest, NonSocketFileAtTheSocketPathIsLeftAlone) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"regular file", [](const fs::path& p) { testutil::WriteFile(p, "notes\n"); }},
      {"symbolic link",
       [this](const fs::path& p) {
         testutil::WriteFile(dir_ / "target", "notes\n");
         fs::create_symlink(dir_ / "target", p);
       }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(SocketFile());
    c.make(SocketFile());
    const auto type_before = fs::symlink_status(SocketFile()).type();
    Started s = Start();
    const auto status = s.proc.Wait(5s);
    if (!status) s.proc.KillAndWait();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(s.Log(), "tallo-agent: start hook socket: agentipc: " + SocketFile().string() +
                           " exists and is not a socket; move it away and start again\n");
    EXPECT_EQ(fs::symlink_status(SocketFile()).type(), type_before);
    if (type_before == fs::file_type::regular) {
      EXPECT_EQ(testutil::ReadFile(SocketFile()), "notes\n");
    }
  }
  EXPECT_EQ(testutil::ReadFile(dir_ / "target"), "notes\n");
}

// A socket file that is not the service's own (here a dead one, as a losing second start used
// to leave) is replaced at the next socket check, and hook events reach the service again.
TEST_F(ServeGuardTest, ReplacedSocketFileIsReboundAndDeliveryResumes) {
  Started s = Start();
  ASSERT_TRUE(s.ReadUntilReady(kReadyLimit)) << s.Log();
  const fs::path dead = home_ / ".tallo" / "dead.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, dead.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  fs::rename(dead, SocketFile());

  EXPECT_TRUE(s.ReadUntil("hook socket file was replaced \u2192 re-bound; hook delivery restored",
                          kSocketCheckLimit))
      << s.Log();
  Hook("StopFailure");
  EXPECT_TRUE(s.ReadUntil(SessionLine("StopFailure"), kEndLimit)) << s.Log();
  ASSERT_TRUE(s.proc.Signal(SIGTERM));
  EXPECT_EQ(s.proc.Wait(kEndLimit), 0);
}

// On Linux the advertisement tool ends with the service even when the service is killed
// outright and cannot stop it.
TEST_F(ServeGuardTest, KilledServiceTakesItsAdvertiserAlong) {
#ifndef __linux__
  GTEST_SKIP() << "the parent-death signal is a Linux facility";
#endif
  const fs::path pid_file = dir_ / "dns-sd.pid";
  FakeTool(bin_ / "dns-sd", pid_file);
  Started s = Start();
  ASSERT_TRUE(s.ReadUntilReady(kReadyLimit)) << s.Log();
  const auto fake = FakePid(pid_file);
  ASSERT_TRUE(fake) << "dns-sd was not started";
  EXPECT_FALSE(Gone(*fake));

  ASSERT_TRUE(s.proc.Signal(SIGKILL));
  EXPECT_EQ(s.proc.Wait(kEndLimit), 128 + SIGKILL);
  EXPECT_TRUE(testutil::WaitUntil([&] { return Gone(*fake); }, 5s))
      << "dns-sd outlived the service";
}

// Where nothing ends the advertisement tool with a killed service (macOS), the next start finds
// it through the record the service keeps, ~/.tallo/advertiser.pid (process id, then the
// arguments, each ended by a NUL byte), and stops it.
TEST_F(ServeGuardTest, AdvertiserLeftByAKilledServiceIsStoppedAtTheNextStart) {
  const fs::path pid_file = dir_ / "stale.pid";
  FakeTool(bin_ / "dns-sd", pid_file);
  const std::vector<std::string> args = {
      (bin_ / "dns-sd").string(), "-R", "desk", "_tallo._tcp", "local", "47600",
      "fp=0123456789abcdef"};
  Child stale = testutil::StartChild(args, Env());
  const auto pid = FakePid(pid_file);
  ASSERT_TRUE(pid);
  std::string record = std::to_string(stale.Pid()) + '\0';
  for (const auto& a : args) record += a + '\0';
  testutil::WriteFile(home_ / ".tallo" / "advertiser.pid", record);

  Started s = Start();
  ASSERT_TRUE(s.ReadUntilReady(kReadyLimit)) << s.Log();
  EXPECT_NE(s.Log().find("stopped the advertisement tool (pid " + std::to_string(stale.Pid()) +
                         ") that an earlier run left behind\n"),
            std::string::npos)
      << s.Log();
  EXPECT_EQ(stale.Wait(5s), 128 + SIGKILL) << "the stale tool is still running";
  // The service's own tool is recorded in its place.
  const std::string now = testutil::ReadFile(home_ / ".tallo" / "advertiser.pid");
  EXPECT_NE(now, "");
  EXPECT_FALSE(now.starts_with(std::to_string(stale.Pid()) + '\0'));
  ASSERT_TRUE(s.proc.Signal(SIGTERM));
  EXPECT_EQ(s.proc.Wait(kEndLimit), 0);
  EXPECT_FALSE(fs::exists(home_ / ".tallo" / "advertiser.pid")) << "removed with the tool";
}

// A stop request while start-up waits for an outside tool that hangs takes effect within about
// a second, and the tool goes with the service.
TEST_F(ServeGuardTest, StopWhileAToolHangsDuringStartUp) {
  const struct {
    const char* tool;
    std::vector<std::string> env;
    std::vector<std::string> args;
  } cases[] = {
      // The keychain tool that reads the pairing secret.
      {"security", {"TALLO_KEYSTORE=security", "TALLO_PLATFORM=mac"}, {}},
      // The computer's name for the cloud pusher (the relay is never reached).
      {"scutil", {"TALLO_PLATFORM=mac"}, {"--relay", "http://127.0.0.1:9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const fs::path tool = dir_ / c.tool;
    const fs::path pid_file = dir_ / (std::string(c.tool) + ".pid");
    FakeTool(tool, pid_file);
    extra_env_ = c.env;
    extra_env_.push_back(std::string("TALLO_TOOL_") +
                         (c.tool == std::string("security") ? "SECURITY" : "SCUTIL") + "=" +
                         tool.string());
    Started s = Start(c.args);
    const auto fake = FakePid(pid_file);
    ASSERT_TRUE(fake) << "the tool was not started: " << s.Log();

    const auto sent = Clock::now();
    ASSERT_TRUE(s.proc.Signal(SIGTERM));
    const auto status = s.proc.Wait(5s);
    const auto took = Clock::now() - sent;
    if (!status) s.proc.KillAndWait();
    EXPECT_EQ(status, 0) << s.Log();
    EXPECT_LT(took, 1500ms);
    while (auto line = s.proc.NextErrLine(0ms)) s.lines.push_back(*line);
    EXPECT_TRUE(s.lines.size() == 1 &&
                s.lines[0].ends_with(" received terminated during start-up; exiting"))
        << s.Log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(SocketFile()))) << "nothing was set up";
#ifdef __linux__
    EXPECT_TRUE(testutil::WaitUntil([&] { return Gone(*fake); }, 5s))
        << c.tool << " outlived the service";
#endif
    fs::remove(pid_file);
  }
}

// The service's side of a phone connection has TCP keepalive on, so a phone that vanished
// without closing is noticed (Linux: the keepalive timer shows in /proc/net/tcp).
TEST_F(ServeGuardTest, PhoneConnectionsHaveKeepAlive) {
  if (!fs::exists("/proc/net/tcp")) GTEST_SKIP() << "needs /proc/net/tcp";
  Started s = Start();
  ASSERT_TRUE(s.ReadUntilReady(kReadyLimit)) << s.Log();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(s.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int phone_port = ntohs(sa.sin_port);

  // The service's end of the connection: local port = the service's, remote = the phone's. Its
  // "tr" column is 2 while the keepalive timer runs (0 without a timer).
  std::optional<int> timer;
  const bool seen = testutil::WaitUntil(
      [&] {
        std::istringstream table(testutil::ReadFile("/proc/net/tcp"));
        std::string line;
        std::getline(table, line);  // header
        while (std::getline(table, line)) {
          std::istringstream row(line);
          std::string slot, local, remote, state, queues, timers;
          row >> slot >> local >> remote >> state >> queues >> timers;
          if (state != "01") continue;  // established
          if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != s.port) continue;
          if (std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) != phone_port) continue;
          timer = std::stoi(timers.substr(0, timers.find(':')), nullptr, 16);
          return *timer == 2;
        }
        return false;
      },
      5s);
  ::close(fd);
  EXPECT_TRUE(seen) << "keepalive timer of the service's end: "
                    << (timer ? std::to_string(*timer) : "no such row");
  ASSERT_TRUE(s.proc.Signal(SIGTERM));
  EXPECT_EQ(s.proc.Wait(kEndLimit), 0);
}

}  // namespace
}  // namespace tallo::serve_guard_e2e

// What the end-to-end tests of `tallo-agent serve` (tests/serve_*_e2e_test.cc) share: the real
// service with its real peers — hook commands fed the AI tools' recorded inputs, tallo-phone on
// the LAN channel and tallo-relay as the cloud relay — all on 127.0.0.1, with HOME in a fresh
// folder, the file key store, and a PATH the test controls (no real dns-sd or avahi; a fake dns-sd
// where the advertisement is under test).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "testutil/testutil.h"

namespace tallo::serve_e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Proc = Child;
namespace e2e = testutil;
using Frame = nlohmann::ordered_json;
using nlohmann::json;
namespace fs = std::filesystem;

inline const std::string kAgent = testutil::AgentPath();
inline const std::string kPhone = testutil::BinDir() / "tallo-phone";
inline const std::string kRelay = testutil::BinDir() / "tallo-relay";

// Deadlines for things that should happen at once; generous for a loaded machine.
inline constexpr auto kStartLimit = 20s;
inline constexpr auto kFrameLimit = 10s;
inline constexpr auto kExitLimit = 15s;
// How much later than its due time a timed transition may show on a loaded machine.
inline constexpr auto kSlack = 3s;

inline const std::string kPrompt = "claude-UserPromptSubmit.json";
inline const std::string kCodexPrompt = "codex-UserPromptSubmit.json";

inline std::string SessionOf(const std::string& fixture) {
  return json::parse(e2e::ReadFile(e2e::HookFixture(fixture))).at("session_id").get<std::string>();
}

// The name the service gives itself in frames and in the advertisement: the host name as the
// system reports it, or "desktop".
inline std::string LanIdentity() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "desktop";
  return buf;
}

inline int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// A running `tallo-agent serve` whose log is read line by line; every message is kept.
class Service {
 public:
  Service(std::vector<std::string> args, std::vector<std::string> env)
      : proc_(e2e::StartChild(Argv(std::move(args)), std::move(env))) {}

  // Reads log lines until the ready line; false (with the reason reported) when the service
  // ends or stays silent first.
  bool WaitReady() {
    static const std::regex kReady(
        R"(^tallo-agent serve: LAN on 127\.0\.0\.1:(\d+), hook socket ready, relayId=([A-Za-z0-9_-]{22})$)");
    auto line = WaitLog([](const std::string& m) { return m.starts_with("tallo-agent serve: "); },
                        kStartLimit);
    std::smatch m;
    if (!line || !std::regex_match(*line, m, kReady)) {
      ADD_FAILURE() << "no ready line; log so far:\n" << Log() << proc_.Err();
      return false;
    }
    port_ = std::stoi(m[1].str());
    relay_id_ = m[2].str();
    EXPECT_GT(port_, 0);
    return port_ > 0;
  }

  // Reads log lines until one whose message satisfies `match`, which it returns; nullopt at the
  // deadline or when the log has ended.
  std::optional<std::string> WaitLog(const std::function<bool(const std::string&)>& match,
                                     std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = proc_.NextErrLine(std::max(left, 0ms));
      if (!line) return std::nullopt;
      messages_.push_back(Message(*line));
      if (match(messages_.back())) return messages_.back();
    }
  }
  std::optional<std::string> WaitLog(const std::string& exact, std::chrono::milliseconds limit) {
    return WaitLog([&](const std::string& m) { return m == exact; }, limit);
  }

  // Sends `sig`, then waits for the exit.
  std::optional<int> Stop(int sig) {
    EXPECT_TRUE(proc_.Signal(sig));
    return WaitExit();
  }
  // Waits for the exit and takes the rest of the log; the exit status or nullopt.
  std::optional<int> WaitExit() {
    auto status = proc_.Wait(kExitLimit);
    while (auto line = proc_.NextErrLine(0ms)) messages_.push_back(Message(*line));
    return status;
  }

  bool LoggedStartingWith(const std::string& prefix) const {
    return std::any_of(messages_.begin(), messages_.end(),
                       [&](const std::string& m) { return m.starts_with(prefix); });
  }
  std::string Log() const {
    std::string all;
    for (const auto& m : messages_) all += m + "\n";
    return all;
  }

  const std::vector<std::string>& Messages() const { return messages_; }
  int Port() const { return port_; }
  const std::string& RelayId() const { return relay_id_; }
  pid_t Pid() const { return proc_.Pid(); }

 private:
  static std::vector<std::string> Argv(std::vector<std::string> args) {
    args.insert(args.begin(), {kAgent, "serve"});
    return args;
  }
  // The message of one log line, after checking its "YYYY/MM/DD HH:MM:SS " prefix.
  static std::string Message(const std::string& line) {
    static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(line, kPrefix)) << "log line without its time prefix: " << line;
    return line.size() >= 20 ? line.substr(20) : line;
  }

  Proc proc_;
  std::vector<std::string> messages_;
  int port_ = 0;
  std::string relay_id_;
};

// A tallo-phone connected to the service on loopback; every frame it prints is checked.
class Phone {
 public:
  // A `late` phone may see a gap in the sequence numbers right after its first frame: that frame
  // is the replayed last state, and heartbeats sent before it connected are not replayed.
  Phone(const std::vector<std::string>& key_args, int port, std::vector<std::string> env,
        bool late = false)
      : proc_(e2e::StartChild(Argv(key_args, port), std::move(env))), late_(late) {}

  // The next frame, checked: version, source, time, link status and key order for its type,
  // and a sequence number one more than the previous frame's.
  std::optional<Frame> Next(std::chrono::milliseconds limit = kFrameLimit) {
    auto line = proc_.NextOutLine(limit);
    if (!line) {
      ADD_FAILURE() << "the phone got no frame in time; its errors: " << proc_.Err();
      return std::nullopt;
    }
    Frame f = Frame::parse(*line, nullptr, false);
    if (f.is_discarded() || !f.is_object()) {
      ADD_FAILURE() << "the phone printed no frame: " << *line;
      return std::nullopt;
    }
    const std::string type = f.value("type", "");
    std::vector<std::string> keys, want = {"v", "type", "src", "seq", "ts", "l1"};
    for (const auto& item : f.items()) keys.push_back(item.key());
    if (type == "state") want.push_back("slots");
    EXPECT_EQ(keys, want) << *line;
    EXPECT_TRUE(type == "state" || type == "heartbeat" || type == "bye") << *line;
    EXPECT_EQ(f.value("v", 0), 1) << *line;
    EXPECT_EQ(f.value("src", ""), LanIdentity()) << *line;
    EXPECT_EQ(f.value("l1", ""), type == "bye" ? "TRANSPORT_FAIL" : "OK") << *line;
    EXPECT_LE(std::abs(f.value("ts", int64_t{0}) - UnixNow()), 30) << *line;
    const uint64_t seq = f.value("seq", uint64_t{0});
    if (!last_seq_) {
      EXPECT_GE(seq, 1u) << *line;
    } else if (late_ && frames_ == 1) {
      EXPECT_GT(seq, *last_seq_) << *line;
    } else {
      EXPECT_EQ(seq, *last_seq_ + 1) << *line;
    }
    last_seq_ = seq;
    ++frames_;
    return f;
  }

  // The next frame that is not a heartbeat (heartbeats are checked and passed over).
  std::optional<Frame> NextSkippingHeartbeats(std::chrono::milliseconds limit = kFrameLimit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto f = Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!f || f->value("type", "") != "heartbeat") return f;
    }
  }

  std::optional<uint64_t> LastSeq() const { return last_seq_; }
  Proc& Process() { return proc_; }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& key_args, int port) {
    std::vector<std::string> argv{kPhone};
    argv.insert(argv.end(), key_args.begin(), key_args.end());
    argv.insert(argv.end(), {"--addr", "127.0.0.1:" + std::to_string(port), "--timeout", "120"});
    return argv;
  }

  Proc proc_;
  bool late_;
  size_t frames_ = 0;
  std::optional<uint64_t> last_seq_;
};

// The slots of a state frame, for comparison with a table written as JSON text.
inline Frame Slots(const std::optional<Frame>& f) {
  if (!f || f->value("type", "") != "state") return nullptr;
  return f->at("slots");
}
inline Frame SlotsJSON(const char* text) { return Frame::parse(text); }

// A tallo-relay on a free loopback port, paired with the secret file.
class Relay {
 public:
  Relay(const fs::path& secret_file, std::vector<std::string> flags, std::vector<std::string> env)
      : proc_(e2e::StartChild(Argv(secret_file, std::move(flags)), std::move(env))) {
    auto line = proc_.NextErrLine(kStartLimit);
    const std::string prefix = "tallo-relay: listening on ";
    if (line && line->starts_with(prefix)) {
      base_ = "http://" + line->substr(prefix.size());
    } else {
      ADD_FAILURE() << "the relay did not start: " << line.value_or(proc_.Err());
    }
  }

  // The next report the relay received, as it logs it.
  std::optional<json> NextReport(std::chrono::milliseconds limit = kFrameLimit) {
    auto line = proc_.NextOutLine(limit);
    if (!line) {
      ADD_FAILURE() << "the relay received no report in time";
      return std::nullopt;
    }
    return json::parse(*line);
  }

  const std::string& Base() const { return base_; }
  Proc& Process() { return proc_; }

 private:
  static std::vector<std::string> Argv(const fs::path& secret_file,
                                       std::vector<std::string> flags) {
    std::vector<std::string> argv{kRelay, "--addr", "127.0.0.1:0", "--secret-file",
                                  secret_file.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
  }
  Proc proc_;
  std::string base_;
};

class ServeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Path();
    fs::create_directories(home_ / ".tallo");
    fs::permissions(home_ / ".tallo", fs::perms::owner_all);
    // The service's whole search path: empty unless a test puts a fake tool there.
    fs::create_directories(bin_);
    fs::create_directories(home_ / "fakes");
    e2e::WriteFile(home_ / "fakes" / "scutil", "#!/bin/sh\necho 'Test Desk (2)'\n", 0755);
  }

  void WriteSecret(const std::string& hex) { e2e::WriteFile(SecretFile(), hex); }
  void WriteCountingSecret() { WriteSecret(Counting()["keychain_hex"].get<std::string>()); }
  static json Counting() { return e2e::Vector("secrets", "counting"); }

  // A fake dns-sd that records its process id and arguments, one per line, then stays up like
  // the real tool until it is killed.
  void InstallFakeDnsSd() {
    const std::string tmp = (home_ / "dns-sd.args.tmp").string();
    e2e::WriteFile(bin_ / "dns-sd",
                   "#!/bin/sh\n{ echo $$; printf '%s\\n' \"$@\"; } > '" + tmp + "'\n/bin/mv '" +
                       tmp + "' '" + DnsSdArgs().string() + "'\nexec /bin/sleep 600\n",
                   0755);
  }
  fs::path DnsSdArgs() const { return home_ / "dns-sd.args"; }
  std::vector<std::string> extra_env_;  // added to Env() for every child

  fs::path SecretFile() const { return home_ / ".tallo" / "pairing-secret"; }
  fs::path SocketFile() const { return home_ / ".tallo" / "agent.sock"; }
  std::vector<std::string> PhoneKey() const { return {"--secret-file", SecretFile().string()}; }

  std::vector<std::string> Env() const {
    auto env = e2e::InheritedEnv();
    env.insert(env.end(), {"HOME=" + home_.string(), "TALLO_KEYSTORE=file", "PATH=" + bin_.string(),
                           "TALLO_TOOL_SCUTIL=" + (home_ / "fakes" / "scutil").string()});
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  // A started service, or null (with the failure reported) when it did not become ready.
  std::unique_ptr<Service> StartServe(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--addr", "127.0.0.1:0"});
    auto s = std::make_unique<Service>(std::move(args), Env());
    if (!s->WaitReady()) return nullptr;
    return s;
  }

  // Runs the agent to its end with `input` on standard input (none: /dev/null).
  RunResult RunAgent(std::vector<std::string> args,
                     std::optional<std::string> input = std::nullopt) {
    RunOptions o;
    o.argv = {kAgent};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = Env();
    o.input = std::move(input);
    o.timeout = kExitLimit;
    return e2e::RunToEnd(std::move(o));
  }

  // Runs `tallo-agent hook <args>` with a recorded hook input on standard input; the hook is
  // silent and ends with status 0 whatever happens.
  void Hook(std::vector<std::string> args, const std::string& fixture) {
    args.insert(args.begin(), "hook");
    const auto run = RunAgent(std::move(args), e2e::ReadFile(e2e::HookFixture(fixture)));
    EXPECT_EQ(run.exit_code, 0) << fixture;
    EXPECT_EQ(run.out + run.err, "") << fixture;
  }

  // Runs `tallo-agent hook <args>` with `input` (a recorded hook input the test changed) on
  // standard input and `env` added to the environment, as Hook does.
  void HookInput(std::vector<std::string> args, const std::string& input,
                 std::vector<std::string> env = {}) {
    args.insert(args.begin(), "hook");
    const auto saved = extra_env_;
    extra_env_.insert(extra_env_.end(), env.begin(), env.end());
    const auto run = RunAgent(std::move(args), input);
    extra_env_ = saved;
    EXPECT_EQ(run.exit_code, 0) << input;
    EXPECT_EQ(run.out + run.err, "") << input;
  }

  e2e::TempDir dir_{"tallo-serve-e2e"};
  fs::path home_;
  fs::path bin_ = dir_ / "bin";
};

}  // namespace tallo::serve_e2e

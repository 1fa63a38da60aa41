// End to end: the real `tallo-agent serve` with its real peers — hook commands fed the AI tools'
// recorded inputs, tallo-phone on the LAN channel and tallo-relay as the cloud relay — all on
// 127.0.0.1, with HOME in a fresh folder, the file key store, and a PATH the test controls (no
// real dns-sd or avahi; a fake dns-sd where the advertisement is under test).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "testutil/testutil.h"

namespace tallo::serve_e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Proc = Child;
namespace e2e = testutil;
using Frame = nlohmann::ordered_json;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kAgent = testutil::AgentPath();
const std::string kPhone = testutil::BinDir() / "tallo-phone";
const std::string kRelay = testutil::BinDir() / "tallo-relay";

// Deadlines for things that should happen at once; generous for a loaded machine.
constexpr auto kStartLimit = 20s;
constexpr auto kFrameLimit = 10s;
constexpr auto kExitLimit = 15s;
// How much later than its due time a timed transition may show on a loaded machine.
constexpr auto kSlack = 3s;

const std::string kPrompt = "claude-UserPromptSubmit.json";
const std::string kCodexPrompt = "codex-UserPromptSubmit.json";

std::string SessionOf(const std::string& fixture) {
  return json::parse(e2e::ReadFile(e2e::HookFixture(fixture))).at("session_id").get<std::string>();
}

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

// The name the service gives itself in frames and in the advertisement: the host name as the
// system reports it, or "desktop".
std::string LanIdentity() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "desktop";
  return buf;
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Whether the service process `pid` has libcurl mapped into its memory.
bool MapsLibcurl(pid_t pid) {
  const std::string maps = e2e::ReadFile("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_NE(maps.find("tallo-agent"), std::string::npos) << "no memory map of the service " << pid;
  return maps.find("libcurl") != std::string::npos;
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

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
Frame Slots(const std::optional<Frame>& f) {
  if (!f || f->value("type", "") != "state") return nullptr;
  return f->at("slots");
}
Frame SlotsJSON(const char* text) { return Frame::parse(text); }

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

// For each golden secret: the advertisement names this host, the bound port and the key's
// fingerprint; the ready line names the relay identifier; the tool is gone after the service.
TEST_F(ServeE2ETest, AdvertisesThroughDnsSdAndStopsItOnExit) {
  InstallFakeDnsSd();
  for (const char* name : {"zeros", "counting", "ones"}) {
    SCOPED_TRACE(name);
    const json v = e2e::Vector("secrets", name);
    WriteSecret(v["keychain_hex"].get<std::string>());
    std::error_code ec;
    fs::remove(DnsSdArgs(), ec);
    auto serve = StartServe();
    ASSERT_TRUE(serve);
    const std::string port = std::to_string(serve->Port());
    const std::string fp = v["fingerprint"].get<std::string>();
    EXPECT_EQ(serve->RelayId(), v["relay_id_text"].get<std::string>());
    EXPECT_EQ(serve->Messages(), (std::vector<std::string>{
                                     "mDNS: advertising _tallo._tcp as " + LanIdentity() +
                                         " fp=" + fp + " port=" + port,
                                     "tallo-agent serve: LAN on 127.0.0.1:" + port +
                                         ", hook socket ready, relayId=" + serve->RelayId(),
                                 }));

    ASSERT_TRUE(e2e::WaitUntil([&] { return fs::exists(DnsSdArgs()); }, kStartLimit))
        << "dns-sd was not started";
    std::vector<std::string> args;
    std::istringstream lines(e2e::ReadFile(DnsSdArgs()));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    ASSERT_FALSE(args.empty());
    const pid_t fake = std::stoi(args.front());
    args.erase(args.begin());
    EXPECT_EQ(args, (std::vector<std::string>{"-R", LanIdentity(), "_tallo._tcp", "local", port,
                                              "fp=" + fp}));
    EXPECT_FALSE(ProcessGone(fake)) << "dns-sd keeps running with the service";

    EXPECT_EQ(serve->Stop(SIGTERM), 0);
    EXPECT_TRUE(ProcessGone(fake)) << "dns-sd is killed and reaped before the service ends";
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

TEST_F(ServeE2ETest, WithoutDnsSdThePhoneIsServedByAddress) {
  WriteCountingSecret();
  auto serve = StartServe();
  ASSERT_TRUE(serve);
  ASSERT_EQ(serve->Messages().size(), 2u) << serve->Log();
  const std::string& note = serve->Messages().front();
  EXPECT_TRUE(note.starts_with("mDNS advertise unavailable (discovery: dns-sd not found: "))
      << note;
  EXPECT_TRUE(note.ends_with(") \u2014 phone will need a manual address")) << note;
  Hook({"--tool", "claude"}, kPrompt);
  Phone phone(PhoneKey(), serve->Port(), Env());
  EXPECT_EQ(Slots(phone.Next()), SlotsJSON(R"([{"slot":0,"tool":"claude","state":"BUSY"}])"));
  EXPECT_EQ(serve->Stop(SIGTERM), 0);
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
}  // namespace tallo::serve_e2e

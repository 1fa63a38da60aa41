// Runs the real `tallo-agent hook` against a listener of this test, with HOME in a fresh
// directory, feeding the hook records the AI tools really send.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agentipc/agentipc.h"
#include "base/json.h"
#include "base/process.h"
#include "testutil/testutil.h"

namespace tallo::hook_e2e {
namespace {

using namespace std::chrono_literals;
using agentipc::Event;
namespace fs = std::filesystem;

// Result of one agent run: the wait outcome, both captured streams, and the time from just before
// the start to after the wait, used by the quick-exit check.
struct HookRun {
  std::optional<int> status;  // exit status (128 + signal when killed); none when it hung
  std::string out, err;
  std::chrono::steady_clock::duration took{};
  // False also when status is empty, so a run that hung counts as a failure.
  bool Exited0() const { return status == 0; }
};

// Starts the agent with `args`, writes `input` to its standard input and, unless
// `keep_stdin_open`, closes it; `while_running` runs with the child's pid before the wait.
HookRun RunAgent(const std::vector<std::string>& args, const std::string& input,
                 const std::vector<std::string>& env, bool keep_stdin_open = false,
                 const std::function<void(pid_t)>& while_running = nullptr) {
  ChildOptions options;
  options.argv = {testutil::AgentPath()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = env;
  // All three streams are piped so the test can feed input and capture both outputs.
  options.pipe_in = options.pipe_out = options.pipe_err = true;
  HookRun run;
  const auto start = std::chrono::steady_clock::now();
  auto child = Child::Start(options);
  // A child that cannot start fails the test and returns a run with no status.
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return run;
  }
  // The hook may stop reading early; that is no failure of the test.
  (void)child->WriteInput(input);
  // Closing input gives the hook end of file; keeping it open lets a test hold the hook blocked on
  // reading.
  if (!keep_stdin_open) child->CloseInput();
  // The callback runs before the wait, while the child is still alive, so it can signal it.
  if (while_running) while_running(child->Pid());
  // An empty status after the 30 s bound means the hook hung.
  run.status = child->Wait(30s);
  run.took = std::chrono::steady_clock::now() - start;
  run.out = child->Out();
  run.err = child->Err();
  return run;
}

// One recorded hook input file and the fields its event is expected to carry.
struct Fixture {
  std::string name;
  std::string tool;  // "claude" or "codex", from the file name
  std::string input;
  std::string kind, session, message;
};

std::vector<Fixture> LoadFixtures() {
  std::vector<Fixture> all;
  for (const auto& entry :
       fs::directory_iterator(testutil::TestDataDir() / "fixtures" / "hook-stdin")) {
    if (entry.path().extension() != ".json") continue;
    Fixture f;
    f.name = entry.path().filename().string();
    // The tool is the file name up to its first dash, e.g. "claude-Notification-idle_prompt.json"
    // gives "claude"; a name with no dash gives the whole name.
    f.tool = f.name.substr(0, f.name.find('-'));
    f.input = testutil::ReadFile(entry.path());
    const auto json = ParseJson(f.input);
    // A file that does not parse is reported and then skipped.
    EXPECT_TRUE(json && json->is_object()) << f.name;
    if (!json) continue;
    // Missing keys give empty strings, which the received event must then match.
    f.kind = json->value("hook_event_name", "");
    f.session = json->value("session_id", "");
    f.message = json->value("message", "");
    all.push_back(std::move(f));
  }
  // Sorted by name because directory iteration order is unspecified; the events are matched to
  // fixtures in this order.
  std::sort(all.begin(), all.end(),
            [](const Fixture& a, const Fixture& b) { return a.name < b.name; });
  return all;
}

class HookE2ETest : public ::testing::Test {
 protected:
  // Points this process's socket path at home_/.tallo/agent.sock, where the hook, run with HOME
  // set to home_, is expected to connect.
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    agentipc::SetSocketPath(
        [this]() -> Result<std::string> { return home_ + "/.tallo/agent.sock"; });
  }
  // The listener goes before the getter is cleared; the getter captures this, so it must not
  // outlive the fixture.
  void TearDown() override {
    if (listener_) (void)listener_->Close();
    listener_.reset();
    agentipc::SetSocketPath(nullptr);
  }

  // Not called from SetUp, so a test can first run the hook with no listener at all.
  void StartService() {
    auto ln = agentipc::Listener::Listen(io_);
    ASSERT_TRUE(ln) << ln.error().Message();
    listener_ = std::move(*ln);
  }

  // The environment of a hook process: HOME points at the test's home, nothing else of ours.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    // PATH is fixed rather than inherited, so the hook sees nothing of the test's own environment
    // beyond what a case adds.
    std::vector<std::string> env = {"HOME=" + home_, "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // The next event the service receives, within a bounded wait.
  std::optional<Event> NextEvent() {
    // The outer optional is set once the receive has finished; the inner one holds the event or
    // none, and shared ownership keeps it valid if the coroutine outlives this call.
    auto got = std::make_shared<std::optional<std::optional<Event>>>();
    // The receive runs as a detached coroutine on io_ and only makes progress while the loop below
    // drives io_.
    asio::co_spawn(
        io_,
        [](agentipc::Listener& l, auto out) -> asio::awaitable<void> {
          *out = co_await l.Receive();
        }(*listener_, got),
        asio::detached);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!got->has_value() && std::chrono::steady_clock::now() < end) {
      // run_one_for leaves io_ stopped once it runs out of work, and a stopped context runs
      // nothing until restarted.
      if (io_.stopped()) io_.restart();
      // Short slices let the 5 s deadline be checked between handlers.
      io_.run_one_for(50ms);
    }
    EXPECT_TRUE(got->has_value()) << "no event within 5 s";
    // On timeout the receive stays pending on the listener, and a later call spawns another one.
    return got->has_value() ? **got : std::nullopt;
  }

  // Declared before home_, which is initialised from it, so this member order must stay.
  testutil::TempDir dir_{"tallo-hook-home"};
  std::string home_ = dir_.Str();
  asio::io_context io_;
  std::unique_ptr<agentipc::Listener> listener_;
};

void ExpectQuietSuccess(const HookRun& run, const std::string& what) {
  EXPECT_TRUE(run.Exited0()) << what << ": exit status " << run.status.value_or(-1);
  EXPECT_EQ(run.out, "") << what;
  EXPECT_EQ(run.err, "") << what;
}

TEST_F(HookE2ETest, EveryRecordedHostInputReachesTheService) {
  const auto fixtures = LoadFixtures();
  // Guards against a missing or mostly empty fixture directory letting the loop pass without
  // checking anything.
  ASSERT_GE(fixtures.size(), 30u);
  // Which notifications wait for the user: the permission prompt and the idle prompt both
  // carry a wait phrase; the elicitation response does not.
  const std::vector<std::string> waiting = {"claude-Notification-idle_prompt.json",
                                            "claude-Notification-permission_prompt.json"};
  StartService();
  for (const auto& f : fixtures) {
    // The seconds read around the run bound the event's timestamp, so the hook must stamp the time
    // it ran rather than a value from the input.
    const auto before = std::time(nullptr);
    const auto run = RunAgent({"hook", "--tool", f.tool}, f.input, Env());
    const auto after = std::time(nullptr);
    ExpectQuietSuccess(run, f.name);
    // Each run is followed at once by reading its event, pairing events one to one with fixtures.
    const auto ev = NextEvent();
    ASSERT_TRUE(ev) << f.name;
    EXPECT_EQ(ev->tool, f.tool) << f.name;
    EXPECT_EQ(ev->kind, f.kind) << f.name;
    EXPECT_EQ(ev->session_id, f.session) << f.name;
    // Only the two listed names may set permission_wait.
    EXPECT_EQ(ev->permission_wait,
              std::find(waiting.begin(), waiting.end(), f.name) != waiting.end())
        << f.name;
    EXPECT_GE(ev->ts, before) << f.name;
    EXPECT_LE(ev->ts, after) << f.name;
  }
}

TEST_F(HookE2ETest, FlagsAndEnvironmentShapeTheEvent) {
  const std::string post = R"({"hook_event_name":"PostToolUse","session_id":"s1"})";
  const std::string stop_no_session = R"({"hook_event_name":"Stop"})";
  // The last case writes part of its message in capitals and still sets permission_wait; the
  // "non-flag" case shows that "--bogus" after "extra" is not parsed at all.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> env;
    // Filled in order tool, kind, session_id, ts, permission_wait, as the fields compared in the
    // first test show.
    Event want;  // ts not compared
  } cases[] = {
      {"codex stop",
       {"hook", "--tool", "codex"},
       R"({"hook_event_name":"Stop","session_id":"s1"})",
       {},
       {"codex", "Stop", "s1", 0, false}},
      {"tool defaults to claude", {"hook"}, post, {}, {"claude", "PostToolUse", "s1", 0, false}},
      {"--event wins over stdin",
       {"hook", "--event", "PreToolUse"},
       post,
       {},
       {"claude", "PreToolUse", "s1", 0, false}},
      {"single dash and = form",
       {"hook", "-tool=codex", "-event=Stop"},
       post,
       {},
       {"codex", "Stop", "s1", 0, false}},
      {"session from the environment",
       {"hook"},
       stop_no_session,
       {"CLAUDE_CODE_SESSION_ID=env-s"},
       {"claude", "Stop", "env-s", 0, false}},
      {"stdin session wins over the environment",
       {"hook"},
       post,
       {"CLAUDE_CODE_SESSION_ID=env-s"},
       {"claude", "PostToolUse", "s1", 0, false}},
      {"no session at all", {"hook"}, stop_no_session, {}, {"claude", "Stop", "", 0, false}},
      {"input not JSON, kind from the flag",
       {"hook", "--event", "Stop"},
       "not json",
       {"CLAUDE_CODE_SESSION_ID=e"},
       {"claude", "Stop", "e", 0, false}},
      {"non-flag argument ends the flags",
       {"hook", "--tool", "codex", "extra", "--bogus"},
       post,
       {},
       {"codex", "PostToolUse", "s1", 0, false}},
      {"permission notification",
       {"hook"},
       R"({"hook_event_name":"Notification","message":"Claude NEEDS your permission","session_id":"n"})",
       {},
       {"claude", "Notification", "n", 0, true}},
  };
  StartService();
  for (const auto& c : cases) {
    ExpectQuietSuccess(RunAgent(c.args, c.input, Env(c.env)), c.name);
    auto ev = NextEvent();
    ASSERT_TRUE(ev) << c.name;
    // The timestamp depends on the clock, so it is zeroed before the whole event is compared.
    ev->ts = 0;
    EXPECT_EQ(*ev, c.want) << c.name;
  }
}

TEST_F(HookE2ETest, RunsThatDeliverNothing) {
  const std::string stop = R"({"hook_event_name":"Stop","session_id":"s1"})";
  // Each input must be dropped by the hook while it still exits with status 0 and prints nothing.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"unrecognised flag", {"hook", "--bogus"}, stop},
      {"flag without its value", {"hook", "--tool"}, stop},
      {"help request", {"hook", "-h"}, stop},
      {"bad flag syntax", {"hook", "---tool=x"}, stop},
      {"no kind anywhere", {"hook"}, R"({"session_id":"s1"})"},
      {"empty input and no --event", {"hook"}, ""},
  };
  StartService();
  // The debug path is set for every case yet must never be created: these runs end before a record
  // is written.
  const std::string debug = home_ + "/debug.log";
  for (const auto& c : cases) {
    ExpectQuietSuccess(RunAgent(c.args, c.input, Env({"TALLO_HOOK_DEBUG=" + debug})), c.name);
    // A marker run afterwards is the next event the service sees: nothing came before it.
    ExpectQuietSuccess(RunAgent({"hook", "--event", "Marker"}, "", Env()), c.name);
    auto ev = NextEvent();
    ASSERT_TRUE(ev) << c.name;
    EXPECT_EQ(ev->kind, "Marker") << c.name;
  }
  // Checked once after all cases, so no case may have created the file.
  EXPECT_FALSE(fs::exists(debug));
}

TEST_F(HookE2ETest, NoServiceStillEndsQuicklyAndQuietly) {
  const std::string stop = R"({"hook_event_name":"Stop","session_id":"s1"})";
  // Runs before StartService, so nothing exists at the socket path.
  const auto run = RunAgent({"hook"}, stop, Env());
  ExpectQuietSuccess(run, "no socket");
  // The bound shows the hook gives up at once rather than waiting or retrying.
  EXPECT_LT(run.took, 1s);
  // A socket file left by a dead service: refused at once, still status 0.
  StartService();
  listener_.reset();
  // O_CREAT puts a plain file at the socket path whatever the dropped listener left there, so the
  // hook meets a path nobody listens on.
  ASSERT_EQ(::close(::open((home_ + "/.tallo/agent.sock").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ExpectQuietSuccess(RunAgent({"hook"}, stop, Env()), "stale file");
  // HOME unusable for the socket: status 0 as well.
  ExpectQuietSuccess(RunAgent({"hook"}, stop, {"HOME=/nonexistent/dir"}), "bad home");
}

// Whether process `pid` has a handler installed for `sig`.
bool HasHandler(pid_t pid, int sig) {
  // SigCgt in the Linux per-process status file is a hex mask of caught signals, bit sig-1
  // standing for signal sig; e.g. SIGTERM, 15, is bit 14.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  // False when the file cannot be read, e.g. once the process has ended; the wait loop then times
  // out.
  return false;
}

// Waits (bounded) until the hook has installed its handlers. SIGPROF is the last one it sets
// and one no sanitizer runtime catches, so its handler means all of them are in place.
void WaitForHandlers(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Polls every millisecond for up to 5 s; on timeout the caller still sends the signal.
  while (!HasHandler(pid, SIGPROF)) {
    if (std::chrono::steady_clock::now() >= end) {
      ADD_FAILURE() << "the hook set no handlers within 5 s";
      return;
    }
    ::usleep(1000);
  }
}

TEST_F(HookE2ETest, SignalsEndTheHookWithStatusZero) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "needs /proc to see the hook's handlers";
  // SIGSEGV and SIGABRT are included, and the hook must turn them into status 0 as well.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGSEGV, SIGABRT}) {
    // The hook blocks reading its standard input until the signal comes.
    const auto run = RunAgent({"hook"}, "{", Env(), /*keep_stdin_open=*/true, [sig](pid_t pid) {
      WaitForHandlers(pid);
      ::kill(pid, sig);
    });
    ExpectQuietSuccess(run, strsignal(sig));
  }
}

TEST_F(HookE2ETest, DebugRecordHoldsFieldNamesOnly) {
  StartService();
  const std::string debug = home_ + "/hook-debug.log";
  // Every value starts with "secret", so the later search shows no value reached the record.
  const std::string input =
      R"({"session_id":"secret-session","hook_event_name":"PostToolUse","tool_response":{"stdout":"secret-out","stderr":"secret-err"}})";
  // TZ=UTC0 makes the record's timestamp UTC, which the "Z" checked below relies on.
  ExpectQuietSuccess(RunAgent({"hook"}, input, Env({"TALLO_HOOK_DEBUG=" + debug, "TZ=UTC0"})),
                     "record");
  // Each run must still deliver its event; writing a debug record does not replace delivery.
  ASSERT_TRUE(NextEvent());

  const std::string note =
      R"({"hook_event_name":"Notification","message":"Claude needs \"you\"","session_id":"secret-session"})";
  ExpectQuietSuccess(RunAgent({"hook"}, note, Env({"TALLO_HOOK_DEBUG=" + debug, "TZ=UTC0"})),
                     "note");
  ASSERT_TRUE(NextEvent());

  struct stat st{};
  ASSERT_EQ(::stat(debug.c_str(), &st), 0);
  // The record file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testutil::ReadFile(debug);
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << text;
  // Key names come sorted, nested ones as dotted paths, so tool_response.stderr precedes
  // tool_response.stdout; the timestamp ends in Z right before kind.
  EXPECT_TRUE(lines[0].ends_with(
      "Z kind=PostToolUse fields=[hook_event_name session_id tool_response tool_response.stderr "
      "tool_response.stdout]"))
      << lines[0];
  // For a Notification the message is appended in quotes with its inner quotes backslash-escaped,
  // while the session value still never appears.
  EXPECT_TRUE(
      lines[1].ends_with("Z kind=Notification fields=[hook_event_name message session_id] "
                         "message=\"Claude needs \\\"you\\\"\""))
      << lines[1];
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // The file ends with a line feed, so each record is one whole line.
  EXPECT_EQ(text.back(), '\n');
}

// The kind (from --event or the input) and the input's key names come from whoever runs the
// hook: the record escapes them like the service log, so ESC, CR and a forged line never reach
// the file raw.
TEST_F(HookE2ETest, DebugRecordCannotBeForged) {
  const std::string debug = home_ + "/hook-debug.log";
  // The leading line feed would start a record of its own if it were written raw.
  const std::string forged = "\n2026-12-15T02:29:07Z kind=Forged fields=[]";
  const auto env = Env({"TALLO_HOOK_DEBUG=" + debug, "TZ=UTC0"});
  // Here the kind arrives through --event, with control bytes and the forged line appended.
  ExpectQuietSuccess(RunAgent({"hook", "--event", "Stop\x1b[2J\r" + forged}, "{}", env), "flag");
  ExpectQuietSuccess(
      RunAgent({"hook"},
               R"({"hook_event_name":"Stop\u001b]0;x\u0007\r\n2026-12-15T02:29:07Z kind=Forged",)"
               R"("k\r\n2026-12-15T02:29:07Z kind=Forged fields=[]":1,"session_id":"s"})",
               env),
      "input");

  const std::string text = testutil::ReadFile(debug);
  // Two runs give exactly two line feeds, so the injected ones were escaped rather than written.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find('\a'), std::string::npos) << text;
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << text;
  // The flag's kind appears as escaped text, followed by the record's own empty field list since
  // the input "{}" has no keys.
  EXPECT_TRUE(lines[0].ends_with(
      "Z kind=Stop\\x1b[2J\\r\\n2026-12-15T02:29:07Z kind=Forged fields=[] fields=[]"))
      << lines[0];
  // The bell shows as \a, and the forged key is escaped and sorted among the real ones.
  EXPECT_TRUE(lines[1].ends_with(
      "Z kind=Stop\\x1b]0;x\\a\\r\\n2026-12-15T02:29:07Z kind=Forged fields=[hook_event_name "
      "k\\r\\n2026-12-15T02:29:07Z kind=Forged fields=[] session_id]"))
      << lines[1];
}

}  // namespace
}  // namespace tallo::hook_e2e

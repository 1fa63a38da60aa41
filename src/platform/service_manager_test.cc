// The service managers: the job definitions they write, the retries of their loading steps, the
// deadline on every tool call, and what they make of the tools' answers (fake launchctl and
// systemctl from tests/fakes; real systemd-analyze where the system has it).
#include "platform/internal/service_manager.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "platform/platform.h"
#include "testutil/testutil.h"

namespace tallo::platform {
namespace {

using namespace std::chrono_literals;
using namespace service_internal;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::ToolCalls;
using testutil::WriteFile;

const std::string kFakes = testutil::FakesDir();

size_t CountVerb(const std::vector<std::vector<std::string>>& calls, std::string_view verb,
                 size_t at) {
  size_t n = 0;
  for (const auto& c : calls) n += c.size() > at && c[at] == verb;
  return n;
}

// ---- Property list ----

TEST(RenderPlistTest, DocumentByteForByte) {
  const DaemonConfig config{"com.vask.tallo.agent",
                            {"/Users/me/Apps & Tools/tallo-agent", "serve", "--addr", ":5000",
                             "--relay", "https://relay.example/v1?a=1&b=<2>"},
                            "/Users/me/.tallo/logs/agent.log"};
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>com.vask.tallo.agent</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>/Users/me/Apps &amp; Tools/tallo-agent</string>\n"
      "\t\t<string>serve</string>\n"
      "\t\t<string>--addr</string>\n"
      "\t\t<string>:5000</string>\n"
      "\t\t<string>--relay</string>\n"
      "\t\t<string>https://relay.example/v1?a=1&amp;b=&lt;2&gt;</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<true/>\n"
      "\t<key>StandardOutPath</key>\n"
      "\t<string>/Users/me/.tallo/logs/agent.log</string>\n"
      "\t<key>StandardErrorPath</key>\n"
      "\t<string>/Users/me/.tallo/logs/agent.log</string>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Background</string>\n"
      "</dict>\n"
      "</plist>\n";
  auto doc = RenderPlist(config);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc, want);
}

TEST(RenderPlistTest, CharacterData) {
  const struct {
    std::string value, want;
  } kCases[] = {
      {"a&b", "a&amp;b"},
      {"<x>", "&lt;x&gt;"},
      {"&amp;", "&amp;amp;"},
      {"say \"hi\" it's", "say \"hi\" it's"},  // fine as character data
      {"tab\tand\nline", "tab\tand\nline"},
      {"张三的 Mac ü", "张三的 Mac ü"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    auto text = XmlText(c.value);
    ASSERT_TRUE(text) << Quote(c.value) << ": " << text.error().Message();
    EXPECT_EQ(*text, c.want) << Quote(c.value);
  }
}

TEST(RenderPlistTest, RefusesWhatXmlCannotCarry) {
  // launchd would refuse (or silently change) a document holding these.
  for (const std::string value : {"a\x01"
                                  "b",
                                  "cr\r", "\x1b[0m", "bad \xff utf-8", "\xef\xbf\xbe"}) {
    auto text = XmlText(value);
    ASSERT_FALSE(text) << Quote(value);
    EXPECT_EQ(text.error().Message(),
              Quote(value) + " holds a character a property list cannot carry");
    auto doc = RenderPlist(
        {"com.vask.tallo.agent", {"/bin/tallo-agent", "serve", "--relay", value}, "/l"});
    EXPECT_FALSE(doc) << Quote(value);
  }
}

// ---- systemd user unit ----

TEST(SystemdWordTest, QuotingTable) {
  const struct {
    std::string arg;
    bool program;
    std::string want;
  } kCases[] = {
      {"serve", false, "serve"},
      {":5000", false, ":5000"},
      {"https://relay.example/v1?a=1&b=2", false, "https://relay.example/v1?a=1&b=2"},
      {"", false, "\"\""},
      {"100%", false, "100%%"},
      {"%h", false, "%%h"},
      {"$HOME", false, "$$HOME"},
      {"${HOME}", false, "$${HOME}"},
      {"a b", false, "\"a b\""},
      {"say \"hi\"", false, "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", false, "\"C:\\\\dir\\\\\""},
      {"it's", false, "\"it's\""},
      {";", false, "\";\""},
      {"a;b", false, "\"a;b\""},
      {"line\nbreak", false, "\"line\\nbreak\""},
      {"tab\there\rx", false, "\"tab\\there\\rx\""},
      {"bell\x07", false, "\"bell\\x07\""},
      {"bad\xff", false, "\"bad\\xff\""},
      {"张三 ü", false, "\"张三 ü\""},
      {"ü%$", false, "ü%%$$"},
      // The program path is not expanded by systemd, so "$" stays single there.
      {"/opt/my apps/$x%y/tallo-agent", true, "\"/opt/my apps/$x%%y/tallo-agent\""},
      {"/usr/local/bin/tallo-agent", true, "/usr/local/bin/tallo-agent"},
  };
  for (const auto& c : kCases) {
    auto word = SystemdWord(c.arg, c.program);
    ASSERT_TRUE(word) << Quote(c.arg) << ": " << word.error().Message();
    EXPECT_EQ(*word, c.want) << Quote(c.arg);
  }
}

TEST(SystemdWordTest, RefusesProgramPathsSystemdWillNotStart) {
  for (const std::string path :
       {"/a\"b/tallo-agent", "/it's/tallo-agent", "/a\\b/tallo-agent", "/a\nb/tallo-agent",
        "/a\x7f"
        "b/tallo-agent"}) {
    auto word = SystemdWord(path, true);
    ASSERT_FALSE(word) << Quote(path);
    EXPECT_TRUE(
        word.error().Message().starts_with("program path " + Quote(path) + " holds a quote"))
        << word.error().Message();
    // As an ordinary argument the same text is fine.
    EXPECT_TRUE(SystemdWord(path, false)) << Quote(path);
  }
}

TEST(RenderSystemdUnitTest, UnitByteForByte) {
  const DaemonConfig config{
      "com.vask.tallo.agent",
      {"/home/me/my bin/tallo-agent", "serve", "--relay", "https://u:p@relay.example/?q=100%"},
      "/home/me/.tallo/logs/agent.log"};
  auto unit = RenderSystemdUnit(config);
  ASSERT_TRUE(unit) << unit.error().Message();
  EXPECT_EQ(
      *unit,
      "[Unit]\n"
      "Description=Tallo agent: AI coding session states for the paired phone\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "ExecStart=\"/home/me/my bin/tallo-agent\" serve --relay https://u:p@relay.example/?q=100%%\n"
      "Restart=always\n"
      "RestartSec=1\n"
      "StandardOutput=append:/home/me/.tallo/logs/agent.log\n"
      "StandardError=append:/home/me/.tallo/logs/agent.log\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n");
}

TEST(RenderSystemdUnitTest, LogPathSpecifiersAndControlCharacters) {
  auto unit = RenderSystemdUnit(
      {"l", {"/bin/tallo-agent", "serve"}, "/home/100% me/.tallo/logs/agent.log"});
  ASSERT_TRUE(unit) << unit.error().Message();
  EXPECT_NE(unit->find("StandardOutput=append:/home/100%% me/.tallo/logs/agent.log\n"),
            std::string::npos)
      << *unit;
  EXPECT_FALSE(RenderSystemdUnit({"l", {"/bin/tallo-agent", "serve"}, "/home/a\nb/agent.log"}));
  EXPECT_FALSE(RenderSystemdUnit({"l", {"/bin/it's/tallo-agent", "serve"}, "/l"}));
}

// The real systemd reads the unit back: the program path it would start is exactly ours, and no
// argument draws a complaint about quoting or escapes.
TEST(RenderSystemdUnitTest, RealSystemdReadsItBack) {
  auto analyze = LookPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  const std::string runtime = dir / "runtime";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // A program that does not exist, so systemd names the path it decoded.
  const std::string program = dir.Str() + "/no such dir/100% $HOME ü/tallo-agent";
  const std::vector<std::string> args = {program,
                                         "serve",
                                         "--addr",
                                         ":5000",
                                         "--relay",
                                         "https://u:p%w$@relay.example/x?a=1&b=\"2\"\\y;",
                                         "",
                                         ";",
                                         "it's",
                                         "line\nbreak\ttab",
                                         "bell\x07",
                                         "bad\xff",
                                         "%h ${HOME} $$",
                                         "张三"};
  auto unit = RenderSystemdUnit({"com.vask.tallo.agent", args, dir.Str() + "/100% logs/agent.log"});
  ASSERT_TRUE(unit) << unit.error().Message();
  const std::string path = dir / "tallo-agent.service";
  WriteFile(path, *unit, 0644);
  RunOptions o;
  o.argv = {*analyze, "verify", "--user", "--man=no", path};
  o.env = std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime, "HOME=" + dir.Str(),
                                   "PATH=/usr/bin:/bin", "SYSTEMD_LOG_COLOR=0"};
  o.merge_err = true;
  o.timeout = 30s;
  auto run = tallo::Run(o);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->out, "tallo-agent.service: Command " + program +
                          " is not executable: No such file or directory\n")
      << *unit;
}

// ---- Retries ----

TEST(RetryToolRunTest, AttemptsAndPauses) {
  const struct {
    const char* name;
    int failures;
    bool retryable;
    int want_calls;
    size_t want_pauses;
    bool want_ok;
  } kCases[] = {
      {"the first attempt works", 0, true, 1, 0, true},
      {"nine fail, the tenth works", 9, true, 10, 9, true},
      {"all ten fail", 10, true, 10, 9, false},
      {"failures beyond ten are not tried", 50, true, 10, 9, false},
      {"a failure not worth retrying ends at once", 50, false, 1, 0, false},
  };
  for (const auto& c : kCases) {
    std::vector<std::chrono::milliseconds> pauses;
    ServiceManagerOptions options;
    options.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
    int calls = 0;
    const ToolRun run = RetryToolRun(
        [&] {
          ToolRun r;
          if (++calls <= c.failures) {
            r.status = Fail("exit status 5");
            r.output = "attempt " + std::to_string(calls);
            r.retryable = c.retryable;
          }
          return r;
        },
        options);
    EXPECT_EQ(calls, c.want_calls) << c.name;
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.want_pauses, 300ms)) << c.name;
    EXPECT_EQ(run.status.has_value(), c.want_ok) << c.name;
    if (!c.want_ok) {
      EXPECT_EQ(run.output, "attempt " + std::to_string(calls)) << c.name;
    }
  }
}

// ---- Managers against the fake tools ----

class FakeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(state_);
    env_.Set("HOME", home_.Str());
    env_.Set("XDG_CONFIG_HOME", home_.Str() + "/xdg");
    for (const char* name : {"LAUNCHCTL", "SYSTEMCTL"}) {
      env_.Set(std::string("TALLO_FAKE_") + name + "_STATE", state_);
      env_.Set(std::string("TALLO_FAKE_") + name + "_LOG", log_);
    }
    for (const char* name : {"TALLO_FAKE_LAUNCHCTL_BOOTSTRAP_FAILS", "TALLO_FAKE_LAUNCHCTL_HANG",
                             "TALLO_FAKE_SYSTEMCTL_NO_BUS", "TALLO_FAKE_SYSTEMCTL_FAIL",
                             "TALLO_FAKE_SYSTEMCTL_HANG", "TALLO_FAKE_SYSTEMCTL_ACTIVE_STATE",
                             "TALLO_TOOL_LAUNCHCTL", "TALLO_TOOL_SYSTEMCTL", "TALLO_PLATFORM"}) {
      env_.Set(name, std::nullopt);
    }
    SetToolPath(Tool::kLaunchctl, kFakes + "/launchctl");
    SetToolPath(Tool::kSystemctl, kFakes + "/systemctl");
    options_.sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
  }
  void TearDown() override {
    SetToolPath(Tool::kLaunchctl, "");
    SetToolPath(Tool::kSystemctl, "");
  }

  TempDir home_;
  const std::string state_ = home_ / "state";
  const std::string log_ = home_ / "calls.log";
  ScopedEnv env_;
  ServiceManagerOptions options_;
  std::vector<std::chrono::milliseconds> pauses_;
};

class LaunchdTest : public FakeToolTest {
 protected:
  // Writes the property list the agent would write and returns its path.
  std::string WritePlist() {
    auto manager = NewLaunchdManager();
    auto path = manager->DefinitionPath();
    EXPECT_TRUE(path);
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
    auto doc = RenderPlist(
        {std::string(kDaemonLabel), {"/bin/tallo-agent", "serve"}, home_ / "agent.log"});
    EXPECT_TRUE(doc);
    WriteFile(*path, *doc, 0644);
    return *path;
  }
  const std::string target_ = fmt::format("gui/{}/{}", ::getuid(), kDaemonLabel);
};

TEST_F(LaunchdTest, LoadUnloadsThenBootstrapsThenKickstarts) {
  const std::string path = WritePlist();
  auto manager = NewLaunchdManager(options_);
  EXPECT_EQ(manager->DefinitionPath().value(),
            home_.Str() + "/Library/LaunchAgents/com.vask.tallo.agent.plist");
  ASSERT_TRUE(manager->Load(path));
  const std::vector<std::vector<std::string>> want = {
      {"bootout", target_},
      {"bootstrap", fmt::format("gui/{}", ::getuid()), path},
      {"kickstart", "-k", target_},
  };
  EXPECT_EQ(ToolCalls(log_), want);
  EXPECT_TRUE(pauses_.empty());
  // Loading again replaces the loaded job.
  ASSERT_TRUE(manager->Load(path));
  EXPECT_EQ(CountVerb(ToolCalls(log_), "bootstrap", 0), 2u);
}

TEST_F(LaunchdTest, BootstrapIsRetriedTenTimes) {
  const std::string path = WritePlist();
  env_.Set("TALLO_FAKE_LAUNCHCTL_BOOTSTRAP_FAILS", "4");
  ASSERT_TRUE(NewLaunchdManager(options_)->Load(path));
  auto calls = ToolCalls(log_);
  EXPECT_EQ(CountVerb(calls, "bootstrap", 0), 5u);
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"kickstart", "-k", target_}));
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(4, 300ms));

  std::filesystem::remove_all(state_);
  std::filesystem::create_directory(state_);
  std::filesystem::remove(log_);
  pauses_.clear();
  env_.Set("TALLO_FAKE_LAUNCHCTL_BOOTSTRAP_FAILS", "10");
  auto loaded = NewLaunchdManager(options_)->Load(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(),
            "launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error");
  calls = ToolCalls(log_);
  EXPECT_EQ(CountVerb(calls, "bootstrap", 0), 10u);
  EXPECT_EQ(CountVerb(calls, "kickstart", 0), 0u);
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(9, 300ms));
}

TEST_F(LaunchdTest, QuerySelectsTheStatusLines) {
  auto manager = NewLaunchdManager(options_);
  auto before = manager->Query();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->loaded);

  ASSERT_TRUE(manager->Load(WritePlist()));
  env_.Set("TALLO_FAKE_LAUNCHCTL_LAST_EXIT", "(never exited)");
  auto status = manager->Query();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->loaded);
  // "job state = running" and the nested lines of the real output are not among them.
  EXPECT_EQ(status->lines, (std::vector<std::string>{"state = running", "pid = 123",
                                                     "last exit code = (never exited)"}));
}

TEST_F(LaunchdTest, UnloadReportsWhatLaunchctlSaid) {
  auto manager = NewLaunchdManager(options_);
  EXPECT_EQ(manager->Unload(), "Boot-out failed: 3: No such process");
  ASSERT_TRUE(manager->Load(WritePlist()));
  EXPECT_EQ(manager->Unload(), std::nullopt);
  EXPECT_FALSE(manager->Query()->loaded);
}

TEST_F(LaunchdTest, MissingLaunchctlIsNotRetried) {
  SetToolPath(Tool::kLaunchctl, "launchctl-that-is-not-there");
  auto manager = NewLaunchdManager(options_);
  auto loaded = manager->Load(WritePlist());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(),
            "launchctl bootstrap: exec: \"launchctl-that-is-not-there\": executable file not found "
            "in $PATH: ");
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(manager->Unload(),
            "exec: \"launchctl-that-is-not-there\": executable file not found in $PATH");
  EXPECT_FALSE(manager->Query()->loaded);
}

TEST_F(LaunchdTest, HungLaunchctlIsKilledAtTheDeadline) {
  // Long enough for the calls that do not hang to finish on a busy machine.
  options_.deadline = 1500ms;
  const std::string path = WritePlist();
  const struct {
    const char* hang;
    std::function<void(ServiceManager&)> check;
  } kCases[] = {
      {"bootout",  // the unload before loading is skipped past; loading goes on
       [&](ServiceManager& m) { EXPECT_TRUE(m.Load(path)); }},
      {"bootstrap",
       [&](ServiceManager& m) {
         auto loaded = m.Load(path);
         ASSERT_FALSE(loaded);
         EXPECT_EQ(loaded.error().Message(), "launchctl bootstrap: timed out after 1500 ms: ");
       }},
      {"print", [](ServiceManager& m) { EXPECT_FALSE(m.Query()->loaded); }},
  };
  for (const auto& c : kCases) {
    env_.Set("TALLO_FAKE_LAUNCHCTL_HANG", c.hang);
    std::filesystem::remove(log_);
    auto manager = NewLaunchdManager(options_);
    const auto start = std::chrono::steady_clock::now();
    c.check(*manager);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.hang;
    // A hung call is not retried (the fake may be killed before it logs its call).
    EXPECT_LE(CountVerb(ToolCalls(log_), c.hang, 0), 1u) << c.hang;
    EXPECT_TRUE(pauses_.empty()) << c.hang;
    env_.Set("TALLO_FAKE_LAUNCHCTL_HANG", std::nullopt);
    manager->Unload();
  }
}

class SystemdTest : public FakeToolTest {
 protected:
  std::string WriteUnit() {
    auto path = NewSystemdManager()->DefinitionPath();
    EXPECT_TRUE(path);
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
    auto unit = RenderSystemdUnit(
        {std::string(kDaemonLabel), {"/bin/tallo-agent", "serve"}, home_ / "agent.log"});
    EXPECT_TRUE(unit);
    WriteFile(*path, *unit, 0644);
    return *path;
  }
};

TEST_F(SystemdTest, UnitPathHonoursAbsoluteXdgConfigHome) {
  const struct {
    std::optional<std::string> xdg;
    std::string want;
  } kCases[] = {
      {"/elsewhere/config", "/elsewhere/config/systemd/user/tallo-agent.service"},
      {std::nullopt, home_.Str() + "/.config/systemd/user/tallo-agent.service"},
      {"", home_.Str() + "/.config/systemd/user/tallo-agent.service"},
      {"relative/config", home_.Str() + "/.config/systemd/user/tallo-agent.service"},
  };
  for (const auto& c : kCases) {
    env_.Set("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(NewSystemdManager()->DefinitionPath().value(), c.want) << c.xdg.value_or("(unset)");
  }
}

TEST_F(SystemdTest, LoadReloadsEnablesAndRestarts) {
  WriteUnit();
  auto manager = NewSystemdManager(options_);
  ASSERT_TRUE(manager->CheckAvailable());
  ASSERT_TRUE(manager->Load(*manager->DefinitionPath()));
  const std::vector<std::vector<std::string>> want = {
      {"--user", "show", "--property=Version"},
      {"--user", "daemon-reload"},
      {"--user", "enable", "tallo-agent.service"},
      {"--user", "restart", "tallo-agent.service"},
  };
  EXPECT_EQ(ToolCalls(log_), want);
  EXPECT_TRUE(std::filesystem::is_symlink(
      home_.Str() + "/xdg/systemd/user/default.target.wants/tallo-agent.service"));
  auto status = manager->Query();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->loaded);
  EXPECT_EQ(status->lines,
            (std::vector<std::string>{"state = active", "pid = 4001", "last exit code = 0"}));
}

TEST_F(SystemdTest, EachStepIsRetriedTenTimes) {
  const struct {
    const char* fail;
    const char* verb;
    size_t want_calls;
    size_t want_pauses;
    const char* want_error;  // nullptr: loading succeeds
  } kCases[] = {
      {"enable:3", "enable", 4, 3, nullptr},
      {"daemon-reload:9", "daemon-reload", 10, 9, nullptr},
      {"daemon-reload:10", "daemon-reload", 10, 9,
       "systemctl daemon-reload: exit status 1: Failed to daemon-reload: Transport endpoint is not "
       "connected"},
      {"restart:12", "restart", 10, 9,
       "systemctl restart: exit status 1: Failed to restart: Transport endpoint is not connected"},
  };
  const std::string path = WriteUnit();
  for (const auto& c : kCases) {
    std::filesystem::remove_all(state_);
    std::filesystem::create_directory(state_);
    std::filesystem::remove(log_);
    pauses_.clear();
    env_.Set("TALLO_FAKE_SYSTEMCTL_FAIL", c.fail);
    auto loaded = NewSystemdManager(options_)->Load(path);
    EXPECT_EQ(CountVerb(ToolCalls(log_), c.verb, 1), c.want_calls) << c.fail;
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(c.want_pauses, 300ms)) << c.fail;
    if (c.want_error == nullptr) {
      EXPECT_TRUE(loaded) << c.fail << ": " << loaded.error().Message();
      EXPECT_EQ(ToolCalls(log_).back(),
                (std::vector<std::string>{"--user", "restart", "tallo-agent.service"}));
    } else {
      ASSERT_FALSE(loaded) << c.fail;
      EXPECT_EQ(loaded.error().Message(), c.want_error);
      EXPECT_EQ(ToolCalls(log_).back()[1], c.verb) << c.fail << ": no step after a failed one";
    }
  }
}

TEST_F(SystemdTest, LoadedMeansActiveOrOnItsWayThere) {
  const struct {
    const char* active_state;
    bool want_loaded;
  } kCases[] = {
      {"active", true},       {"activating", true}, {"reloading", true},
      {"deactivating", true}, {"failed", false},    {"inactive", false},
  };
  auto manager = NewSystemdManager(options_);
  ASSERT_TRUE(manager->Load(WriteUnit()));
  for (const auto& c : kCases) {
    env_.Set("TALLO_FAKE_SYSTEMCTL_ACTIVE_STATE", c.active_state);
    auto status = manager->Query();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->loaded, c.want_loaded) << c.active_state;
    EXPECT_EQ(status->lines.at(0), std::string("state = ") + c.active_state);
  }
}

TEST_F(SystemdTest, UnitUnknownToTheManagerIsNotLoaded) {
  // Written but never read by the manager: LoadState=not-found.
  WriteUnit();
  auto status = NewSystemdManager(options_)->Query();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->loaded);
  EXPECT_EQ(status->lines,
            (std::vector<std::string>{"state = inactive", "pid = 0", "last exit code = 0"}));
}

TEST_F(SystemdTest, UnloadDisablesAndStops) {
  auto manager = NewSystemdManager(options_);
  EXPECT_EQ(manager->Unload(),
            "Failed to disable unit: Unit file tallo-agent.service does not exist.");
  ASSERT_TRUE(manager->Load(WriteUnit()));
  std::filesystem::remove(log_);
  EXPECT_EQ(manager->Unload(), std::nullopt);
  manager->Forget();
  EXPECT_EQ(ToolCalls(log_), (std::vector<std::vector<std::string>>{
                                 {"--user", "disable", "--now", "tallo-agent.service"},
                                 {"--user", "daemon-reload"}}));
  EXPECT_FALSE(std::filesystem::exists(
      home_.Str() + "/xdg/systemd/user/default.target.wants/tallo-agent.service"));
  EXPECT_FALSE(manager->Query()->loaded);
}

TEST_F(SystemdTest, NoUserManager) {
  const std::string path = WriteUnit();
  const struct {
    const char* name;
    std::function<void()> script;
    std::string cause;
  } kCases[] = {
      {"no session bus", [&] { env_.Set("TALLO_FAKE_SYSTEMCTL_NO_BUS", "1"); },
       "exit status 1: Failed to connect to bus: No medium found"},
      {"systemctl hangs",
       [&] {
         env_.Set("TALLO_FAKE_SYSTEMCTL_HANG", "show");
         options_.deadline = 300ms;
       },
       "timed out after 300 ms"},
      {"no systemctl", [&] { SetToolPath(Tool::kSystemctl, "systemctl-that-is-not-there"); },
       "exec: \"systemctl-that-is-not-there\": executable file not found in $PATH"},
  };
  for (const auto& c : kCases) {
    options_.deadline = 10s;
    c.script();
    auto manager = NewSystemdManager(options_);
    const std::string want =
        "no systemd user service manager is reachable from this session (systemctl --user: " +
        c.cause +
        "), so nothing can start the agent at login here; run `tallo-agent serve` by hand instead "
        "(with "
        "the same --addr/--relay flags), in a terminal or from your session's startup programs";
    auto available = manager->CheckAvailable();
    ASSERT_FALSE(available) << c.name;
    EXPECT_EQ(available.error().Message(), want) << c.name;
    auto status = manager->Query();
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().Message(), want) << c.name;
    env_.Set("TALLO_FAKE_SYSTEMCTL_NO_BUS", std::nullopt);
    env_.Set("TALLO_FAKE_SYSTEMCTL_HANG", std::nullopt);
    SetToolPath(Tool::kSystemctl, kFakes + "/systemctl");
  }
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(NewServiceManagerTest, ChosenByPlatform) {
  ScopedEnv env;
  env.Set("TALLO_PLATFORM", "mac");
  EXPECT_EQ(NewServiceManager()->Names().kind, "LaunchAgent");
  env.Set("TALLO_PLATFORM", "linux");
  EXPECT_EQ(NewServiceManager()->Names().kind, "systemd user unit");
}

}  // namespace
}  // namespace tallo::platform

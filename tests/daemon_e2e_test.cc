// install-daemon and uninstall run as programs with a temporary home, against fake launchctl
// (macOS) and systemctl (Linux) that record their calls and keep the service manager's state,
// plus the real systemctl of this machine where it has one.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "testutil/testutil.h"

namespace tallo::daemon_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ModeOf;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::ToolCalls;
using testutil::WriteFile;

const std::string kAgent = testutil::AgentPath();
const std::string kFakes = testutil::FakesDir();
const std::string kLabel = "com.vask.tallo.agent";
const std::string kVerifyLine =
    "It starts at login and restarts if it exits. `tallo-agent install-daemon --check` to "
    "verify.\n";
const std::string kLanNote =
    "Note: 关档 only (LAN). Pass --relay <url> to also push through the cloud.\n";
const std::string kNoManager =
    "no systemd user service manager is reachable from this session (systemctl --user: ";

mode_t Umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(state_);
  }

  RunResult Agent(const std::vector<std::string>& args, std::vector<std::string> env,
                  const std::string& program = kAgent) {
    RunOptions o;
    o.argv = {program};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    for (auto& e : testutil::InheritedEnv()) env.push_back(std::move(e));
    o.env = std::move(env);
    return testutil::RunToEnd(std::move(o));
  }

  // The agent's program path as the service must run it.
  const std::string real_agent_ = fs::canonical(kAgent).string();
  TempDir dir_{"tallo-daemon-e2e"};
  const std::string home_ = dir_ / "home";
  const std::string state_ = dir_ / "state";
  const std::string calls_ = dir_ / "calls.log";
  const std::string log_path_ = home_ + "/.tallo/logs/agent.log";
  const std::string settings_ = home_ + "/.claude/settings.json";
};

// ---- macOS: launchd ----

class MacE2E : public DaemonE2E {
 protected:
  std::vector<std::string> Env(const std::string& path = kFakes + ":/usr/bin:/bin") const {
    return {"HOME=" + home_,
            "PATH=" + path,
            "TALLO_PLATFORM=mac",
            "TALLO_FAKE_LAUNCHCTL_STATE=" + state_,
            "TALLO_FAKE_LAUNCHCTL_LOG=" + calls_,
            "TALLO_TOOL_SECURITY=" + kFakes + "/security",
            "TALLO_FAKE_SECURITY_DB=" + keychain_};
  }
  // What the fake launchd read from the loaded property list, or null when nothing is loaded.
  nlohmann::json LoadedJob() const {
    const std::string text = ReadFile(state_ + "/" + kLabel + ".json");
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }
  std::string Plist(const std::vector<std::string>& args) const {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist "
        "version=\"1.0\">\n<dict>\n\t<key>Label</key>\n\t<string>com.vask.tallo.agent</string>\n"
        "\t<key>ProgramArguments</key>\n\t<array>\n";
    for (const auto& a : args) doc += "\t\t<string>" + a + "</string>\n";
    doc +=
        "\t</array>\n\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n\t<true/>\n"
        "\t<key>StandardOutPath</key>\n\t<string>" +
        log_path_ +
        "</string>\n"
        "\t<key>StandardErrorPath</key>\n\t<string>" +
        log_path_ +
        "</string>\n"
        "\t<key>ProcessType</key>\n\t<string>Background</string>\n</dict>\n</plist>\n";
    return doc;
  }

  const std::string plist_ = home_ + "/Library/LaunchAgents/com.vask.tallo.agent.plist";
  const std::string keychain_ = dir_ / "keychain.json";
  const std::string domain_ = "gui/" + std::to_string(::getuid());
  const std::string target_ = domain_ + "/" + kLabel;
};

TEST_F(MacE2E, InstallCheckUninstallCycle) {
  EXPECT_EQ(Agent({"install-daemon", "--check"}, Env()).out, "not installed (no " + plist_ + ")\n");
  EXPECT_EQ(Agent({"install-daemon", "--check"}, Env()).exit_code, 1);

  const RunResult install = Agent({"install-daemon"}, Env());
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.err, "");
  EXPECT_EQ(install.out,
            "installed LaunchAgent com.vask.tallo.agent\n"
            "  plist: " +
                plist_ +
                "\n"
                "  runs:  " +
                real_agent_ +
                " serve\n"
                "  log:   " +
                log_path_ + "\n" + kVerifyLine + kLanNote);
  EXPECT_EQ(ReadFile(plist_), Plist({real_agent_, "serve"}));
  EXPECT_EQ(ModeOf(plist_), 0644 & ~Umask());
  EXPECT_EQ(ModeOf(home_ + "/.tallo/logs"), 0700 & ~Umask());
  EXPECT_EQ(
      ToolCalls(calls_),
      (std::vector<std::vector<std::string>>{
          {"bootout", target_}, {"bootstrap", domain_, plist_}, {"kickstart", "-k", target_}}));
  const auto job = LoadedJob();
  ASSERT_FALSE(job.is_null());
  EXPECT_EQ(job["plist"]["ProgramArguments"], nlohmann::json({real_agent_, "serve"}));
  EXPECT_EQ(job["plist"]["StandardOutPath"], log_path_);
  EXPECT_EQ(job["plist"]["KeepAlive"], true);
  EXPECT_EQ(job["plist"]["RunAtLoad"], true);

  const RunResult check = Agent({"install-daemon", "--check"}, Env());
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_EQ(check.out, "plist present: " + plist_ +
                           "\n  state = running\n  pid = 123\n  last exit code = 0\n"
                           "  log = " +
                           log_path_ + "\n");

  const RunResult remove = Agent({"install-daemon", "--uninstall"}, Env());
  EXPECT_EQ(remove.exit_code, 0);
  EXPECT_EQ(remove.out, "removed LaunchAgent com.vask.tallo.agent\n");
  EXPECT_FALSE(fs::exists(plist_));
  EXPECT_TRUE(LoadedJob().is_null());

  const RunResult again = Agent({"install-daemon", "--uninstall"}, Env());
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out,
            "(job was not loaded: Boot-out failed: 3: No such process)\n"
            "removed LaunchAgent com.vask.tallo.agent\n");
  EXPECT_EQ(Agent({"install-daemon", "--check"}, Env()).exit_code, 1);
}

TEST_F(MacE2E, FlagsBecomeTheJobsArguments) {
  // A relay URL with a query string: the property list stays well-formed for launchd.
  const std::string relay = "https://relay.example/v1?a=1&b=<2>";
  const RunResult install = Agent({"install-daemon", "--addr", ":5000", "--relay", relay}, Env());
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out,
            "installed LaunchAgent com.vask.tallo.agent\n"
            "  plist: " +
                plist_ +
                "\n"
                "  runs:  " +
                real_agent_ + " serve --addr :5000 --relay " + relay +
                "\n"
                "  log:   " +
                log_path_ + "\n" + kVerifyLine);
  EXPECT_EQ(LoadedJob()["plist"]["ProgramArguments"],
            nlohmann::json({real_agent_, "serve", "--addr", ":5000", "--relay", relay}));
  EXPECT_EQ(ReadFile(plist_), Plist({real_agent_, "serve", "--addr", ":5000", "--relay",
                                     "https://relay.example/v1?a=1&amp;b=&lt;2&gt;"}));

  // --check wins over --uninstall, and the other flags are then ignored.
  const RunResult check =
      Agent({"install-daemon", "--uninstall", "--check", "--addr", ":1"}, Env());
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_TRUE(check.out.starts_with("plist present: ")) << check.out;
  EXPECT_TRUE(fs::exists(plist_));

  // Installing again rewrites the property list with the new arguments and reloads the job.
  const RunResult reinstall = Agent({"install-daemon"}, Env());
  EXPECT_EQ(reinstall.exit_code, 0);
  EXPECT_TRUE(reinstall.out.ends_with(kLanNote));
  EXPECT_EQ(LoadedJob()["plist"]["ProgramArguments"], nlohmann::json({real_agent_, "serve"}));
  size_t bootstraps = 0;
  for (const auto& c : ToolCalls(calls_)) bootstraps += c[0] == "bootstrap";
  EXPECT_EQ(bootstraps, 2u);
}

TEST_F(MacE2E, RelayCredentialsAreWrittenButNotShown) {
  const std::string relay = "https://alice:s3cr%t@relay.example/v1";
  const RunResult install = Agent({"install-daemon", "--relay", relay}, Env());
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_NE(
      install.out.find("  runs:  " + real_agent_ + " serve --relay https://relay.example/v1\n"),
      std::string::npos)
      << install.out;
  EXPECT_EQ(install.out.find("s3cr%t"), std::string::npos);
  EXPECT_EQ(install.out.find("alice"), std::string::npos);
  EXPECT_EQ(LoadedJob()["plist"]["ProgramArguments"],
            nlohmann::json({real_agent_, "serve", "--relay", relay}));
  // Only the user can read the file that holds the password.
  EXPECT_EQ(ModeOf(plist_), 0600 & ~Umask());
}

TEST_F(MacE2E, ProgramPathHasItsLinksResolved) {
  const std::string link = dir_ / "linked-agent";
  fs::create_symlink(kAgent, link);
  const RunResult install = Agent({"install-daemon"}, Env(), link);
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(LoadedJob()["plist"]["ProgramArguments"][0], real_agent_);
}

// The one test that waits through the real pauses between attempts.
TEST_F(MacE2E, BootstrapSucceedsOnTheTenthAttempt) {
  auto env = Env();
  env.push_back("TALLO_FAKE_LAUNCHCTL_BOOTSTRAP_FAILS=9");
  const auto start = std::chrono::steady_clock::now();
  const RunResult install = Agent({"install-daemon"}, env);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_TRUE(install.out.starts_with("installed LaunchAgent com.vask.tallo.agent\n"));
  size_t bootstraps = 0;
  for (const auto& c : ToolCalls(calls_)) bootstraps += c[0] == "bootstrap";
  EXPECT_EQ(bootstraps, 10u);
  EXPECT_GE(took, 2700ms);
  EXPECT_FALSE(LoadedJob().is_null());
}

TEST_F(MacE2E, JobUnloadedByHandIsNotLoaded) {
  ASSERT_EQ(Agent({"install-daemon"}, Env()).exit_code, 0);
  RunOptions bootout;
  bootout.argv = {kFakes + "/launchctl", "bootout", target_};
  bootout.env = Env();
  ASSERT_TRUE(tallo::Run(bootout)->Ok());
  const RunResult check = Agent({"install-daemon", "--check"}, Env());
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(
      check.out,
      "plist present: " + plist_ +
          "\nplist exists but the job is NOT loaded — run `tallo-agent install-daemon` again\n");
}

TEST_F(MacE2E, FatalStops) {
  const struct {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    std::string err_prefix, err_suffix;
  } kCases[] = {
      {"log dir blocked by a file",
       [&] { WriteFile(home_ + "/.tallo", "x"); },
       {},
       "tallo-agent: create log dir: mkdir " + home_ + "/.tallo: not a directory\n",
       ""},
      {"LaunchAgents dir blocked by a file",
       [&] { WriteFile(home_ + "/Library", "x"); },
       {},
       "tallo-agent: create LaunchAgents dir: mkdir " + home_ + "/Library: not a directory\n",
       ""},
      {"property list path taken by a directory",
       [&] { fs::create_directories(plist_ + "/x"); },
       {},
       "tallo-agent: write " + plist_ + ": rename ",
       ": is a directory\n"},
      {"argument a property list cannot carry",
       [] {},
       {"--addr", "bad\x01"},
       "tallo-agent: render plist: \"bad\\x01\" holds a character a property list cannot carry\n",
       ""},
      {"launchctl not on PATH",
       [] {},
       {"PATH=/usr/bin:/bin"},
       "tallo-agent: launchctl bootstrap: exec: \"launchctl\": executable file not found in $PATH: "
       "\n",
       ""},
  };
  for (const auto& c : kCases) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    fs::remove(calls_);
    c.setup();
    std::vector<std::string> args = {"install-daemon"};
    auto env = Env();
    for (const auto& a : c.args) {
      if (a.starts_with("PATH=")) {
        env[1] = a;
      } else {
        args.push_back(a);
      }
    }
    const RunResult o = Agent(args, env);
    EXPECT_EQ(o.exit_code, 1) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_TRUE(o.err.starts_with(c.err_prefix) && o.err.ends_with(c.err_suffix))
        << c.name << ": " << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << c.name;
    EXPECT_TRUE(ToolCalls(calls_).empty()) << c.name << ": launchctl was run";
  }
}

TEST_F(MacE2E, FlagErrors) {
  const RunResult bad = Agent({"install-daemon", "--bogus"}, Env());
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(
      bad.err.starts_with("flag provided but not defined: -bogus\nUsage of install-daemon:\n"))
      << bad.err;
  EXPECT_NE(
      bad.err.find("  -relay string\n    \tcloud Relay base URL — enables 开档 background push\n"),
      std::string::npos)
      << bad.err;
  const RunResult help = Agent({"uninstall", "-h"}, Env());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err,
            "Usage of uninstall:\n  -settings string\n    \tClaude Code settings.json to clean "
            "(default \"" +
                settings_ + "\")\n");
}

// The settings file with one of the system's hook groups next to a user's own.
void WriteSettings(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, R"({
  "model": "opus",
  "hooks": {
    "Stop": [
      {"hooks": [{"type": "command", "command": "/usr/local/bin/notify-me"}]},
      {"hooks": [{"type": "command", "command": "/opt/t/tallo-agent hook --tool claude --event Stop", "timeout": 5}]}
    ],
    "SessionEnd": [
      {"hooks": [{"type": "command", "command": "/opt/t/tallo-agent hook --tool claude --event SessionEnd", "timeout": 5}]}
    ]
  }
})",
            0644);
}

const nlohmann::json kCleanedSettings = nlohmann::json::parse(R"({
  "model": "opus",
  "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/usr/local/bin/notify-me"}]}]}
})");

TEST_F(MacE2E, UninstallRemovesHooksJobAndSecret) {
  ASSERT_EQ(Agent({"install-daemon"}, Env()).exit_code, 0);
  WriteSettings(settings_);
  WriteFile(
      keychain_,
      R"({"com.vask.Tallo.agent\npairing-secret": {"password": "00", "kind": "Tallo pairing secret"}})");

  const RunResult o = Agent({"uninstall"}, Env());
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "Removed Tallo hooks from " + settings_ +
                       "\n"
                       "removed LaunchAgent com.vask.tallo.agent\n"
                       "Deleted pairing secret from the login Keychain\n"
                       "Uninstall complete.\n");
  EXPECT_EQ(nlohmann::json::parse(ReadFile(settings_)), kCleanedSettings);
  EXPECT_FALSE(fs::exists(plist_));
  EXPECT_TRUE(LoadedJob().is_null());
  EXPECT_EQ(nlohmann::json::parse(ReadFile(keychain_)), nlohmann::json::object());
}

TEST_F(MacE2E, UninstallGoesOnPastFailingSteps) {
  // The settings path cannot be read, nothing is loaded, and the keychain refuses.
  const std::string settings = dir_ / "settings-dir";
  fs::create_directories(settings);
  WriteFile(
      keychain_,
      R"({"com.vask.Tallo.agent\npairing-secret": {"password": "00", "kind": "Tallo pairing secret"}})");
  auto env = Env();
  env.push_back("TALLO_FAKE_SECURITY_FAIL=delete-generic-password");
  const RunResult o = Agent({"uninstall", "--settings", settings}, env);
  EXPECT_EQ(o.exit_code, 1) << o.err;
  std::istringstream lines(o.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_TRUE(line.starts_with("uninstall: remove hooks from " + settings + ": ")) << line;
  std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest,
            "(job was not loaded: Boot-out failed: 3: No such process)\n"
            "removed LaunchAgent com.vask.tallo.agent\n"
            "uninstall: delete pairing secret: keystore: delete-generic-password: exit status 36: "
            "security: delete-generic-password: User interaction is not allowed.\n"
            "Uninstall incomplete: could not remove the hooks and the pairing secret (see "
            "above).\n");
}

TEST_F(MacE2E, UninstallStopsWhenTheJobFileCannotBeRemoved) {
  fs::create_directories(plist_ + "/x");
  WriteFile(
      keychain_,
      R"({"com.vask.Tallo.agent\npairing-secret": {"password": "00", "kind": "Tallo pairing secret"}})");
  const RunResult o = Agent({"uninstall"}, Env());
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "Removed Tallo hooks from " + settings_ +
                       "\n"
                       "(job was not loaded: Boot-out failed: 3: No such process)\n");
  EXPECT_EQ(o.err, "tallo-agent: remove " + plist_ + ": is a directory\n");
  // The secret stays: uninstall ended before that step.
  EXPECT_NE(ReadFile(keychain_).find("pairing-secret"), std::string::npos);
}

// ---- Linux: systemd user unit ----

class LinuxE2E : public DaemonE2E {
 protected:
  std::vector<std::string> Env(bool xdg = true) const {
    std::vector<std::string> env = {"HOME=" + home_,
                                    "PATH=/usr/bin:/bin",
                                    "TALLO_PLATFORM=linux",
                                    "TALLO_TOOL_SYSTEMCTL=" + kFakes + "/systemctl",
                                    "TALLO_FAKE_SYSTEMCTL_STATE=" + state_,
                                    "TALLO_FAKE_SYSTEMCTL_LOG=" + calls_};
    if (xdg) env.push_back("XDG_CONFIG_HOME=" + xdg_);
    return env;
  }
  // The program and arguments the fake systemd read from ExecStart=.
  std::vector<std::string> ExecArgs() const {
    const std::string text = ReadFile(state_ + "/loaded.json");
    if (text.empty()) return {};
    const auto unit = nlohmann::json::parse(text).at("tallo-agent.service");
    EXPECT_EQ(unit.at("load"), "loaded") << unit.dump();
    std::vector<std::string> args;
    for (const auto& hex : unit.value("exec", nlohmann::json::array())) {
      auto bytes = DecodeHex(hex.get<std::string>());
      args.emplace_back(bytes->begin(), bytes->end());
    }
    return args;
  }

  const std::string xdg_ = dir_ / "xdg";
  const std::string unit_ = xdg_ + "/systemd/user/tallo-agent.service";
};

TEST_F(LinuxE2E, InstallCheckUninstallCycle) {
  const RunResult fresh = Agent({"install-daemon", "--check"}, Env());
  EXPECT_EQ(fresh.exit_code, 1);
  EXPECT_EQ(fresh.out, "not installed (no " + unit_ + ")\n");

  const RunResult install = Agent({"install-daemon"}, Env());
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.err, "");
  EXPECT_EQ(install.out,
            "installed systemd user unit tallo-agent.service\n"
            "  unit:  " +
                unit_ +
                "\n"
                "  runs:  " +
                real_agent_ +
                " serve\n"
                "  log:   " +
                log_path_ + "\n" + kVerifyLine + kLanNote);
  EXPECT_EQ(ModeOf(unit_), 0644 & ~Umask());
  const std::string unit = ReadFile(unit_);
  for (const std::string& line : std::vector<std::string>{
           "Restart=always\n", "RestartSec=1\n", "StandardOutput=append:" + log_path_ + "\n",
           "StandardError=append:" + log_path_ + "\n", "[Install]\nWantedBy=default.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << " in\n" << unit;
  }
  EXPECT_EQ(ExecArgs(), (std::vector<std::string>{real_agent_, "serve"}));
  EXPECT_EQ(ToolCalls(calls_),
            (std::vector<std::vector<std::string>>{{"--user", "show", "--property=Version"},
                                                   {"--user", "daemon-reload"},
                                                   {"--user", "enable", "tallo-agent.service"},
                                                   {"--user", "restart", "tallo-agent.service"}}));
  EXPECT_TRUE(fs::is_symlink(xdg_ + "/systemd/user/default.target.wants/tallo-agent.service"));

  const RunResult check = Agent({"install-daemon", "--check"}, Env());
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_EQ(check.out, "unit present: " + unit_ +
                           "\n  state = active\n  pid = 4001\n  last exit code = 0\n"
                           "  log = " +
                           log_path_ + "\n");

  fs::remove(calls_);
  const RunResult remove = Agent({"install-daemon", "--uninstall"}, Env());
  EXPECT_EQ(remove.exit_code, 0);
  EXPECT_EQ(remove.out, "removed systemd user unit tallo-agent.service\n");
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_EQ(ToolCalls(calls_), (std::vector<std::vector<std::string>>{
                                   {"--user", "disable", "--now", "tallo-agent.service"},
                                   {"--user", "daemon-reload"}}));

  const RunResult again = Agent({"install-daemon", "--uninstall"}, Env());
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out,
            "(job was not loaded: Failed to disable unit: Unit file tallo-agent.service does not "
            "exist.)\n"
            "removed systemd user unit tallo-agent.service\n");
  EXPECT_EQ(Agent({"install-daemon", "--check"}, Env()).exit_code, 1);
}

TEST_F(LinuxE2E, UnitUnderDotConfigWithoutXdgConfigHome) {
  const RunResult install = Agent({"install-daemon"}, Env(false));
  EXPECT_EQ(install.exit_code, 0) << install.err;
  const std::string unit = home_ + "/.config/systemd/user/tallo-agent.service";
  EXPECT_NE(install.out.find("  unit:  " + unit + "\n"), std::string::npos) << install.out;
  EXPECT_TRUE(fs::exists(unit));
  EXPECT_EQ(ExecArgs(), (std::vector<std::string>{real_agent_, "serve"}));
}

// Whatever the program path and the flag values hold, systemd starts exactly them.
TEST_F(LinuxE2E, ArgumentsSurviveSystemdQuoting) {
  const std::string odd_dir = dir_ / "my bin/100% $HOME ü";
  fs::create_directories(odd_dir);
  const std::string agent = odd_dir + "/tallo-agent";
  fs::copy_file(kAgent, agent);
  fs::permissions(agent, fs::perms::owner_all);
  const std::string addr = "[::1]:5000 %h ${HOME}";
  const std::string relay = "https://u:p%w$@relay.example/x?a=1&b=\"2\"\\y;'z\t";
  const RunResult install =
      Agent({"install-daemon", "--addr", addr, "--relay", relay}, Env(), agent);
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(ExecArgs(),
            (std::vector<std::string>{agent, "serve", "--addr", addr, "--relay", relay}))
      << ReadFile(unit_);
  // The relay's password is in the unit only, which only the user can read.
  EXPECT_EQ(install.out.find("p%w$"), std::string::npos) << install.out;
  EXPECT_NE(install.out.find("--relay https://relay.example/x?a=1&b=\"2\"\\y;'z\t\n"),
            std::string::npos)
      << install.out;
  EXPECT_EQ(ModeOf(unit_), 0600 & ~Umask());
}

TEST_F(LinuxE2E, UnitNotActiveIsNotLoaded) {
  ASSERT_EQ(Agent({"install-daemon"}, Env()).exit_code, 0);
  auto env = Env();
  env.push_back("TALLO_FAKE_SYSTEMCTL_ACTIVE_STATE=failed");
  const RunResult check = Agent({"install-daemon", "--check"}, env);
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(
      check.out,
      "unit present: " + unit_ +
          "\nunit exists but the job is NOT loaded — run `tallo-agent install-daemon` again\n");
}

TEST_F(LinuxE2E, NoUserServiceManager) {
  auto env = Env();
  env.push_back("TALLO_FAKE_SYSTEMCTL_NO_BUS=1");
  const std::string message = "tallo-agent: " + kNoManager +
                              "exit status 1: Failed to connect to bus: No medium found), so "
                              "nothing can start the agent at login "
                              "here; run `tallo-agent serve` by hand instead (with the same "
                              "--addr/--relay flags), in a terminal or "
                              "from your session's startup programs\n";

  const RunResult install = Agent({"install-daemon"}, env);
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.out, "");
  EXPECT_EQ(install.err, message);
  // Nothing was written before the manager was found missing.
  EXPECT_FALSE(fs::exists(xdg_));
  EXPECT_FALSE(fs::exists(home_ + "/.tallo"));
  EXPECT_EQ(ToolCalls(calls_),
            (std::vector<std::vector<std::string>>{{"--user", "show", "--property=Version"}}));

  fs::create_directories(fs::path(unit_).parent_path());
  WriteFile(unit_, "[Service]\nExecStart=/bin/true\n", 0644);
  const RunResult check = Agent({"install-daemon", "--check"}, env);
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(check.out, "unit present: " + unit_ + "\n");
  EXPECT_EQ(check.err, message);

  const RunResult uninstall = Agent({"uninstall"}, env);
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "Removed Tallo hooks from " + settings_ +
                               "\n"
                               "(job was not loaded: Failed to connect to bus: No medium found)\n"
                               "removed systemd user unit tallo-agent.service\n"
                               "Deleted pairing secret from the file store (" +
                               home_ +
                               "/.tallo/pairing-secret)\n"
                               "Uninstall complete.\n");
  EXPECT_FALSE(fs::exists(unit_));
}

// This machine's own systemctl, with no session bus to reach, as in a container.
TEST_F(LinuxE2E, RealSystemctlWithoutSessionBus) {
  auto systemctl = LookPath("systemctl");
  if (!systemctl) GTEST_SKIP() << "no systemctl on this machine";
  const RunResult install =
      Agent({"install-daemon"}, {"HOME=" + home_, "PATH=/usr/bin:/bin", "TALLO_PLATFORM=linux"});
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.out, "");
  EXPECT_TRUE(install.err.starts_with("tallo-agent: " + kNoManager)) << install.err;
  EXPECT_TRUE(install.err.ends_with(
      "run `tallo-agent serve` by hand instead (with the same --addr/--relay flags), in "
      "a terminal or from your session's startup programs\n"))
      << install.err;
  EXPECT_FALSE(fs::exists(home_ + "/.config/systemd/user/tallo-agent.service"));
}

TEST_F(LinuxE2E, UninstallRemovesHooksUnitAndSecretFile) {
  ASSERT_EQ(Agent({"install-daemon"}, Env()).exit_code, 0);
  WriteSettings(settings_);
  const std::string secret = home_ + "/.tallo/pairing-secret";
  WriteFile(secret, std::string(64, 'a'), 0600);

  fs::remove(calls_);
  const RunResult o = Agent({"uninstall"}, Env());
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "Removed Tallo hooks from " + settings_ +
                       "\n"
                       "removed systemd user unit tallo-agent.service\n"
                       "Deleted pairing secret from the file store (" +
                       secret +
                       ")\n"
                       "Uninstall complete.\n");
  EXPECT_EQ(nlohmann::json::parse(ReadFile(settings_)), kCleanedSettings);
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_FALSE(fs::exists(secret));
  EXPECT_EQ(ToolCalls(calls_), (std::vector<std::vector<std::string>>{
                                   {"--user", "disable", "--now", "tallo-agent.service"},
                                   {"--user", "daemon-reload"}}));
}

// What sits at the secret file's path and is not a regular file is left as it is, as reads and
// rotation leave it; the last line and the exit status say that a step failed.
TEST_F(LinuxE2E, UninstallLeavesWhatIsNotARegularSecretFile) {
  const std::string secret = home_ + "/.tallo/pairing-secret";
  const std::string target = dir_ / "elsewhere";
  WriteFile(target, std::string(64, 'a'), 0600);
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string kind;
    bool (*still)(const fs::path&);
  } cases[] = {
      {"link to a secret elsewhere", [&] { fs::create_symlink(target, secret); }, "a symbolic link",
       [](const fs::path& p) { return fs::is_symlink(p); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(secret.c_str(), 0600), 0); }, "a FIFO",
       [](const fs::path& p) { return fs::is_fifo(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ + "/.tallo");
    fs::create_directories(home_ + "/.tallo");
    fs::permissions(home_ + "/.tallo", fs::perms::owner_all);
    c.plant();
    ASSERT_EQ(Agent({"install-daemon"}, Env()).exit_code, 0);
    const RunResult o = Agent({"uninstall"}, Env());
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "Removed Tallo hooks from " + settings_ +
                         "\n"
                         "removed systemd user unit tallo-agent.service\n"
                         "uninstall: delete pairing secret: keystore: " +
                         secret + " is " + c.kind +
                         ", not a regular file; the keystore leaves it alone: move it away and "
                         "run this again\n"
                         "Uninstall incomplete: could not remove the pairing secret (see "
                         "above).\n");
    EXPECT_TRUE(c.still(secret)) << "left as it was";
  }
  EXPECT_EQ(ReadFile(target), std::string(64, 'a'));
}

}  // namespace
}  // namespace tallo::daemon_e2e

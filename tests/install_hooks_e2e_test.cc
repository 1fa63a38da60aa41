// `tallo-agent install-hooks` run as a program, the way a user and the control app run it: with
// a temporary HOME and CODEX_HOME, checking its output lines, exit statuses and the files it
// leaves.
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "testutil/testutil.h"

namespace install_hooks_e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tallo::testutil::ReadFile;
using tallo::testutil::TempDir;
using tallo::testutil::WriteFile;

// The eleven events a Claude Code install writes; the hooks object must hold exactly this many
// keys, and the JSON check reports 11 as requiredEvents.
const std::vector<std::string> kClaudeEvents = {
    "UserPromptSubmit",  "PreToolUse",   "PostToolUse",
    "PermissionRequest", "Elicitation",  "PermissionDenied",
    "StopFailure",       "Notification", "Stop",
    "SessionStart",      "SessionEnd"};
// The ten events the Codex check counts as required. The Codex test finds 12 entries in
// hooks.json, including Interrupt and SessionEnd, which are not in this list, so the install
// writes entries beyond those the check counts.
const std::vector<std::string> kCodexEvents = {
    "SessionStart", "UserPromptSubmit", "PreToolUse",    "PostToolUse",  "PermissionRequest",
    "PreCompact",   "PostCompact",      "SubagentStart", "SubagentStop", "Stop"};

// Ends both the Codex install output and the human-readable check of untrusted Codex hooks.
constexpr char kCodexTrustNote[] =
    "Next: open Codex and run `/hooks`, then review and trust the Tallo hook commands. Codex will "
    "not run untrusted hooks.\n";
// Printed last by a human-readable check that passes, for either tool.
constexpr char kServeHint[] =
    "If status still isn't updating, confirm hooks are enabled/trusted and that `tallo-agent "
    "serve` is running.\n";

// Each test gets a fresh, empty HOME and CODEX_HOME, so no run sees files from another test.
class InstallHooksE2E : public ::testing::Test {
 protected:
  // Passing with_codex_home=false leaves CODEX_HOME unset, so a test can see where the Codex file
  // goes without it.
  std::vector<std::string> Env(bool with_codex_home = true) const {
    std::vector<std::string> env = tallo::testutil::InheritedEnv();
    env.push_back("HOME=" + home_.Str());
    env.push_back("PATH=/usr/bin:/bin");
    if (with_codex_home) env.push_back("CODEX_HOME=" + codex_home_.Str());
    return env;
  }

  // Runs `install-hooks` with extra flags and waits for it to end, returning its exit code, stdout
  // and stderr. `agent` may name a copy of the binary elsewhere, since the hook command it writes
  // names the path it was started by.
  tallo::RunResult Agent(std::vector<std::string> args,
                         std::string agent = tallo::testutil::AgentPath(),
                         bool with_codex_home = true) const {
    tallo::RunOptions o;
    o.argv = {std::move(agent), "install-hooks"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = Env(with_codex_home);
    return tallo::testutil::RunToEnd(std::move(o));
  }

  // The default Claude Code settings path under the temporary HOME; `/` on a TempDir yields the
  // joined path as a string.
  std::string ClaudeSettings() const { return home_ / ".claude/settings.json"; }
  std::string CodexHooks() const { return codex_home_ / "hooks.json"; }

  TempDir home_{"tallo-e2e-home"};
  TempDir codex_home_{"tallo-e2e-codex"};
  // The build's own path holds no symbolic links, so it is the path the agent names itself by.
  const std::string agent_ = fs::canonical(tallo::testutil::AgentPath()).string();
};

// Builds the exact single line that `--check --json` prints, with its keys in a fixed order, so
// outputs compare byte for byte. For example, ("hooks_missing", 0, 11, 11, 0) gives
// {"status":"hooks_missing","installedEvents":0,"requiredEvents":11,"missingEvents":11,"untrustedEvents":0}
// and a newline.
std::string JsonReport(const std::string& status, int installed, int required, int missing,
                       int untrusted) {
  return "{\"status\":\"" + status + "\",\"installedEvents\":" + std::to_string(installed) +
         ",\"requiredEvents\":" + std::to_string(required) +
         ",\"missingEvents\":" + std::to_string(missing) +
         ",\"untrustedEvents\":" + std::to_string(untrusted) + "}\n";
}

// Package managers start the agent through a link whose target changes with every upgrade; the
// hook command must name the link, found as the shell found it.
TEST_F(InstallHooksE2E, HookCommandNamesTheLinkTheAgentWasStartedBy) {
  const std::string bin = home_ / "bin";
  fs::create_directories(bin);
  // The link points at the canonical build path. The expected command names the link, not this
  // target.
  fs::create_symlink(agent_, bin + "/tallo-agent");
  struct Case {
    const char* name;
    std::string program;  // argv[0]
    std::string path;     // PATH
  } cases[] = {
      {"absolute link", bin + "/tallo-agent", "/usr/bin:/bin"},
      {"bare name on PATH", "tallo-agent", bin + ":/usr/bin:/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // env starts the program as a shell does: a bare name is searched on PATH and kept as argv[0].
    tallo::RunOptions run;
    // env sets PATH before it looks up the program. A bare name is therefore found in `bin`, but
    // argv[0] stays the bare name.
    run.argv = {"/usr/bin/env", "PATH=" + c.path, c.program, "install-hooks"};
    // Only HOME is passed; PATH reaches the agent through the env argument.
    run.env = std::vector<std::string>{"HOME=" + home_.Str()};
    run.timeout = 60s;
    auto r = tallo::Run(run);
    ASSERT_TRUE(r && r->Ok()) << (r ? r->err : r.error().Message());
    // In both cases the command names bin/tallo-agent: the full path where the lookup found the
    // link, never the bare name or the link's target.
    EXPECT_NE(r->out.find("Hook command: " + bin + "/tallo-agent hook --tool claude"),
              std::string::npos)
        << r->out;
    // Both cases write the same settings file; each iteration checks the result of its own run.
    const json hooks = json::parse(ReadFile(ClaudeSettings()))["hooks"];
    EXPECT_EQ(hooks["Stop"][0]["hooks"][0]["command"],
              bin + "/tallo-agent hook --tool claude --event Stop");
  }
}

TEST_F(InstallHooksE2E, ClaudeCodeInstallAndCheck) {
  // Before any install, the check exits 1 with all 11 events missing and creates no settings file.
  tallo::RunResult o = Agent({"--check", "--json"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, JsonReport("hooks_missing", 0, 11, 11, 0));
  EXPECT_FALSE(fs::exists(ClaudeSettings()));

  // With no --tool, the install targets Claude Code.
  o = Agent({});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "Installed Tallo hooks for Claude Code into " + ClaudeSettings() +
                       "\nHook command: " + agent_ +
                       " hook --tool claude --event <event>\n"
                       "Restart Claude Code (or start a new session) for the hooks to take "
                       "effect.\n");
  const json hooks = json::parse(ReadFile(ClaudeSettings()))["hooks"];
  // One key per event and no others.
  ASSERT_EQ(hooks.size(), kClaudeEvents.size());
  for (const std::string& event : kClaudeEvents) {
    EXPECT_EQ(hooks[event][0]["hooks"][0]["command"],
              agent_ + " hook --tool claude --event " + event);
  }

  o = Agent({"--check"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "Claude Code hook config: " + ClaudeSettings() +
                       "\nTallo hooks installed: 11/11 events\nAll Tallo hooks present.\n" +
                       kServeHint);
  // "claude-code" is accepted as a --tool value, like "claude" and the `--tool=claude` form used
  // below.
  o = Agent({"--check", "--json", "--tool", "claude-code"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, JsonReport("trusted", 11, 11, 0, 0));

  // A second install leaves the file byte-identical, so entries are replaced rather than appended.
  const std::string once = ReadFile(ClaudeSettings());
  EXPECT_EQ(Agent({"--tool=claude"}).exit_code, 0);
  EXPECT_EQ(ReadFile(ClaudeSettings()), once);
}

TEST_F(InstallHooksE2E, CodexInstallGoesToCodexHomeAndNeedsTrust) {
  tallo::RunResult o = Agent({"--tool", "codex"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "Installed Tallo hooks for Codex into " + CodexHooks() + "\nHook command: " +
                       agent_ + " hook --tool codex --event <event>\n" + kCodexTrustNote +
                       "Restart Codex (or start a new session) after trusting the hooks.\n");
  const json hooks = json::parse(ReadFile(CodexHooks()))["hooks"];
  // 12 entries are written while the check counts 10; the two extra events are Interrupt and
  // SessionEnd.
  EXPECT_EQ(hooks.size(), 12u);
  // Timeouts differ by event: 3 for these two, 5 for Stop.
  EXPECT_EQ(hooks["Interrupt"][0]["hooks"][0]["timeout"], 3);
  EXPECT_EQ(hooks["SessionEnd"][0]["hooks"][0]["timeout"], 3);
  EXPECT_EQ(hooks["Stop"][0]["hooks"][0]["timeout"], 5);

  // A fresh Codex install is complete but untrusted. The check exits 1 with status needs_trust and
  // all 10 events untrusted, none missing.
  o = Agent({"--tool", "codex", "--check", "--json"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, JsonReport("needs_trust", 10, 10, 0, 10));
  o = Agent({"--tool", "codex", "--check"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "Codex hook config: " + CodexHooks() +
                       "\nTallo hooks installed: 10/10 events\nUntrusted: 10 event(s)\n" +
                       kCodexTrustNote);

  // Without CODEX_HOME the file is under the home directory.
  o = Agent({"--tool", "codex"}, tallo::testutil::AgentPath(), /*with_codex_home=*/false);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_TRUE(o.out.starts_with("Installed Tallo hooks for Codex into " +
                                home_ / ".codex/hooks.json" + "\n"))
      << o.out;
}

// The hooks file and config.toml that Codex wrote after "trust all" pass the check; a reinstall
// from another agent path changes every command, and Codex would not run them until trusted
// again, so the check says so.
TEST_F(InstallHooksE2E, CodexTrustFromRealRecordsAndStaleAfterReinstall) {
  // The fixture's trust records are keyed by the hooks.json path they were recorded at. Every
  // occurrence is rewritten to this test's path so the records apply here.
  std::string toml = ReadFile(tallo::testutil::TestDataDir() / "fixtures/codex-trust/config.toml");
  const std::string recorded = "/Users/dev/.codex/hooks.json";
  int moved = 0;
  // The search resumes past the inserted text, using the replacement's length, so an inserted path
  // is never matched again.
  for (size_t at = toml.find(recorded); at != std::string::npos;
       at = toml.find(recorded, at + CodexHooks().size())) {
    toml.replace(at, recorded.size(), CodexHooks());
    ++moved;
  }
  // Ten occurrences, one per counted Codex event.
  ASSERT_EQ(moved, 10);
  WriteFile(codex_home_ / "config.toml", toml);
  WriteFile(CodexHooks(),
            ReadFile(tallo::testutil::TestDataDir() / "fixtures/codex-trust/hooks.json"));

  tallo::RunResult o = Agent({"--tool", "codex", "--check", "--json"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, JsonReport("trusted", 10, 10, 0, 0));
  o = Agent({"--tool", "codex", "--check"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "Codex hook config: " + CodexHooks() +
                       "\nTallo hooks installed: 10/10 events\nAll Tallo hooks present.\n"
                       "Codex trust status: Tallo hook entries are trusted.\n" +
                       kServeHint);

  // Reinstalling writes commands with this build's path. These no longer match the recorded trust,
  // so all 10 events read as untrusted again.
  ASSERT_EQ(Agent({"--tool", "codex"}).exit_code, 0);
  o = Agent({"--tool", "codex", "--check", "--json"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, JsonReport("needs_trust", 10, 10, 0, 10));
}

// An agent at a path full of shell syntax, with a capture file likewise: the installed command,
// run by /bin/sh as the hosts run it, starts that agent, which writes its capture record to that
// exact file.
TEST_F(InstallHooksE2E, AgentAtAPathWithShellSyntaxRunsFromTheInstalledCommand) {
  // Each of $, quotes, backticks, ;, & and parentheses would change what /bin/sh runs if the
  // installed command did not quote the path.
  const fs::path bin = fs::path(home_.Path()) / "bin $HOME 'q' `x` ; & (y)";
  fs::create_directories(bin);
  const std::string agent = (bin / "tallo-agent").string();
  // A copy, not a link, so the agent names itself by this path.
  fs::copy_file(agent_, agent);
  // The capture path adds $USER and both quote kinds.
  const std::string capture = home_ / "capture $USER \"it's\".log";

  tallo::RunResult o = Agent({"--debug-log", capture}, agent);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "Installed Tallo hooks for Claude Code into " + ClaudeSettings() +
                       "\nHook command: " + agent +
                       " hook --tool claude --event <event>\n"
                       "Event capture ON → " +
                       capture +
                       " (privacy-safe: event kinds + field names only)\n"
                       "Restart Claude Code (or start a new session) for the hooks to take "
                       "effect.\n");
  const std::string command =
      json::parse(ReadFile(ClaudeSettings()))["hooks"]["Stop"][0]["hooks"][0]["command"]
          .get<std::string>();
  // The capture path is passed as a single-quoted TALLO_HOOK_DEBUG assignment in front of the
  // agent path.
  EXPECT_TRUE(command.starts_with("TALLO_HOOK_DEBUG='")) << command;

  tallo::RunOptions run;
  // Run through /bin/sh -c, with a recorded Stop payload on stdin.
  run.argv = {"/bin/sh", "-c", command};
  run.env = Env();
  run.input = ReadFile(tallo::testutil::HookFixture("claude-Stop.json"));
  run.timeout = 60s;
  auto r = tallo::Run(run);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  const std::string record = ReadFile(capture);
  // Only a correctly quoted command both starts this agent and hands it this exact capture path. A
  // record naming Stop in the file proves both.
  EXPECT_NE(record.find("Stop"), std::string::npos) << record;

  // The check still counts the command with its debug prefix as installed.
  o = Agent({"--check", "--json"}, agent);
  EXPECT_EQ(o.out, JsonReport("trusted", 11, 11, 0, 0));
}

TEST_F(InstallHooksE2E, FlagErrorsHelpAndUnknownTools) {
  tallo::RunResult o = Agent({"--bogus"});
  // An unknown flag exits 2 and prints the usage text on stderr.
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_TRUE(o.err.starts_with("flag provided but not defined: -bogus\nUsage of install-hooks:\n"))
      << o.err;
  EXPECT_NE(o.err.find("  -tool string\n    \ttool to install hooks for: claude or codex (default "
                       "\"claude\")\n"),
            std::string::npos)
      << o.err;

  // -h prints the usage on stderr, prints nothing on stdout, and exits 0.
  o = Agent({"-h"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_TRUE(o.err.starts_with("Usage of install-hooks:\n")) << o.err;
  EXPECT_EQ(o.out, "");

  // An unsupported tool is rejected with exit 1, even in JSON check mode, where no report is
  // printed.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--tool", "gemini"}, {"--tool", "gemini", "--check", "--json"}}) {
    o = Agent(args);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "tallo-agent: unsupported hook tool \"gemini\" (want claude or codex)\n");
  }
  // Neither directory received a file.
  EXPECT_TRUE(fs::is_empty(home_.Path()));
  EXPECT_TRUE(fs::is_empty(codex_home_.Path()));
}

TEST_F(InstallHooksE2E, SettingsThatAreNotJsonAreReportedAndLeftAlone) {
  const std::string path = home_ / "my settings.json";
  // The // comment makes this invalid JSON; the file must survive every run unchanged.
  const std::string content = "{\n  // keep this\n  \"model\": \"opus\"\n}\n";
  WriteFile(path, content, 0600);
  const std::string reason =
      "parse " + path +
      " (is it valid JSON?): invalid character '/' looking for beginning of object key string at "
      "line 2, column 3 (comments are not allowed in JSON)";

  // The install refuses with exit 1. Its message adds an "install hooks:" prefix to the parse
  // reason.
  tallo::RunResult o = Agent({"--settings", path});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "tallo-agent: install hooks: " + reason + "\n");
  // The check prints the same reason without that prefix.
  o = Agent({"--settings", path, "--check"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "tallo-agent: " + reason + "\n");
  // --settings also steers the Codex check to this file. In JSON mode the failure becomes a
  // check_failed report with exit 2, and requiredEvents is still 10.
  o = Agent({"--settings", path, "--check", "--json", "--tool", "codex"});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_EQ(o.out, JsonReport("check_failed", 0, 10, 0, 0));
  EXPECT_EQ(ReadFile(path), content);
  // Only the original file remains: no backup or temporary file was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.Path()), fs::directory_iterator()), 1);
}

// Installs started side by side, each with its own capture path: all succeed, and the file is
// the complete result of one of them, with no temporary file left behind.
TEST_F(InstallHooksE2E, ParallelInstallsLeaveOneCompleteFile) {
  const std::string path = home_ / "shared/settings.json";
  fs::create_directories(home_ / "shared");
  // Three rounds give the racing writers more chances to collide.
  for (int round = 0; round < 3; ++round) {
    std::vector<tallo::Child> children;
    std::set<std::string> captures;
    for (int i = 0; i < 6; ++i) {
      // Capture paths of distinct lengths, from 0 to 35 x's, so each install writes a distinct
      // command prefix; i=0 gives /tmp/capture-.log.
      const std::string capture =
          "/tmp/capture-" + std::string(static_cast<size_t>(i * 7), 'x') + ".log";
      captures.insert(capture);
      children.push_back(tallo::testutil::StartChild({tallo::testutil::AgentPath(), "install-hooks",
                                                      "--settings", path, "--debug-log", capture},
                                                     Env()));
    }
    for (auto& child : children) {
      // nullopt means the child did not exit within 60 seconds.
      const auto status = child.Wait(60s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, 0) << child.Err();
    }
    const json hooks = json::parse(ReadFile(path))["hooks"];
    // Exactly 11 keys: the surviving file was not merged from two writers.
    ASSERT_EQ(hooks.size(), kClaudeEvents.size());
    const std::string first = hooks["Stop"][0]["hooks"][0]["command"].get<std::string>();
    // The prefix runs up to and including the first space, i.e. TALLO_HOOK_DEBUG=<capture> and a
    // space. The substring drops the 17-character assignment name and that space (size minus 18).
    // For example, "TALLO_HOOK_DEBUG=/tmp/capture-.log " yields /tmp/capture-.log, so these plain
    // paths are expected unquoted.
    const std::string prefix = first.substr(0, first.find(' ') + 1);
    EXPECT_TRUE(captures.contains(
        prefix.substr(std::string("TALLO_HOOK_DEBUG=").size(), prefix.size() - 18)))
        << prefix;
    for (const std::string& event : kClaudeEvents) {
      // Every event has one entry carrying the same prefix, so all entries come from a single
      // install.
      ASSERT_EQ(hooks[event].size(), 1u) << event;
      EXPECT_EQ(hooks[event][0]["hooks"][0]["command"],
                prefix + agent_ + " hook --tool claude --event " + event);
    }
    // Only settings.json remains; no temporary file from any writer was left.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "shared"), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace install_hooks_e2e

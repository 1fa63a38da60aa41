// Installing and removing the system's hook entries: what the hosts then read, what of the
// user's file survives, and how the file itself is replaced.
#include "hookconfig/internal/editor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "hookconfig/hookconfig.h"
#include "hookconfig/internal/check.h"
#include "hookconfig/internal/settings_file.h"
#include "hookconfig/internal/test_support.h"
#include "testutil/testutil.h"

namespace tallo::hookconfig {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Claude;
using testing::Codex;
using testing::kExe;
using testutil::ModeOf;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Parses with nlohmann::json, independently of the reader under test.
json Parsed(const std::string& path) { return json::parse(ReadFile(path)); }

// The group an install is expected to write: one entry with type, command and timeout, and no
// matcher member.
json SystemGroup(const std::string& exe, const std::string& tool, const std::string& event,
                 int timeout = 5) {
  return {{"hooks",
           {{{"type", "command"},
             {"command", exe + " hook --tool " + tool + " --event " + event},
             {"timeout", timeout}}}}};
}

class ScopedUmask {
 public:
  // umask sets the process-wide mask and returns the old one, which is restored on scope exit.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// File names in a directory, used to prove no temporary or stray file is left behind.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(HookTargetTest, ToolsAndTheirEventLists) {
  // An empty name and the alias claude-code both select the claude target.
  for (const char* tool : {"claude", "claude-code", ""}) {
    auto t = hookTargetForTool(tool);
    ASSERT_TRUE(t) << tool;
    EXPECT_EQ(t->name, "claude") << tool;
  }
  const HookTarget claude = Claude();
  EXPECT_EQ(claude.display_name, "Claude Code");
  EXPECT_EQ(claude.events, (std::vector<std::string>{
                               "UserPromptSubmit", "PreToolUse", "PostToolUse", "PermissionRequest",
                               "Elicitation", "PermissionDenied", "StopFailure", "Notification",
                               "Stop", "SessionStart", "SessionEnd"}));
  EXPECT_TRUE(claude.supplementary_events.empty());
  EXPECT_FALSE(claude.requires_trust);
  EXPECT_EQ(claude.trust_note, "");
  EXPECT_EQ(claude.restart_note,
            "Restart Claude Code (or start a new session) for the hooks to take effect.");

  const HookTarget codex = Codex();
  EXPECT_EQ(codex.name, "codex");
  EXPECT_EQ(codex.display_name, "Codex");
  EXPECT_EQ(codex.events,
            (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse",
                                      "PostToolUse", "PermissionRequest", "PreCompact",
                                      "PostCompact", "SubagentStart", "SubagentStop", "Stop"}));
  EXPECT_EQ(codex.supplementary_events, (std::vector<std::string>{"Interrupt", "SessionEnd"}));
  EXPECT_TRUE(codex.requires_trust);
  EXPECT_EQ(codex.trust_note,
            "Next: open Codex and run `/hooks`, then review and trust the Tallo hook commands. "
            "Codex will not run untrusted hooks.");
  EXPECT_EQ(codex.restart_note, "Restart Codex (or start a new session) after trusting the hooks.");

  // Tool names must match exactly, with no case folding, trimming or underscore form.
  for (const char* tool : {"Claude", "codex ", "gemini", "claude_code"}) {
    auto t = hookTargetForTool(tool);
    ASSERT_FALSE(t) << tool;
    EXPECT_EQ(t.error().Message(),
              "unsupported hook tool \"" + std::string(tool) + "\" (want claude or codex)");
  }
}

TEST(HookTargetTest, DefaultPaths) {
  testutil::ScopedEnv env;
  // A trailing slash on HOME does not produce a doubled slash in the paths.
  env.Set("HOME", "/home/dev/");
  env.Set("CODEX_HOME", std::nullopt);
  EXPECT_EQ(defaultSettingsPath(), "/home/dev/.claude/settings.json");
  EXPECT_EQ(defaultCodexHooksPath(), "/home/dev/.codex/hooks.json");
  EXPECT_EQ(Claude().path, "/home/dev/.claude/settings.json");
  // An empty CODEX_HOME is treated like an unset one.
  env.Set("CODEX_HOME", "");
  EXPECT_EQ(Codex().path, "/home/dev/.codex/hooks.json");
  env.Set("CODEX_HOME", "/srv/codex");
  EXPECT_EQ(Codex().path, "/srv/codex/hooks.json");
}

TEST(InstallTest, MissingFileGetsDirectoryAndOneSystemGroupPerEvent) {
  // With mask 022, created directories come out 0755 and the file 0644.
  ScopedUmask mask(022);
  TempDir dir;
  const std::string path = dir / "home/.claude/settings.json";
  ASSERT_TRUE(installHooks(path, kExe, "", Claude()));

  EXPECT_EQ(ModeOf(dir / "home"), 0755u);
  EXPECT_EQ(ModeOf(dir / "home/.claude"), 0755u);
  EXPECT_EQ(ModeOf(path), 0644u);
  const json doc = Parsed(path);
  // A missing file gains only the hooks member, with one group for each of the 11 events.
  ASSERT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc["hooks"].size(), 11u);
  for (const std::string& event : Claude().events) {
    EXPECT_EQ(doc["hooks"][event], json::array({SystemGroup(kExe, "claude", event)})) << event;
  }
  // The exact shape the host validates: members of the system's entry in their own order.
  const std::string text = ReadFile(path);
  // The events come out starting with Elicitation rather than in install order, while the entry's
  // own members keep the order type, command, timeout.
  EXPECT_TRUE(text.starts_with("{\n  \"hooks\": {\n    \"Elicitation\": [\n")) << text;
  EXPECT_TRUE(text.ends_with("    ]\n  }\n}\n")) << text;
  EXPECT_NE(text.find("    \"Stop\": [\n"
                      "      {\n"
                      "        \"hooks\": [\n"
                      "          {\n"
                      "            \"type\": \"command\",\n"
                      "            \"command\": \"/opt/tallo/bin/tallo-agent hook --tool claude "
                      "--event Stop\",\n"
                      "            \"timeout\": 5\n"
                      "          }\n"
                      "        ]\n"
                      "      }\n"
                      "    ],\n"),
            std::string::npos)
      << text;
}

TEST(InstallTest, CodexGetsItsTenEventsAndTheSupplementaryOnesWithTimeoutThree) {
  TempDir dir;
  const std::string path = dir / "hooks.json";
  ASSERT_TRUE(installHooks(path, kExe, "", Codex()));
  const json hooks = Parsed(path)["hooks"];
  // Twelve events: the ten required ones plus the two supplementary ones, which get timeout 3
  // instead of 5.
  ASSERT_EQ(hooks.size(), 12u);
  for (const std::string& event : Codex().events) {
    EXPECT_EQ(hooks[event], json::array({SystemGroup(kExe, "codex", event, 5)})) << event;
  }
  for (const std::string event : {"Interrupt", "SessionEnd"}) {
    EXPECT_EQ(hooks[event], json::array({SystemGroup(kExe, "codex", event, 3)})) << event;
  }
}

TEST(InstallTest, CaptureFileGoesIntoTheCommand) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  ASSERT_TRUE(installHooks(path, "/Apps/My Tools/tallo-agent", "/tmp/cap ture.log", Claude()));
  // Both paths hold spaces but nothing else special, so each is double-quoted, the capture path
  // inside the assignment.
  EXPECT_EQ(Parsed(path)["hooks"]["Stop"][0]["hooks"][0]["command"],
            "TALLO_HOOK_DEBUG=\"/tmp/cap ture.log\" \"/Apps/My Tools/tallo-agent\" hook --tool "
            "claude --event Stop");
}

TEST(InstallTest, UserSettingsSurviveAndOldSystemGroupsAreReplaced) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  const json user = {
      {"model", "opus"},
      {"env", {{"API_KEY", "k"}, {"LEVEL", 3}}},
      {"permissions", {{"allow", {"Bash(ls:*)"}}}},
      {"hooks",
       {{"Stop", {{{"matcher", ""}, {"hooks", {{{"type", "command"}, {"command", "say done"}}}}}}},
        {"PostToolUse",
         {SystemGroup("/old/tallo-agent", "claude", "PostToolUse"),
          {{"matcher", "Bash"}, {"hooks", {{{"type", "command"}, {"command", "lint"}}}}}}},
        {"PreToolUse",
         {{{"hooks",
            {{{"type", "command"},
              {"command",
               "TALLO_HOOK_DEBUG=/tmp/x.log /old/tallo-agent hook --tool claude --event "
               "PreToolUse"},
              {"timeout", 5}}}}}}},
        // The user's own command next to the system's: the group goes whole.
        {"Notification",
         {{{"hooks",
            {{{"type", "command"}, {"command", "notify-send hi"}},
             {{"type", "command"},
              {"command", "/x/tallo-agent hook --tool claude --event Notification"}}}}}}},
        // Not an event of the target: left alone even though it holds a system command.
        {"CustomEvent", {SystemGroup("/x/tallo-agent", "claude", "CustomEvent")}}}}};
  WriteFile(path, user.dump());

  ASSERT_TRUE(installHooks(path, kExe, "", Claude()));
  const json doc = Parsed(path);
  // Settings outside hooks are left exactly as written.
  for (const char* key : {"model", "env", "permissions"}) EXPECT_EQ(doc[key], user[key]) << key;
  const json& hooks = doc["hooks"];
  // User groups keep their order ahead of the one new system group, and the old system group from
  // another path is gone.
  EXPECT_EQ(hooks["Stop"],
            json::array({user["hooks"]["Stop"][0], SystemGroup(kExe, "claude", "Stop")}));
  EXPECT_EQ(hooks["PostToolUse"], json::array({user["hooks"]["PostToolUse"][1],
                                               SystemGroup(kExe, "claude", "PostToolUse")}));
  // The old system group with a capture prefix is replaced, not kept beside the new one.
  EXPECT_EQ(hooks["PreToolUse"], json::array({SystemGroup(kExe, "claude", "PreToolUse")}));
  // The mixed group went whole, user command included, leaving only the new system group.
  EXPECT_EQ(hooks["Notification"], json::array({SystemGroup(kExe, "claude", "Notification")}));
  EXPECT_EQ(hooks["CustomEvent"], user["hooks"]["CustomEvent"]);
  // The 11 target events plus CustomEvent, which is left as it was.
  EXPECT_EQ(hooks.size(), 12u);

  // Installing again changes nothing.
  const std::string once = ReadFile(path);
  ASSERT_TRUE(installHooks(path, kExe, "", Claude()));
  // A second identical install leaves the bytes unchanged.
  EXPECT_EQ(ReadFile(path), once);
}

TEST(InstallTest, HooksOfTheWrongTypeAreReplacedAndRemoved) {
  // Every non-object hooks value is replaced by a fresh object on install and removed entirely on
  // uninstall, and the other members are kept.
  for (const std::string hooks : {R"("x")", "[]", "[1]", "3", "null", "true"}) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    WriteFile(path, R"({"keep":1,"hooks":)" + hooks + "}");
    ASSERT_TRUE(installHooks(path, kExe, "", Claude())) << hooks;
    json doc = Parsed(path);
    EXPECT_EQ(doc["keep"], 1) << hooks;
    EXPECT_EQ(doc["hooks"].size(), 11u) << hooks;

    // The file is rewritten before uninstall so it starts from the same wrongly typed hooks.
    WriteFile(path, R"({"keep":1,"hooks":)" + hooks + "}");
    ASSERT_TRUE(uninstallHooks(path)) << hooks;
    // The output is indented by two spaces and ends with a newline.
    EXPECT_EQ(ReadFile(path), "{\n  \"keep\": 1\n}\n") << hooks;
  }
  // An event whose value is not an array gets the system group alone.
  TempDir dir;
  const std::string path = dir / "settings.json";
  // Event values that are not arrays contribute no user groups, so the system group stands alone.
  WriteFile(path, R"({"hooks":{"Stop":"bad","SessionEnd":{"a":1}}})");
  ASSERT_TRUE(installHooks(path, kExe, "", Claude()));
  const json hooks = Parsed(path)["hooks"];
  EXPECT_EQ(hooks["Stop"], json::array({SystemGroup(kExe, "claude", "Stop")}));
  EXPECT_EQ(hooks["SessionEnd"], json::array({SystemGroup(kExe, "claude", "SessionEnd")}));
}

TEST(UninstallTest, RemovesOnlyTheSystemsGroups) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  const json user_group = {{"hooks", {{{"type", "command"}, {"command", "lint"}}}}};
  const json mixed = {{"hooks",
                       {{{"type", "command"}, {"command", "mine"}},
                        {{"type", "command"}, {"command", "x hook --tool codex --event Stop"}}}}};
  WriteFile(path, json{{"model", "opus"},
                       {"hooks",
                        {{"Stop", {SystemGroup(kExe, "claude", "Stop")}},
                         {"PostToolUse", {user_group, SystemGroup(kExe, "claude", "PostToolUse")}},
                         {"Notification", {mixed}},
                         {"Other", {SystemGroup(kExe, "claude", "Other")}}}}}
                      .dump());
  // uninstallHooks removes the claude target's events. Stop had only a system group and is erased.
  // The mixed Notification group holds a codex command, so it goes too and that event is erased.
  // Other is not a target event and keeps its system group.
  ASSERT_TRUE(uninstallHooks(path));
  EXPECT_EQ(
      Parsed(path),
      (json{{"model", "opus"},
            {"hooks",
             {{"PostToolUse", {user_group}}, {"Other", {SystemGroup(kExe, "claude", "Other")}}}}}));

  // Only system groups: the events go, then "hooks" itself; other members stay.
  WriteFile(path, "{\"model\":\"opus\"}");
  ASSERT_TRUE(installHooks(path, kExe, "", Claude()));
  ASSERT_TRUE(uninstallHooks(path));
  // Removing the last system groups removes hooks itself, so only model remains.
  EXPECT_EQ(ReadFile(path), "{\n  \"model\": \"opus\"\n}\n");

  // Codex's supplementary events go with the others.
  const std::string codex = dir / "hooks.json";
  ASSERT_TRUE(installHooks(codex, kExe, "", Codex()));
  ASSERT_TRUE(uninstallHooksForTarget(codex, Codex()));
  // The codex supplementary events are removed as well, which leaves an empty object.
  EXPECT_EQ(ReadFile(codex), "{}\n");

  // A missing file is created holding an empty object.
  const std::string missing = dir / "new/settings.json";
  // A missing file is created, along with its directory, holding an empty object.
  ASSERT_TRUE(uninstallHooks(missing));
  EXPECT_EQ(ReadFile(missing), "{}\n");
}

TEST(SettingsFileTest, ContentThatIsNotOneObjectLeavesTheFileUntouched) {
  struct Case {
    std::string content;
    std::string reason;  // the reader's message
  };
  // Anything but a single JSON object fails to parse, including scalars, arrays, comments,
  // trailing commas and a second top-level value.
  const Case cases[] = {
      {"[]", "the file holds an array, not an object"},
      {"\"settings\"", "the file holds a string, not an object"},
      {"3", "the file holds a number, not an object"},
      {" ", "unexpected end of JSON input"},
      {"\n\n", "unexpected end of JSON input"},
      {"{\n  // my model\n  \"model\": \"opus\"\n}",
       "invalid character '/' looking for beginning of object key string at line 2, column 3 "
       "(comments are not allowed in JSON)"},
      {"{\"model\":\"opus\",}",
       "invalid character '}' looking for beginning of object key string at line 1, column 17"},
      {"{\"name\":\"Jos\xE9\"}", "invalid UTF-8 in string at line 1, column 13"},
      {"\xEF\xBB\xBF{}",
       "invalid character '\\ufeff' looking for beginning of value at line 1, column 1"},
      {"{} {}", "invalid character '{' after top-level value at line 1, column 4"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    WriteFile(path, c.content, 0600);
    // Errors give the path and then the reader's reason after a fixed prefix.
    const std::string expected = "parse " + path + " (is it valid JSON?): " + c.reason;
    // Both operations fail the same way and leave the content, mode 0600 and directory listing
    // unchanged, so no temporary file is left.
    for (int op = 0; op < 2; ++op) {
      auto st = op == 0 ? installHooks(path, kExe, "", Claude()) : uninstallHooks(path);
      ASSERT_FALSE(st) << c.content;
      EXPECT_EQ(st.error().Message(), expected);
      EXPECT_EQ(ReadFile(path), c.content);
      EXPECT_EQ(ModeOf(path), 0600u);
      EXPECT_EQ(Names(dir.Str()), std::set<std::string>{"settings.json"});
    }
  }
}

TEST(SettingsFileTest, EmptyAndNullFilesHoldNoSettings) {
  // Empty text and a JSON null load as an empty object: install adds only hooks, and uninstall
  // writes {}.
  for (const std::string content : {"", "null", " null\n"}) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    WriteFile(path, content);
    ASSERT_TRUE(installHooks(path, kExe, "", Claude())) << content;
    EXPECT_EQ(Parsed(path).size(), 1u);
    WriteFile(path, content);
    ASSERT_TRUE(uninstallHooks(path)) << content;
    EXPECT_EQ(ReadFile(path), "{}\n");
  }
}

TEST(SettingsFileTest, ReadAndWriteFailuresNameThePath) {
  TempDir dir;
  const std::string as_dir = dir / "settings.json";
  fs::create_directory(as_dir);
  auto st = installHooks(as_dir, kExe, "", Claude());
  ASSERT_FALSE(st);
  // A directory in place of the file gives a read error whose message names the path twice, once
  // under each read prefix.
  EXPECT_EQ(st.error().Message(), "read " + as_dir + ": read " + as_dir + ": is a directory");

  WriteFile(dir / "file", "");
  const std::string under_file = dir / "file/settings.json";
  st = installHooks(under_file, kExe, "", Claude());
  ASSERT_FALSE(st);
  // A path under a regular file fails at open with "not a directory".
  EXPECT_EQ(st.error().Message(),
            "read " + under_file + ": open " + under_file + ": not a directory");
}

// Every number of the user's file is written back as it was read, whatever a double would make
// of it.
TEST(SettingsFileTest, NumbersSurviveExactly) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  // Large integers, a negative zero, an overflowing exponent and non-canonical forms such as 1.0
  // and 0.1e1 must all come back verbatim.
  const std::string numbers =
      "[12345678901234567890123, 9007199254740993, 1.0, -0, 1e400, 0.1e1, -1.50E+3]";
  WriteFile(path, "{\"n\": " + numbers + ", \"hooks\": {\"Stop\": [{\"hooks\": []}]}}");
  const std::string written =
      "  \"n\": [\n    12345678901234567890123,\n    9007199254740993,\n    1.0,\n    -0,\n"
      "    1e400,\n    0.1e1,\n    -1.50E+3\n  ]\n}\n";
  ASSERT_TRUE(installHooks(path, kExe, "", Claude()));
  EXPECT_TRUE(ReadFile(path).ends_with(written)) << ReadFile(path);
  ASSERT_TRUE(uninstallHooks(path));
  // Uninstall leaves the user's own Stop group with its empty hooks array, since that group holds
  // no system command.
  EXPECT_EQ(ReadFile(path),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": []\n      }\n    ]\n"
            "  },\n" +
                written);
}

TEST(SettingsFileTest, UnusualTextSurvives) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  // Escapes that form valid characters are written back as UTF-8, a lone surrogate stays an
  // escape, and <, & and > come back escaped.
  WriteFile(path, R"({"a":"\ud83d\ude00 caf\u00e9","b":"cut \ud83d","c":"<&>","\udc00":1})");
  ASSERT_TRUE(installHooks(path, kExe, "", Claude()));
  ASSERT_TRUE(uninstallHooks(path));
  EXPECT_EQ(ReadFile(path),
            "{\n  \"a\": \"\xF0\x9F\x98\x80 caf\xC3\xA9\",\n  \"b\": \"cut \\ud83d\",\n"
            "  \"c\": \"\\u003c\\u0026\\u003e\",\n  \"\\udc00\": 1\n}\n");
}

TEST(SettingsFileTest, ExistingFilesKeepTheirModeAndNewOnesFollowTheMask) {
  // An existing file keeps its mode across install and uninstall, whatever that mode was.
  for (const mode_t mode : {0600u, 0640u, 0644u, 0660u}) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    WriteFile(path, "{\"env\":{\"API_KEY\":\"secret\"}}", mode);
    ASSERT_TRUE(installHooks(path, kExe, "", Claude()));
    EXPECT_EQ(ModeOf(path), mode);
    ASSERT_TRUE(uninstallHooks(path));
    EXPECT_EQ(ModeOf(path), mode);
  }
  for (const mode_t mask : {022u, 027u, 077u}) {
    ScopedUmask scoped(mask);
    TempDir dir;
    const std::string path = dir / "d/settings.json";
    ASSERT_TRUE(installHooks(path, kExe, "", Claude()));
    // New files and directories get 0644 and 0755 less the mask, so mask 027 gives 0640 and 0750.
    EXPECT_EQ(ModeOf(path), 0644u & ~mask) << std::oct << mask;
    EXPECT_EQ(ModeOf(dir / "d"), 0755u & ~mask) << std::oct << mask;
  }
}

TEST(SettingsFileTest, SymbolicLinksAreFollowedAndKept) {
  TempDir dir;
  fs::create_directories(dir / "dotfiles/claude");
  fs::create_directories(dir / "home/.claude");
  const std::string real = dir / "dotfiles/claude/settings.json";
  WriteFile(real, "{\"model\":\"opus\"}", 0600);
  fs::create_symlink("claude/settings.json", dir / "dotfiles/current.json");
  // A chain: home/.claude/settings.json -> dotfiles/current.json -> dotfiles/claude/settings.json
  const std::string link = dir / "home/.claude/settings.json";
  // An absolute link to a relative link, so the write must go through both to reach the real file.
  fs::create_symlink(dir / "dotfiles/current.json", link);

  ASSERT_TRUE(installHooks(link, kExe, "", Claude()));
  // Neither link is replaced by a regular file, and the real file keeps its 0600 mode.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(dir / "dotfiles/current.json"));
  EXPECT_EQ(fs::read_symlink(link), fs::path(dir / "dotfiles/current.json"));
  // The content went to the real file at the end of the chain.
  json doc = Parsed(real);
  EXPECT_EQ(doc["model"], "opus");
  EXPECT_EQ(doc["hooks"].size(), 11u);
  EXPECT_EQ(ModeOf(real), 0600u);

  ASSERT_TRUE(uninstallHooks(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "{\n  \"model\": \"opus\"\n}\n");

  // A link whose target does not exist yet: the target is created, the link stays.
  const std::string dangling = dir / "home/.claude/codex.json";
  // A relative dangling link resolves from its own directory, so the new file appears under
  // dotfiles.
  fs::create_symlink("../../dotfiles/codex.json", dangling);
  ASSERT_TRUE(installHooks(dangling, kExe, "", Codex()));
  EXPECT_TRUE(fs::is_symlink(dangling));
  // The newly created file holds the 12 events of the codex target.
  EXPECT_EQ(Parsed(dir / "dotfiles/codex.json")["hooks"].size(), 12u);
}

// Two installs at the same time, from agents at different paths: each succeeds, and every
// reader, during and after, sees one complete file of one of them.
TEST(SettingsFileTest, ConcurrentInstallsLeaveOneCompleteFile) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  WriteFile(path, "{\"model\":\"opus\"}");
  const std::vector<std::string> exes = {"/a/tallo-agent",
                                         "/a/much/longer/path/to/another/copy/of/tallo-agent"};
  // Which agent a complete file belongs to, or "" for anything else.
  auto owner = [&](const std::string& text) -> std::string {
    // Anything that does not parse as a settings object has no owner.
    auto settings = ParseSettings(text);
    if (!settings) return "";
    const JsonValue* hooks = settings->Find("hooks");
    // A complete file has all 11 events, each with exactly one group.
    if (!hooks || hooks->members.size() != 11) return "";
    for (const std::string& exe : exes) {
      bool all = true;
      for (const std::string& event : Claude().events) {
        const JsonValue* groups = hooks->Find(event);
        // The whole command line is compared, so a file that mixes both writers' groups has no
        // owner.
        all = all && groups && groups->items.size() == 1 &&
              groups->items[0].Find("hooks")->items[0].Find("command")->text ==
                  exe + " hook --tool claude --event " + event;
      }
      if (all) return exe;
    }
    return "";
  };

  std::mutex mu;
  std::vector<std::string> faults;
  // Counts the writers still running; the reader loops until both have finished.
  std::atomic<int> writers_left{2};
  auto writer = [&](const std::string& exe) {
    // Many installs each, so the two writers overlap while the main thread reads.
    for (int i = 0; i < 150; ++i) {
      if (auto st = installHooks(path, exe, "", Claude()); !st) {
        // Failures are collected under the mutex and reported after join, because both writer
        // threads append to the list.
        std::lock_guard lock(mu);
        faults.push_back("install failed: " + st.error().Message());
      }
    }
    --writers_left;
  };
  std::thread a(writer, exes[0]);
  std::thread b(writer, exes[1]);
  int reads = 0;
  // writers_left is atomic, so the main thread sees each decrement without taking a lock.
  while (writers_left > 0) {
    const std::string text = ReadFile(path);
    // Every read must be either the original file or one complete file of one writer; anything
    // partial is recorded as a fault.
    if (text != "{\"model\":\"opus\"}" && owner(text).empty()) {
      std::lock_guard lock(mu);
      faults.push_back("torn read: " + text.substr(0, 200));
    }
    ++reads;
  }
  a.join();
  b.join();
  // The message, including faults.front(), is only evaluated when the expectation fails, so an
  // empty faults list is never dereferenced.
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
  // The last writer's file stands complete, and the user's setting survived every rewrite.
  EXPECT_NE(owner(ReadFile(path)), "");
  EXPECT_EQ(Parsed(path)["model"], "opus");
  // No temporary file of either writer remains beside the settings file.
  EXPECT_EQ(Names(dir.Str()), std::set<std::string>{"settings.json"});  // no temporary left
  // At least one read happened while the writers ran.
  EXPECT_GT(reads, 0);
}

TEST(ShellQuotingTest, QuoteForShell) {
  struct Case {
    std::string in, out;
  };
  // Plain paths, non-ASCII bytes included, stay bare. Spaces alone give double quotes. A single
  // quote anywhere forces single quotes, with each quote written as '\''. An empty string stays
  // empty.
  std::vector<Case> cases = {
      {"/usr/local/bin/tallo-agent", "/usr/local/bin/tallo-agent"},
      {"/Users/Jos\xC3\xA9/bin/tallo-agent", "/Users/Jos\xC3\xA9/bin/tallo-agent"},
      {"/a+b/c-d_e.f,g:h@i%j=k/x", "/a+b/c-d_e.f,g:h@i%j=k/x"},
      {"/Applications/My Apps/tallo-agent", "\"/Applications/My Apps/tallo-agent\""},
      {"/a  b/ c", "\"/a  b/ c\""},
      {"/it's/x", "'/it'\\''s/x'"},
      {"/a b/it's", "'/a b/it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"", ""},
  };
  // Each of these bytes forces single quotes, whether alone or with a space.
  for (const std::string special :
       {"\"", "$", "`", "\\", "!", ";",  "&",  "|",    "<",    ">", "(", ")", "*",
        "?",  "[", "]", "#",  "~", "\t", "\n", "\x01", "\x7f", "{", "}", "^"}) {
    cases.push_back({"/x" + special + "y", "'/x" + special + "y'"});
    cases.push_back({"/a b/x" + special, "'/a b/x" + special + "'"});
  }
  for (const Case& c : cases) EXPECT_EQ(quoteForShell(c.in), c.out) << c.in;
}

// The installed command, run by a POSIX shell as the hosts run it, starts the agent at its path
// with its arguments and the capture file intact, whatever characters the paths hold.
TEST(ShellQuotingTest, InstalledCommandsRunUnderAShell) {
  TempDir dir;
  const std::string out = dir / "out";
  for (const std::string name : {"plain",      "with space",
                                 "it's",       "$HOME",
                                 "`echo hi`",  "$(echo hi)",
                                 "semi;colon", "amp&x",
                                 "pipe|x",     "lt<gt>",
                                 "dq\"x",      "back\\slash",
                                 "bang!x",     "star*",
                                 "q?",         "br[a]",
                                 "#hash",      "~tilde",
                                 "tab\tx",     "nl\nx",
                                 "brace{a,b}", "both 'q' $x \"y\""}) {
    SCOPED_TRACE(name);
    const fs::path base = fs::path(dir.Path()) / name;
    fs::create_directories(base);
    const std::string exe = base / "tallo-agent";
    // The script prints the capture variable and then each argument on its own line, so any
    // quoting error shows up in the output.
    testutil::WriteScript(exe,
                          "#!/bin/sh\nprintf '%s\\n' \"$TALLO_HOOK_DEBUG\" \"$@\" > \"$OUT\"\n");
    const std::string capture = base / "capture.log";
    const std::string settings = base / "settings.json";
    ASSERT_TRUE(installHooks(settings, exe, capture, Claude()));
    const std::string command =
        Parsed(settings)["hooks"]["Stop"][0]["hooks"][0]["command"].get<std::string>();

    fs::remove(out);
    RunOptions run;
    run.argv = {"/bin/sh", "-c", command};
    // A fixed environment, so a name such as $HOME that escaped its quoting would expand to a
    // known wrong value.
    run.env = std::vector<std::string>{"OUT=" + out, "PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    run.timeout = std::chrono::seconds(20);
    // Runs the stored command under /bin/sh -c, as the hosts would, within a time limit.
    auto r = tallo::Run(run);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, 0) << r->err;
    // The first line is the capture path, followed by the agent's arguments unchanged.
    EXPECT_EQ(ReadFile(out), capture + "\nhook\n--tool\nclaude\n--event\nStop\n") << command;

    // Still recognised as the system's: a second install replaces it, and the check finds it.
    const std::string once = ReadFile(settings);
    // Reinstalling writes identical bytes, so the quoted command is still recognised as the
    // system's group and replaced.
    ASSERT_TRUE(installHooks(settings, exe, capture, Claude()));
    EXPECT_EQ(ReadFile(settings), once);
    auto checked = inspectHookConfig(settings, Claude());
    ASSERT_TRUE(checked);
    // The check still finds all 11 events under the quoted command.
    EXPECT_EQ(checked->installed, 11);
  }
}

TEST(InstallSummaryTest, Lines) {
  // The summary prints the exe unquoted and, for the claude target, gives no trust note.
  EXPECT_EQ(InstallSummary(Claude(), "/h/.claude/settings.json", "/a b/tallo-agent", ""),
            "Installed Tallo hooks for Claude Code into /h/.claude/settings.json\n"
            "Hook command: /a b/tallo-agent hook --tool claude --event <event>\n"
            "Restart Claude Code (or start a new session) for the hooks to take effect.\n");
  // With a capture file the summary names it, and the codex target adds its trust note before the
  // restart note.
  EXPECT_EQ(InstallSummary(Codex(), "/h/.codex/hooks.json", "/bin/tallo-agent", "/tmp/c.log"),
            "Installed Tallo hooks for Codex into /h/.codex/hooks.json\n"
            "Hook command: /bin/tallo-agent hook --tool codex --event <event>\n"
            "Event capture ON → /tmp/c.log (privacy-safe: event kinds + field names only)\n"
            "Next: open Codex and run `/hooks`, then review and trust the Tallo hook commands. "
            "Codex will not run untrusted hooks.\n"
            "Restart Codex (or start a new session) after trusting the hooks.\n");
}

TEST(RecognitionTest, ContainsTalloHookAndIsTalloMatcher) {
  EXPECT_TRUE(containsTalloHook("/x/tallo-agent hook --tool claude --event Stop"));
  EXPECT_TRUE(containsTalloHook("tallo-agent hook"));
  EXPECT_TRUE(containsTalloHook("'/o dd/agent' hook --tool codex --event Stop"));
  EXPECT_TRUE(containsTalloHook("run hook --tool claude"));
  EXPECT_FALSE(containsTalloHook(""));
  // Matching is case-sensitive, and an unknown tool's phrase is not recognised.
  EXPECT_FALSE(containsTalloHook("Tallo-Agent hook"));
  EXPECT_FALSE(containsTalloHook("hook --tool gemini"));

  struct Case {
    const char* json;
    bool tallo;
  };
  // Only a hooks array of objects with a string command counts; a bare command member, a hooks
  // object or a string element does not.
  for (const Case& c : std::vector<Case>{
           {R"({"hooks":[{"command":"x hook --tool codex"}]})", true},
           {R"({"hooks":[{"command":"lint"},{"command":"tallo-agent hook"}]})", true},
           {R"({"hooks":[{"command":"lint"}]})", false},
           {R"({"hooks":{"command":"tallo-agent hook"}})", false},
           {R"({"hooks":["tallo-agent hook"]})", false},
           {R"({"hooks":[{"command":["tallo-agent hook"]}]})", false},
           {R"({"command":"tallo-agent hook"})", false},
           {R"(["tallo-agent hook"])", false},
           {R"("tallo-agent hook")", false},
       }) {
    auto v = ParseJsonValue(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(isTalloMatcher(*v), c.tallo) << c.json;
  }
}

}  // namespace
}  // namespace tallo::hookconfig

// The health check: counts, statuses, the report forms, and Codex trust that counts only for the
// hook as it is written now.
#include "hookconfig/internal/check.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hookconfig/hookconfig.h"
#include "hookconfig/internal/settings_file.h"
#include "hookconfig/internal/test_support.h"
#include "hookconfig/internal/trust.h"
#include "testutil/testutil.h"

namespace tallo::hookconfig {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Claude;
using testing::Codex;
using testing::kExe;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// The file path named by the records in the fixture's config.toml; the test rewrites every
// occurrence to the temporary file's path.
constexpr char kFixtureHooksPath[] = "/Users/dev/.codex/hooks.json";

// config.toml as Codex writes it after the user trusted every system hook of the required events
// in the file at `path`, keyed by `key_path`.
std::string TrustRecords(const std::string& path, const std::string& key_path) {
  auto settings = loadSettings(path);
  EXPECT_TRUE(settings);
  // A leading unrelated key, so the scanner has to pass over lines outside any hooks.state table.
  std::string toml = "model = \"o4\"\n\n";
  for (const std::string& event : Codex().events) {
    const JsonValue* groups = settings->Find("hooks")->Find(event);
    if (!groups) continue;
    // Unlike the check, this gives every group holding a system hook a record, not only the first.
    for (size_t mi = 0; mi < groups->items.size(); ++mi) {
      auto hi = matcherTalloHookIndex(groups->items[mi], "codex");
      if (!hi) continue;
      auto digest = CodexHookDigest(event, groups->items[mi].Find("hooks")->items[*hi]);
      EXPECT_TRUE(digest) << event;
      // Keyed by key_path rather than path, so a test can write records for a different spelling
      // of the same file.
      toml += "[hooks.state.\"" + codexHookTrustKey(key_path, event, mi, *hi) + "\"]\n";
      // value_or lets the helper carry on after a failed expectation instead of throwing.
      toml += "trusted_hash = \"" + digest.value_or("") + "\"\n\n";
    }
  }
  return toml;
}

// Round-trips the file through nlohmann::json and rewrites it indented, so edits go through a
// second parser rather than the one under test.
void EditJson(const std::string& path, const std::function<void(json&)>& edit) {
  json doc = json::parse(ReadFile(path));
  edit(doc);
  WriteFile(path, doc.dump(2));
}

// required is checked against the target's event count in every call, since the check always sets
// it from that list.
void ExpectCounts(const std::string& path, const HookTarget& target, const std::string& status,
                  int installed, int missing, int untrusted) {
  auto r = inspectHookConfig(path, target);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->installed, installed);
  EXPECT_EQ(r->required, static_cast<int>(target.events.size()));
  EXPECT_EQ(r->missing, missing);
  EXPECT_EQ(r->untrusted, untrusted);
}

// Changes the working directory of the whole process and restores it on scope exit, so relative
// paths resolve under the test directory only while it lives.
class ScopedChdir {
 public:
  explicit ScopedChdir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The state event is the event name in snake case: each capital after the first gets an underscore
// and all letters are lowered, so "ABC" becomes "a_b_c", and names already in snake case pass
// through.
TEST(TrustKeyTest, StateEventsAndKeys) {
  const std::map<std::string, std::string> names = {
      {"SessionStart", "session_start"},
      {"UserPromptSubmit", "user_prompt_submit"},
      {"PreToolUse", "pre_tool_use"},
      {"PostToolUse", "post_tool_use"},
      {"PermissionRequest", "permission_request"},
      {"PreCompact", "pre_compact"},
      {"PostCompact", "post_compact"},
      {"SubagentStart", "subagent_start"},
      {"SubagentStop", "subagent_stop"},
      {"Stop", "stop"},
      {"Interrupt", "interrupt"},
      {"SessionEnd", "session_end"},
      {"", ""},
      {"ABC", "a_b_c"},
      {"already_snake", "already_snake"},
  };
  for (const auto& [event, state] : names) EXPECT_EQ(codexHookStateEvent(event), state) << event;
  // A key is the path, the state event, the group index and the entry index joined by colons, with
  // the path left relative when it is given that way.
  EXPECT_EQ(codexHookTrustKey("/h/hooks.json", "PreToolUse", 0, 0),
            "/h/hooks.json:pre_tool_use:0:0");
  EXPECT_EQ(codexHookTrustKey("rel/hooks.json", "Stop", 2, 1), "rel/hooks.json:stop:2:1");
}

TEST(TrustKeyTest, ConfigScanner) {
  struct Case {
    const char* name;
    std::string toml;
    std::map<std::string, std::string> records;
  };
  // Together these cases fix the scanner's rules. A hooks.state table header, quoted or bare,
  // opens a record, and any other table closes it. Only a double-quoted, terminated sha256 value
  // counts. Comments, other keys, indentation and carriage returns are passed over.
  const Case cases[] = {
      {"one record",
       "[hooks.state.\"/h/hooks.json:stop:0:0\"]\ntrusted_hash = \"sha256:ab\"\n",
       {{"/h/hooks.json:stop:0:0", "sha256:ab"}}},
      {"two records, no final newline",
       "[hooks.state.\"k1\"]\ntrusted_hash = \"sha256:01\"\n[hooks.state.\"k2\"]\n"
       "trusted_hash = \"sha256:02\"",
       {{"k1", "sha256:01"}, {"k2", "sha256:02"}}},
      {"another table ends the record",
       "[hooks.state.\"k\"]\n[profiles.x]\ntrusted_hash = \"sha256:ab\"\n",
       {}},
      {"single-quoted value does not count",
       "[hooks.state.\"k\"]\ntrusted_hash = 'sha256:ab'\n",
       {}},
      {"carriage returns and indentation",
       "  [hooks.state.\"k\"]  \r\n\ttrusted_hash=\"sha256:cd\" # note\r\n",
       {{"k", "sha256:cd"}}},
      {"comments and other keys ignored",
       "# [hooks.state.\"x\"]\n[hooks.state.\"k\"]\nenabled = true\n# trusted_hash = "
       "\"sha256:no\"\n"
       "trusted_hash = \"sha256:ef\"\n",
       {{"k", "sha256:ef"}}},
      {"record before any table", "trusted_hash = \"sha256:ab\"\n", {}},
      {"unterminated value", "[hooks.state.\"k\"]\ntrusted_hash = \"sha256:ab\n", {}},
      {"other digest", "[hooks.state.\"k\"]\ntrusted_hash = \"md5:ab\"\n", {}},
      {"bare key", "[hooks.state.k]\ntrusted_hash = \"sha256:ab\"\n", {{"k", "sha256:ab"}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ScanCodexTrustedKeys(c.toml), c.records) << c.name;
}

// The hooks file and the config.toml Codex itself wrote for it after "trust all": every hook is
// trusted, and changing one hook makes exactly that one untrusted.
TEST(CodexTrustTest, RealTrustRecordsMatchOnlyTheHooksTheyWereMadeFor) {
  TempDir dir;
  const std::string hooks_path = dir / "hooks.json";
  const std::string fixture_hooks =
      ReadFile(testutil::TestDataDir() / "fixtures/codex-trust/hooks.json");
  std::string toml = ReadFile(testutil::TestDataDir() / "fixtures/codex-trust/config.toml");
  ASSERT_FALSE(fixture_hooks.empty());
  // The records name the file where Codex found it; move them to where the file is now.
  int moved = 0;
  // The next search starts past the inserted path, so the replacement is never matched again.
  for (size_t at = toml.find(kFixtureHooksPath); at != std::string::npos;
       at = toml.find(kFixtureHooksPath, at + hooks_path.size())) {
    toml.replace(at, std::string_view(kFixtureHooksPath).size(), hooks_path);
    ++moved;
  }
  // Ten records, one for each required event of the codex target.
  ASSERT_EQ(moved, 10);
  WriteFile(dir / "config.toml", toml);
  WriteFile(hooks_path, fixture_hooks);
  // Left untouched, the file is fully trusted by the records written for it.
  ExpectCounts(hooks_path, Codex(), "trusted", 10, 0, 0);

  const std::map<std::string, std::string> records = ScanCodexTrustedKeys(toml);
  ASSERT_EQ(records.size(), 10u);
  for (const std::string& changed : Codex().events) {
    SCOPED_TRACE(changed);
    // The fixture is restored each round, so exactly one event's hook differs from what was
    // trusted.
    WriteFile(hooks_path, fixture_hooks);
    EditJson(hooks_path, [&](json& doc) {
      std::string& command =
          doc["hooks"][changed][0]["hooks"][0]["command"].get_ref<std::string&>();
      // Swapping the leading directory of one command changes its text and so its digest.
      command.replace(0, std::string_view("/Users/dev/.tallo").size(), "/Users/dev/.local");
    });
    ExpectCounts(hooks_path, Codex(), "needs_trust", 10, 0, 1);
    auto settings = loadSettings(hooks_path);
    ASSERT_TRUE(settings);
    for (const std::string& event : Codex().events) {
      const JsonValue& entry =
          settings->Find("hooks")->Find(event)->items[0].Find("hooks")->items[0];
      const auto digest = CodexHookDigest(event, entry);
      ASSERT_TRUE(digest);
      // Every record still equals the fresh digest of its hook except the changed one, so the
      // digest covers the command.
      EXPECT_EQ(records.at(codexHookTrustKey(hooks_path, event, 0, 0)) == *digest, event != changed)
          << event;
    }
  }
  // The timeout is part of what was trusted too.
  WriteFile(hooks_path, fixture_hooks);
  // Only a timeout changes here, yet one hook becomes untrusted.
  EditJson(hooks_path, [](json& doc) { doc["hooks"]["Stop"][0]["hooks"][0]["timeout"] = 6; });
  ExpectCounts(hooks_path, Codex(), "needs_trust", 10, 0, 1);
}

TEST(CodexTrustTest, ReinstallFromAnotherPathMakesTheTrustStale) {
  TempDir dir;
  const std::string path = dir / "hooks.json";
  ASSERT_TRUE(installHooks(path, kExe, "", Codex()));
  // Without config.toml and with no hash in the groups, all ten hooks are untrusted.
  ExpectCounts(path, Codex(), "needs_trust", 10, 0, 10);  // no config.toml yet
  WriteFile(dir / "config.toml", TrustRecords(path, path));
  ExpectCounts(path, Codex(), "trusted", 10, 0, 0);
  // Codex would no longer run any of these until the user trusts them again.
  ASSERT_TRUE(installHooks(path, "/opt/tallo-2/bin/tallo-agent", "", Codex()));
  ExpectCounts(path, Codex(), "needs_trust", 10, 0, 10);
  // A capture file prefixes each command with an assignment, which changes the digests as well.
  ASSERT_TRUE(installHooks(path, kExe, "/tmp/capture.log", Codex()));
  ExpectCounts(path, Codex(), "needs_trust", 10, 0, 10);
  // Installing the original command again restores trust, because records match the hook's text at
  // its position.
  ASSERT_TRUE(installHooks(path, kExe, "", Codex()));
  ExpectCounts(path, Codex(), "trusted", 10, 0, 0);
}

TEST(CodexTrustTest, TrustedHashInsideTheGroupMustMatchTheHook) {
  TempDir dir;
  const std::string path = dir / "hooks.json";
  ASSERT_TRUE(installHooks(path, kExe, "", Codex()));
  auto settings = loadSettings(path);
  ASSERT_TRUE(settings);
  const JsonValue& stop = settings->Find("hooks")->Find("Stop")->items[0];
  const std::string digest = *CodexHookDigest("Stop", stop.Find("hooks")->items[0]);
  // A fresh install writes no trusted_hash, so the group alone does not make the hook trusted.
  EXPECT_FALSE(matcherTrusted(stop, digest));  // no hash in the group yet

  // Without the config.toml record, only a matching hash in the group makes the hook trusted.
  WriteFile(dir / "config.toml", "");
  const json user_entry = {{"type", "command"}, {"command", "lint"}, {"timeout", 5}};
  const std::string user_digest = *CodexHookDigest("Stop", *ParseJsonValue(user_entry.dump()));
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    int untrusted;
  };
  // A count of 9 means the Stop hook became trusted and 10 means it did not. The event name is
  // part of the digest, and a user entry's hash only counts when it equals the system hook's
  // digest.
  const Case cases[] = {
      {"matching hash", [&](json& g) { g["hooks"][0]["trusted_hash"] = digest; }, 9},
      {"stale hash",
       [&](json& g) { g["hooks"][0]["trusted_hash"] = "sha256:" + std::string(64, 'a'); }, 10},
      {"empty hash", [&](json& g) { g["hooks"][0]["trusted_hash"] = ""; }, 10},
      {"hash of the hook on another event",
       [&](json& g) {
         g["hooks"][0]["trusted_hash"] =
             *CodexHookDigest("SessionStart", stop.Find("hooks")->items[0]);
       },
       10},
      {"a user's hook trusted in the same group",
       [&](json& g) {
         json entry = user_entry;
         entry["trusted_hash"] = user_digest;
         g["hooks"].push_back(entry);
       },
       10},
      {"our hash on a user's entry of the group",
       [&](json& g) {
         json entry = user_entry;
         entry["trusted_hash"] = digest;
         g["hooks"].insert(g["hooks"].begin(), entry);
       },
       9},
  };
  // Each case starts from the installed file, so edits do not pile up.
  const std::string installed = ReadFile(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, installed);
    EditJson(path, [&](json& doc) { c.edit(doc["hooks"]["Stop"][0]); });
    ExpectCounts(path, Codex(), "needs_trust", 10, 0, c.untrusted);
  }
}

TEST(CodexTrustTest, KeysFollowPositionsAndThePathAsGiven) {
  TempDir dir;
  const std::string path = dir / "hooks.json";
  ASSERT_TRUE(installHooks(path, kExe, "", Codex()));
  // A user's group before the system's and a user's entry before ours in that group.
  EditJson(path, [](json& doc) {
    // A user group placed in front moves the system's Stop group to index 1.
    doc["hooks"]["Stop"].insert(doc["hooks"]["Stop"].begin(),
                                json{{"hooks", {{{"type", "command"}, {"command", "lint"}}}}});
    // A user entry placed in front moves the system's PreToolUse entry to index 1 of group 0.
    doc["hooks"]["PreToolUse"][0]["hooks"].insert(
        doc["hooks"]["PreToolUse"][0]["hooks"].begin(),
        json{{"type", "command"}, {"command", "audit"}, {"timeout", 5}});
  });
  const std::string toml = TrustRecords(path, path);
  EXPECT_NE(toml.find(path + ":stop:1:0\"]"), std::string::npos);
  EXPECT_NE(toml.find(path + ":pre_tool_use:0:1\"]"), std::string::npos);
  WriteFile(dir / "config.toml", toml);
  ExpectCounts(path, Codex(), "trusted", 10, 0, 0);
  // Records made for the old positions no longer count.
  std::string shifted = toml;
  // Points the Stop record at index 0, where the user's group now sits; the nine characters
  // replaced are the whole key tail.
  shifted.replace(shifted.find(":stop:1:0"), 9, ":stop:0:0");
  WriteFile(dir / "config.toml", shifted);
  ExpectCounts(path, Codex(), "needs_trust", 10, 0, 1);

  // A relative path is used as given, and config.toml is looked for next to it.
  fs::create_directories(dir / "sub");
  fs::rename(path, dir / "sub/hooks.json");
  ScopedChdir cd(dir.Path());
  // Records keyed by the relative path, written to sub/config.toml beside it.
  WriteFile(dir / "sub/config.toml", TrustRecords("sub/hooks.json", "sub/hooks.json"));
  ExpectCounts("sub/hooks.json", Codex(), "trusted", 10, 0, 0);
  // The same records keyed by the absolute path match nothing, since keys are compared as given.
  WriteFile(dir / "sub/config.toml", TrustRecords("sub/hooks.json", dir / "sub/hooks.json"));
  ExpectCounts("sub/hooks.json", Codex(), "needs_trust", 10, 0, 10);
}

TEST(CheckTest, CountsAndStatuses) {
  TempDir dir;
  const std::string claude = dir / "settings.json";
  // A missing settings file counts as having no hooks: 0 of the 11 claude events are installed.
  ExpectCounts(claude, Claude(), "hooks_missing", 0, 11, 0);
  ASSERT_TRUE(installHooks(claude, kExe, "", Claude()));
  ExpectCounts(claude, Claude(), "trusted", 11, 0, 0);
  // Removing one event drops installed to 10 and raises missing to 1.
  EditJson(claude, [](json& doc) { doc["hooks"].erase("Elicitation"); });
  ExpectCounts(claude, Claude(), "hooks_missing", 10, 1, 0);

  // Codex commands do not count in Claude Code's file, nor the other way round.
  const std::string codex = dir / "hooks.json";
  ASSERT_TRUE(installHooks(codex, kExe, "", Codex()));
  // Neither tool's command text contains the other's "hook --tool" phrase, so each file shows
  // every event missing for the other target.
  ExpectCounts(codex, Claude(), "hooks_missing", 0, 11, 0);
  ExpectCounts(claude, Codex(), "hooks_missing", 0, 10, 0);

  // A missing event among trusted ones: trust is not examined.
  WriteFile(dir / "config.toml", TrustRecords(codex, codex));
  ExpectCounts(codex, Codex(), "trusted", 10, 0, 0);
  EditJson(codex, [](json& doc) { doc["hooks"].erase("PostCompact"); });
  // With one event gone the result is hooks_missing, and trust is not counted at all.
  ExpectCounts(codex, Codex(), "hooks_missing", 9, 1, 0);
}

TEST(CheckTest, SupplementaryEventsAreNotRequired) {
  TempDir dir;
  const std::string path = dir / "hooks.json";
  ASSERT_TRUE(installHooks(path, kExe, "", Codex()));
  // Trust records for the ten required events only.
  WriteFile(dir / "config.toml", TrustRecords(path, path));
  ExpectCounts(path, Codex(), "trusted", 10, 0, 0);
  EditJson(path, [](json& doc) {
    // Removing both supplementary events leaves the result unchanged, because only the ten
    // required events count.
    doc["hooks"].erase("Interrupt");
    doc["hooks"].erase("SessionEnd");
  });
  ExpectCounts(path, Codex(), "trusted", 10, 0, 0);
}

TEST(CheckTest, UnreadableTrustRecordsFailTheCheck) {
  TempDir dir;
  const std::string path = dir / "hooks.json";
  ASSERT_TRUE(installHooks(path, kExe, "", Codex()));
  // A directory where config.toml should be makes the trust records unreadable.
  fs::create_directory(dir / "config.toml");
  auto r = inspectHookConfig(path, Codex());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + (dir / "config.toml") + ": is a directory");

  // JSON mode reports check_failed with the required count and exit 2, whatever was installed.
  CheckOutcome json_mode = runHookCheck(path, true, Codex());
  EXPECT_EQ(json_mode.out,
            "{\"status\":\"check_failed\",\"installedEvents\":0,\"requiredEvents\":10,"
            "\"missingEvents\":0,\"untrustedEvents\":0}\n");
  EXPECT_EQ(json_mode.exit_status, 2);
  // Text mode writes nothing to out and passes the read error on as the fatal message.
  CheckOutcome text_mode = runHookCheck(path, false, Codex());
  EXPECT_EQ(text_mode.out, "");
  EXPECT_EQ(text_mode.fatal_message, r.error().Message());

  // A missing event means config.toml is never read.
  EditJson(path, [](json& doc) { doc["hooks"].erase("Stop"); });
  ExpectCounts(path, Codex(), "hooks_missing", 9, 1, 0);
}

TEST(CheckReportTest, JsonLinesAndExitStatuses) {
  TempDir dir;
  const std::string claude = dir / "settings.json";
  // A missing file gives hooks_missing, exit 1 and no fatal message.
  CheckOutcome o = runHookCheck(claude, true, Claude());
  EXPECT_EQ(o.out,
            "{\"status\":\"hooks_missing\",\"installedEvents\":0,\"requiredEvents\":11,"
            "\"missingEvents\":11,\"untrustedEvents\":0}\n");
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_FALSE(o.fatal_message);

  const std::string codex = dir / "hooks.json";
  ASSERT_TRUE(installHooks(codex, kExe, "", Codex()));
  o = runHookCheck(codex, true, Codex());
  EXPECT_EQ(o.out,
            "{\"status\":\"needs_trust\",\"installedEvents\":10,\"requiredEvents\":10,"
            "\"missingEvents\":0,\"untrustedEvents\":10}\n");
  EXPECT_EQ(o.exit_status, 1);
  // Records for the installed hooks make the same file trusted, with exit 0.
  WriteFile(dir / "config.toml", TrustRecords(codex, codex));
  o = runHookCheck(codex, true, Codex());
  EXPECT_EQ(o.out,
            "{\"status\":\"trusted\",\"installedEvents\":10,\"requiredEvents\":10,"
            "\"missingEvents\":0,\"untrustedEvents\":0}\n");
  EXPECT_EQ(o.exit_status, 0);

  // A comment makes the hook file fail to parse; JSON mode then gives exit 2, and text mode gives
  // exit 1 with the parser's message.
  WriteFile(codex, "{\"hooks\": // none\n}");
  o = runHookCheck(codex, true, Codex());
  EXPECT_EQ(o.out,
            "{\"status\":\"check_failed\",\"installedEvents\":0,\"requiredEvents\":10,"
            "\"missingEvents\":0,\"untrustedEvents\":0}\n");
  EXPECT_EQ(o.exit_status, 2);
  o = runHookCheck(codex, false, Codex());
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(o.fatal_message,
            "parse " + codex +
                " (is it valid JSON?): invalid character '/' looking for beginning of value at "
                "line 1, column 11 (comments are not allowed in JSON)");
  // The failing check leaves the unparsable file as it was.
  EXPECT_EQ(ReadFile(codex), "{\"hooks\": // none\n}");
}

TEST(CheckReportTest, TextReports) {
  TempDir dir;
  const std::string claude = dir / "settings.json";
  CheckOutcome o = runHookCheck(claude, false, Claude());
  EXPECT_EQ(o.out, "Claude Code hook config: " + claude +
                       "\nTallo hooks installed: 0/11 events\nMissing: 11 event(s)\n"
                       "Run `tallo-agent install-hooks --tool claude` to (re)install.\n");
  EXPECT_EQ(o.exit_status, 1);

  ASSERT_TRUE(installHooks(claude, kExe, "", Claude()));
  o = runHookCheck(claude, false, Claude());
  EXPECT_EQ(o.out, "Claude Code hook config: " + claude +
                       "\nTallo hooks installed: 11/11 events\nAll Tallo hooks present.\n"
                       "If status still isn't updating, confirm hooks are enabled/trusted and "
                       "that `tallo-agent serve` is running.\n");
  EXPECT_EQ(o.exit_status, 0);

  const std::string codex = dir / "hooks.json";
  ASSERT_TRUE(installHooks(codex, kExe, "", Codex()));
  o = runHookCheck(codex, false, Codex());
  // When trust is lacking, the codex target's report adds the untrusted count and its trust note.
  EXPECT_EQ(o.out, "Codex hook config: " + codex +
                       "\nTallo hooks installed: 10/10 events\nUntrusted: 10 event(s)\n"
                       "Next: open Codex and run `/hooks`, then review and trust the Tallo hook "
                       "commands. Codex will not run untrusted hooks.\n");
  EXPECT_EQ(o.exit_status, 1);

  WriteFile(dir / "config.toml", TrustRecords(codex, codex));
  o = runHookCheck(codex, false, Codex());
  // Once trusted, the codex report adds a line confirming trust. The claude report lacks this line
  // because that target does not require trust.
  EXPECT_EQ(o.out, "Codex hook config: " + codex +
                       "\nTallo hooks installed: 10/10 events\nAll Tallo hooks present.\n"
                       "Codex trust status: Tallo hook entries are trusted.\n"
                       "If status still isn't updating, confirm hooks are enabled/trusted and "
                       "that `tallo-agent serve` is running.\n");
  EXPECT_EQ(o.exit_status, 0);
}

TEST(CheckTest, NothingIsWritten) {
  TempDir dir;
  const std::string path = dir / "hooks.json";
  // An owner-only file with one group; the byte comparison afterwards proves the check never
  // rewrote it.
  WriteFile(path, "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"x\",\"timeout\":1.0}]}]}}",
            0600);
  for (const bool json_mode : {false, true}) runHookCheck(path, json_mode, Codex());
  EXPECT_EQ(ReadFile(path),
            "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"x\",\"timeout\":1.0}]}]}}");
  // The directory still holds only the hook file, so no config.toml or temporary file was created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
  // A missing file stays missing.
  runHookCheck(dir / "none.json", true, Claude());
  // Checking a missing path does not create it.
  EXPECT_FALSE(fs::exists(dir / "none.json"));
}

}  // namespace
}  // namespace tallo::hookconfig

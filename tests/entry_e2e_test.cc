// The program's entry: dispatch, the usage text, exit statuses and the flag parser's messages, as
// a user or the control app sees them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "testutil/testutil.h"
#include "version.h"

namespace entry_e2e {
namespace {

// Runs the agent binary with `args` placed after its path and waits for it to end, returning its
// exit code and both captured streams; only argv is set here.
tallo::RunResult Agent(std::vector<std::string> args) {
  tallo::RunOptions o;
  o.argv = {tallo::testutil::AgentPath()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return tallo::testutil::RunToEnd(std::move(o));
}

// Compared byte for byte with standard error, trailing line feed included, so any change to the
// agent's usage text must be made here too.
const std::string kUsage =
    "usage:\n"
    "  tallo-agent pair --dev [--rotate]\n"
    "  tallo-agent serve [--addr=:47600]\n"
    "  tallo-agent hook --tool <tool> --event <event>\n"
    "  tallo-agent install-hooks [--tool claude|codex] [--check]\n"
    "  tallo-agent install-daemon [--addr=:47600] [--relay <url>] [--check] [--uninstall]\n"
    "  tallo-agent report --relay <url> [--event update] [--slots 0:2] [--tamper|--expired]\n";

TEST(EntryTest, UsageForMissingOrUnknownSubCommands) {
  // Covers no sub-command, help spellings, wrong case, a prefix and flag-like spellings; each must
  // give status 1 and the usage, so sub-command names match exactly, and "version" and "-version"
  // count as unknown although "--version" is accepted.
  const std::vector<std::vector<std::string>> cases = {
      {},      {"help"},   {"-h"},      {"--help"},   {"Serve"},
      {"pai"}, {"--pair"}, {"version"}, {"-version"}, {"--Version"}};
  for (const auto& args : cases) {
    const tallo::RunResult o = Agent(args);
    EXPECT_EQ(o.exit_code, 1) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(o.err, kUsage);
    EXPECT_EQ(o.out, "");
  }
}

TEST(EntryTest, VersionOnStandardOutput) {
  // The second case shows that --version is honoured ahead of a sub-command that follows it.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--version", "serve"}}) {
    const tallo::RunResult o = Agent(args);
    EXPECT_EQ(o.exit_code, 0) << args.size();
    EXPECT_EQ(o.out, "tallo-agent " TALLO_VERSION "\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(EntryTest, UninstallIsDispatchedAlthoughUnlisted) {
  // Only checks that the usage is not printed, so "uninstall" reaches a handler of its own; its
  // output and status are not pinned.
  const tallo::RunResult o = Agent({"uninstall", "--help"});
  EXPECT_NE(o.err, kUsage);
}

TEST(EntryTest, FlagErrorsAndHelp) {
  const tallo::RunResult bad = Agent({"serve", "--bogus"});
  // A flag error gives status 2, unlike the 1 for an unknown sub-command.
  EXPECT_EQ(bad.exit_code, 2);
  // The message names the flag with a single dash and is followed by the sub-command's flag list.
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\nUsage of serve:\n"))
      << bad.err;
  EXPECT_NE(bad.err.find("  -addr string\n    \tLAN listen address (default \":47600\")\n"),
            std::string::npos);

  // A help request is no error: status 0, yet the flag list still goes to standard error and
  // standard output stays empty.
  const tallo::RunResult help = Agent({"serve", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.err.starts_with("Usage of serve:\n")) << help.err;
  EXPECT_EQ(help.out, "");
}

}  // namespace
}  // namespace entry_e2e

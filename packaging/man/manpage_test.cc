// The manual page generator against help texts in the formats the programs print, through a fake
// program, and its checks that the page covers what the usage lines name.
#include "man/manpage.h"

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace manpage_test {

using tallo::Result;
using tallo::RunResult;
using tallo::manpage::Expand;
using tallo::manpage::Flag;
using tallo::manpage::Runner;

// A run that printed on standard error, where the usage text and flag lists are read.
RunResult Err(int exit_code, std::string text) {
  RunResult r;
  r.exit_code = exit_code;
  r.err = std::move(text);
  return r;
}
// A run that exited 0 and printed on standard output, where --version and --help are read.
RunResult Out(std::string text) {
  RunResult r;
  r.exit_code = 0;
  r.out = std::move(text);
  return r;
}
// Only the signal is set; RunOk fails any run whose term_signal is not 0, whatever its exit code.
RunResult Killed(int signal) {
  RunResult r;
  r.term_signal = signal;
  return r;
}

// A fake program: its answers by argument list; the same answer every run unless `changing` says
// otherwise for that argument list, whose answers are taken in turn.
struct FakeProgram {
  // Keyed by the arguments joined with spaces, so the run without arguments is the key "".
  std::map<std::string, RunResult> answers;
  // Each queue gives its front answer and drops it; once a queue is empty, that argument list
  // falls back to `answers`.
  std::map<std::string, std::vector<RunResult>> changing;

  Runner AsRunner() {
    // The runner captures `this`, so the FakeProgram must outlive every call; each test keeps it
    // as a local through Expand.
    return [this](const std::vector<std::string>& args) -> Result<RunResult> {
      const std::string key = tallo::Join(args, " ");
      if (auto it = changing.find(key); it != changing.end() && !it->second.empty()) {
        RunResult next = it->second.front();
        it->second.erase(it->second.begin());
        return next;
      }
      if (auto it = answers.find(key); it != answers.end()) return it->second;
      // Any argument list not set up answers like an unknown sub-command: exit 1 and a usage text
      // naming only go. "stop -h" yields the message "stop -h: exit status 1: usage:\n  prog go",
      // its trailing line feed trimmed.
      return Err(1, "usage:\n  prog go\n");
    };
  }
};

// A program with one sub-command, `go`, as the agent prints its texts.
FakeProgram Agent() {
  FakeProgram p;
  // The run without arguments serves @SYNOPSIS@; its exit status 1 is accepted there.
  p.answers[""] = Err(1, "usage:\n  prog go [--fast] --to <place>\n");
  // Exit 0 with the list on standard error, the form StableFlags needs; both reads get this same
  // answer, so the default "home" is kept.
  p.answers["go -h"] = Err(0,
                           "Usage of go:\n"
                           "  -fast\n    \tgo fast\n"
                           "  -to string\n    \twhere to go (default \"home\")\n");
  // The last word of the first line, "1.2.3", becomes the version.
  p.answers["--version"] = Out("prog 1.2.3\n");
  return p;
}

// The .SS go heading precedes @FLAGS go@, so the coverage check finds --fast and --to in the flags
// rendered below it.
constexpr std::string_view kTemplate =
    ".TH PROG 1 \"@DATE@\" \"prog @VERSION@\"\n"
    ".SH SYNOPSIS\n"
    "@SYNOPSIS@\n"
    ".SH COMMANDS\n"
    ".SS go\n"
    "Goes.\n"
    "@FLAGS go@\n"
    ".SH FILES\n";

TEST(ManPageTest, FillsSynopsisFlagsVersionAndDate) {
  FakeProgram program = Agent();
  // Traced: the usage line renders as bold "prog go" plus the escaped rest, --to gets its italic
  // type, and @DATE@ and @VERSION@ are filled in the .TH line.
  const auto page = Expand(kTemplate, program.AsRunner(), "2026-12-17");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(*page,
            ".TH PROG 1 \"2026-12-17\" \"prog 1.2.3\"\n"
            ".SH SYNOPSIS\n"
            "\\fBprog go\\fR [\\-\\-fast] \\-\\-to <place>\n"
            ".SH COMMANDS\n"
            ".SS go\n"
            "Goes.\n"
            ".TP\n\\fB\\-\\-fast\\fR\ngo fast\n"
            ".TP\n\\fB\\-\\-to\\fR \\fIstring\\fR\nwhere to go (default \"home\")\n"
            ".SH FILES\n");
}

TEST(ManPageTest, FailsWhenThePageMissesWhatTheUsageNames) {
  struct Case {
    std::string name;
    std::string page_template;
    std::string error;
  };
  // The cases cover: the heading missing, a usage flag absent from the section, --to only as the
  // prefix of --today, --to only under a later .SS that ends section go, a misspelt directive, and
  // a sub-command the fake program does not know.
  const std::vector<Case> cases = {
      {"no section for the sub-command", "@SYNOPSIS@\n.SS stop\n@FLAGS go@\n",
       "manpage: the page has no \".SS go\" for the usage line \"prog go [--fast] --to <place>\""},
      {"a flag of the usage line not described", "@SYNOPSIS@\n.SS go\n\\-\\-fast\n.SH X\n",
       "manpage: the section go does not describe --to of the usage line \"prog go [--fast] --to "
       "<place>\""},
      {"a flag only as part of a longer name", "@SYNOPSIS@\n.SS go\n\\-\\-fast \\-\\-today\n",
       "manpage: the section go does not describe --to of the usage line \"prog go [--fast] --to "
       "<place>\""},
      {"described in another section only", "@SYNOPSIS@\n.SS go\n\\-\\-fast\n.SS went\n\\-\\-to\n",
       "manpage: the section go does not describe --to of the usage line \"prog go [--fast] --to "
       "<place>\""},
      {"an unknown directive", "@FLAG go@\n", "manpage: unknown directive @FLAG go@"},
      {"flags of an unknown sub-command", "@FLAGS stop@\n",
       "manpage: stop -h: exit status 1: usage:\n  prog go"},
  };
  for (const Case& c : cases) {
    FakeProgram program = Agent();
    const auto page = Expand(c.page_template, program.AsRunner(), "d");
    ASSERT_FALSE(page) << c.name;
    EXPECT_EQ(page.error().Message(), c.error) << c.name;
  }
}

TEST(ManPageTest, HandWrittenFlagsSatisfyTheCheck) {
  FakeProgram program = Agent();
  // Flags written by hand in the section satisfy the check without any @FLAGS directive; the order
  // of the mentions does not matter.
  const auto page = Expand("@SYNOPSIS@\n.SS go\n.TP\n\\fB\\-\\-to\\fR\nthere\n\\-\\-fast\n",
                           program.AsRunner(), "d");
  EXPECT_TRUE(page) << page.error().Message();
}

TEST(ManPageTest, ADefaultThatChangesFromRunToRunIsLeftOut) {
  FakeProgram program = Agent();
  // Exactly two queued answers, one for each read of "go -h"; defaults 17 and 18 differ, so
  // "sequence" is rendered without its default while --fast stays unchanged.
  program.changing["go -h"] = {
      Err(0, "Usage of go:\n  -seq uint\n    \tsequence (default 17)\n  -fast\n    \tgo fast\n"),
      Err(0, "Usage of go:\n  -seq uint\n    \tsequence (default 18)\n  -fast\n    \tgo fast\n")};
  const auto page = Expand("@FLAGS go@\n", program.AsRunner(), "d");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(*page,
            ".TP\n\\fB\\-\\-seq\\fR \\fIuint\\fR\nsequence\n.TP\n\\fB\\-\\-fast\\fR\ngo fast\n");

  FakeProgram unstable = Agent();
  // The usage texts differ without a trailing default, so the flag list cannot be reconciled and
  // Expand fails.
  unstable.changing["go -h"] = {Err(0, "Usage of go:\n  -seq uint\n    \tsequence one\n"),
                                Err(0, "Usage of go:\n  -seq uint\n    \tsequence two\n")};
  const auto failed = Expand("@FLAGS go@\n", unstable.AsRunner(), "d");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "manpage: the usage text of go --seq changes from run to run");
}

TEST(ManPageTest, AProgramThatFailsMakesNoPage) {
  struct Case {
    std::string name;
    std::string key;
    RunResult answer;
    std::string page_template;
    std::string error;
  };
  // Each case replaces one answer of Agent: a flag list that exits 2, a run killed by a signal, a
  // --version that prints nothing (no space, so its empty output is quoted), and a usage text
  // without "usage:".
  const std::vector<Case> cases = {
      {"help ends with an error", "go -h", Err(2, "flag provided but not defined: -h\n"),
       "@FLAGS go@\n", "manpage: go -h: exit status 2: flag provided but not defined: -h"},
      {"killed", "go -h", Killed(SIGSEGV), "@FLAGS go@\n",
       "manpage: run go -h: signal: segmentation fault"},
      {"no version", "--version", Err(1, ""), "v @VERSION@\n",
       "manpage: --version: exit status 1, output \"\""},
      {"no usage text", "", Err(1, "hello\n"), "@SYNOPSIS@\n",
       "manpage: the usage text does not start with \"usage:\": \"hello\\n\""},
  };
  for (const Case& c : cases) {
    FakeProgram program = Agent();
    program.answers[c.key] = c.answer;
    const auto page = Expand(c.page_template, program.AsRunner(), "d");
    ASSERT_FALSE(page) << c.name;
    EXPECT_EQ(page.error().Message(), c.error) << c.name;
  }
}

TEST(ManPageTest, ParsesFlagListsAsTheFlagParserWritesThem) {
  // A short flag carries its usage after a tab on its own line; the long name's usage spans two
  // lines joined by a line feed, and defaults are kept, since only StableFlags drops them.
  const auto flags = tallo::manpage::ParseFlagList(
      "Usage of x:\n"
      "  -a\tshort flag, usage on its line\n"
      "  -long-name string\n    \tfirst line\n    \tsecond line (default \"v\")\n"
      "  -n int\n    \tcount (default 3)\n",
      "x");
  ASSERT_TRUE(flags) << flags.error().Message();
  ASSERT_EQ(flags->size(), 3u);
  const std::vector<Flag>& f = *flags;
  EXPECT_EQ(f[0].name, "a");
  EXPECT_EQ(f[0].type, "");
  EXPECT_EQ(f[0].usage, "short flag, usage on its line");
  EXPECT_EQ(f[1].name, "long-name");
  EXPECT_EQ(f[1].type, "string");
  EXPECT_EQ(f[1].usage, "first line\nsecond line (default \"v\")");
  EXPECT_EQ(f[2].type, "int");
  EXPECT_EQ(f[2].usage, "count (default 3)");

  // "  oops" is neither a flag line nor an indented usage line, so parsing fails on it.
  const auto stray = tallo::manpage::ParseFlagList("Usage of x:\n  -a\n  oops\n", "x");
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().Message(), "manpage: unexpected line in the flag list of x: \"  oops\"");
}

TEST(ManPageTest, ParsesQtOptions) {
  // The lines before "Options:" are skipped, a continuation line joins the description with one
  // space, and the "Arguments:" part after the blank line is not read.
  const auto options = tallo::manpage::ParseQtOptions(
      "Usage: /x/Tallo [options]\n"
      "Tallo desktop control app\n"
      "\n"
      "Options:\n"
      "  -h, --help      Displays help on commandline options.\n"
      "  --agent <path>  Use this tallo-agent instead of the\n"
      "                  shipped copy.\n"
      "\n"
      "Arguments:\n"
      "  file            ignored\n");
  ASSERT_TRUE(options) << options.error().Message();
  ASSERT_EQ(options->size(), 2u);
  EXPECT_EQ((*options)[0].names, (std::vector<std::string>{"-h", "--help"}));
  EXPECT_EQ((*options)[0].value, "");
  EXPECT_EQ((*options)[0].description, "Displays help on commandline options.");
  EXPECT_EQ((*options)[1].names, (std::vector<std::string>{"--agent"}));
  EXPECT_EQ((*options)[1].value, "path");
  EXPECT_EQ((*options)[1].description, "Use this tallo-agent instead of the shipped copy.");
}

TEST(ManPageTest, EscapesRoffText) {
  // A dot or quote is escaped only at the start of the text; a backslash becomes \e, each minus
  // \-, and non-ASCII text passes unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--addr=:47600", "\\-\\-addr=:47600"},
      {"C:\\path", "C:\\epath"},
      {".hidden starts with a dot", "\\&.hidden starts with a dot"},
      {"'quoted", "\\&'quoted"},
      {"a.b 'c'", "a.b 'c'"},
      {"开档 — §8", "开档 — §8"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(tallo::manpage::Escape(text), escaped) << text;
  }
}

}  // namespace manpage_test

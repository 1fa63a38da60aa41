#include "base/flags.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace tallo {
namespace {

// Captures what a FlagSet writes.
class Capture {
 public:
  Capture() : f_(tmpfile()) {}
  ~Capture() { fclose(f_); }
  FILE* File() { return f_; }
  std::string Text() {
    fflush(f_);
    rewind(f_);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* f_;
};

struct ServeFlags {
  explicit ServeFlags(FILE* out) : set("serve", out) {
    addr = set.String("addr", ":47600", "LAN listen address");
    relay = set.String("relay", "", "cloud relay base URL");
    check = set.Bool("check", false, "only check");
    ttl = set.Uint("ttl", 120, "seconds until validUntil");
    n = set.Int("n", 0, "a signed number");
  }
  FlagSet set;
  std::string* addr;
  std::string* relay;
  bool* check;
  uint64_t* ttl;
  int64_t* n;
};

TEST(FlagSetTest, AcceptsEveryValueSyntax) {
  Capture out;
  ServeFlags f(out.File());
  const std::vector<std::string> args = {"--addr=127.0.0.1:1", "-relay", "http://x", "--check",
                                         "-ttl=0x10",          "--n",    "-5",       "rest",
                                         "--check=false"};
  ASSERT_EQ(f.set.Parse(args), FlagSet::Outcome::kOk);
  EXPECT_EQ(*f.addr, "127.0.0.1:1");
  EXPECT_EQ(*f.relay, "http://x");
  EXPECT_TRUE(*f.check);  // parsing stopped at "rest"
  EXPECT_EQ(*f.ttl, 16u);
  EXPECT_EQ(*f.n, -5);
  EXPECT_EQ(f.set.Args(), (std::vector<std::string>{"rest", "--check=false"}));
  EXPECT_EQ(out.Text(), "");
}

TEST(FlagSetTest, DoubleDashEndsFlags) {
  ServeFlags f(nullptr);
  const std::vector<std::string> args = {"--", "--check"};
  ASSERT_EQ(f.set.Parse(args), FlagSet::Outcome::kOk);
  EXPECT_FALSE(*f.check);
  EXPECT_EQ(f.set.Args(), (std::vector<std::string>{"--check"}));
}

TEST(FlagSetTest, ErrorsPrintMessageAndFlagList) {
  const std::string list =
      "Usage of serve:\n"
      "  -addr string\n"
      "    \tLAN listen address (default \":47600\")\n"
      "  -check\n"
      "    \tonly check\n"
      "  -n int\n"
      "    \ta signed number\n"
      "  -relay string\n"
      "    \tcloud relay base URL\n"
      "  -ttl uint\n"
      "    \tseconds until validUntil (default 120)\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-ttl=abc"}, "invalid value \"abc\" for flag -ttl: parse error"},
      {{"-ttl", "-1"}, "invalid value \"-1\" for flag -ttl: parse error"},
      {{"-ttl=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -ttl: value out of range"},
      {{"-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"--check=maybe"}, "invalid boolean value \"maybe\" for -check: parse error"},
      {{"--addr"}, "flag needs an argument: -addr"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
      // A URL's user information never shows in a complaint.
      {{"---relay=https://alice:s3cret@relay.example/v1"},
       "bad flag syntax: ---relay=https://***@relay.example/v1"},
      {{"-https://alice:s3cret@relay.example"},
       "flag provided but not defined: -https://***@relay.example"},
      {{"--check=https://:tok/en@relay.example"},
       "invalid boolean value \"https://***@relay.example\" for -check: parse error"},
      {{"-ttl", "http://u:p\"w@127.0.0.1:8787"},
       "invalid value \"http://***@127.0.0.1:8787\" for flag -ttl: parse error"},
  };
  for (const Case& c : cases) {
    Capture out;
    ServeFlags f(out.File());
    EXPECT_EQ(f.set.Parse(c.args), FlagSet::Outcome::kError) << c.message;
    EXPECT_EQ(f.set.ErrorMessage(), c.message);
    EXPECT_EQ(out.Text(), c.message + "\n" + list);
  }
}

TEST(FlagSetTest, HelpPrintsListUnlessDefined) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Capture out;
    ServeFlags f(out.File());
    const std::vector<std::string> args = {arg};
    EXPECT_EQ(f.set.Parse(args), FlagSet::Outcome::kHelp) << arg;
    EXPECT_TRUE(out.Text().starts_with("Usage of serve:\n  -addr string\n")) << arg;
  }
  FlagSet defined("x", nullptr);
  bool* h = defined.Bool("h", false, "a real flag");
  const std::vector<std::string> args = {"-h"};
  EXPECT_EQ(defined.Parse(args), FlagSet::Outcome::kOk);
  EXPECT_TRUE(*h);
}

TEST(FlagSetTest, ShortNamesShareTheLineWithTheirUsage) {
  FlagSet set("x", nullptr);
  set.Bool("q", false, "quiet");
  set.String("s", "", "`path` of the file");
  set.Bool("on", true, "defaults to true");
  EXPECT_EQ(set.Defaults(),
            "  -on\n    \tdefaults to true (default true)\n"
            "  -q\tquiet\n"
            "  -s path\n    \tpath of the file\n");
}

// Without a stream, neither an error nor a help request writes anything, not even to the
// standard error a FlagSet writes to by default.
TEST(FlagSetTest, SilentSetWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
  };
  const Case cases[] = {
      {{"--bogus"}, FlagSet::Outcome::kError}, {{"-ttl=abc"}, FlagSet::Outcome::kError},
      {{"--addr"}, FlagSet::Outcome::kError},  {{"-h"}, FlagSet::Outcome::kHelp},
      {{"--help"}, FlagSet::Outcome::kHelp},
  };
  for (const Case& c : cases) {
    testutil::CapturedStderr err;
    ServeFlags f(nullptr);
    EXPECT_EQ(f.set.Parse(c.args), c.outcome) << c.args[0];
    std::fflush(stderr);
    EXPECT_EQ(err.Text(), "") << c.args[0];
  }
}

TEST(FlagSetTest, UintMaximumIsEnforced) {
  FlagSet set("x", nullptr);
  uint64_t* port = set.Uint("port", 0, "port", 65535);
  EXPECT_EQ(set.Parse(std::vector<std::string>{"-port=65536"}), FlagSet::Outcome::kError);
  EXPECT_EQ(set.ErrorMessage(), "invalid value \"65536\" for flag -port: value out of range");
  EXPECT_EQ(set.Parse(std::vector<std::string>{"-port=65535"}), FlagSet::Outcome::kOk);
  EXPECT_EQ(*port, 65535u);
}

}  // namespace
}  // namespace tallo

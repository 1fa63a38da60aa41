/*
 * Tests the display-name rules. It covers trailing-counter removal, the order of sources (computer
 * name, then host name, then "desktop"), the macOS path against a fake scutil script forced by
 * TALLO_PLATFORM, and parsing of PRETTY_HOSTNAME from machine-info text.
 */
#include <gtest/gtest.h>

#include "platform/internal/os.h"
#include "platform/platform.h"
#include "testutil/testutil.h"

namespace tallo::platform {
namespace {

TEST(StripDupSuffixTest, RemovesOnlyTheLastCounter) {
  struct Case {
    std::string in, want;
  };
  // "(7)" becomes empty because nothing precedes the counter. "Mac ()" stays because at least one
  // digit is required. "Mac (1)x" stays because the text must end with ")".
  const Case cases[] = {
      {"Studio Mac (2)", "Studio Mac"},
      {"Studio Mac(12)", "Studio Mac"},
      {"Mac (2) (3)", "Mac (2)"},
      {"Mac (x)", "Mac (x)"},
      {"Mac (2) ", "Mac (2)"},  // the counter must end the text
      {"  Mac  ", "Mac"},
      {"(7)", ""},
      {"Mac\t(3)", "Mac"},
      {"Mac ()", "Mac ()"},
      {"Mac (1)x", "Mac (1)x"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripDupSuffix(c.in), c.want) << c.in;
}

TEST(DisplayNameTest, SourcesInOrder) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt computer, host;
    std::string want;
  };
  // Host names lose only a lowercase ".local". ".local" alone leaves nothing and falls through to
  // "desktop", and "Studio.LOCAL" is kept whole.
  const Case cases[] = {
      {"Studio Mac (2)\n", "ignored", "Studio Mac"},
      {"  \n", "studio.local", "studio"},          // empty computer name: host name
      {std::nullopt, "studio.local\n", "studio"},  // scutil failed
      {std::nullopt, ".local", "desktop"},
      {std::nullopt, "Studio.LOCAL", "Studio.LOCAL"},
      {std::nullopt, "box (2)", "box (2)"},  // no counter stripping on this path
      {std::nullopt, std::nullopt, "desktop"},
      {std::nullopt, "", "desktop"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseDisplayName(c.computer, c.host), c.want)
        << c.computer.value_or("-") << " / " << c.host.value_or("-");
  }
}

TEST(DisplayNameTest, AsksTheComputerNameToolOnMac) {
  testutil::TempDir dir;
  testutil::ScopedEnv env;
  // Forces the macOS branch of Current(), so ComputerName asks scutil even when the test runs on
  // Linux.
  env.Set("TALLO_PLATFORM", "mac");
  const std::string tool = dir / "scutil";
  // The script answers only the exact arguments "--get ComputerName" and exits 1 otherwise, so a
  // wrong call shows up as a fallback name.
  testutil::WriteScript(
      tool, "#!/bin/sh\n[ \"$1 $2\" = \"--get ComputerName\" ] || exit 1\necho 'Vask MBP (3)'\n");
  platform::SetToolPath(platform::Tool::kScutil, tool);
  EXPECT_EQ(desktopDisplayName(), "Vask MBP");
  platform::SetToolPath(platform::Tool::kScutil, dir / "missing");
  EXPECT_FALSE(desktopDisplayName().empty());  // falls back to the host name or "desktop"
  // An empty path drops the override, so later tests see the default tool again.
  platform::SetToolPath(platform::Tool::kScutil, "");
}

TEST(DisplayNameTest, LinuxPrettyHostName) {
  const struct {
    const char* machine_info;
    std::optional<std::string> want;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Vask's Desk\"\nICON_NAME=computer\n", "Vask's Desk"},
      {"ICON_NAME=computer\nPRETTY_HOSTNAME=Workstation\n", "Workstation"},
      {"PRETTY_HOSTNAME=''\n", std::nullopt},
      {"# no name\n", std::nullopt},
      {"", std::nullopt},
  };
  // PrettyHostName takes the file's text, not a path, so no file is needed. Surrounding quotes are
  // removed, and an empty quoted value counts as absent.
  for (const auto& c : cases)
    EXPECT_EQ(linuxos::PrettyHostName(c.machine_info), c.want) << c.machine_info;
}

}  // namespace
}  // namespace tallo::platform

/*
 * Tests the computer-name helpers. stripDupSuffix and chooseDisplayName are checked against case
 * tables. desktopDisplayName is checked end to end by pointing the scutil tool path at a small
 * shell script, then at a file that does not exist.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/commands.h"
#include "platform/platform.h"

namespace tallo::agent {
namespace {

TEST(StripDupSuffixTest, RemovesOnlyTheLastCounter) {
  struct Case {
    std::string in, want;
  };
  // "Mac (2) " keeps its counter because trailing space follows it, and "(7)" shows a name made
  // only of a counter becomes empty.
  const Case cases[] = {
      {"Studio Mac (2)", "Studio Mac"},
      {"Studio Mac(12)", "Studio Mac"},
      {"Mac (2) (3)", "Mac (2)"},
      {"Mac (x)", "Mac (x)"},
      {"Mac (2) ", "Mac (2)"},  // the counter must end the text
      {"  Mac  ", "Mac"},
      {"(7)", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stripDupSuffix(c.in), c.want) << c.in;
}

TEST(DisplayNameTest, SourcesInOrder) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt computer, host;
    std::string want;
  };
  // The host name loses ".local" only in lower case, and a host name that is just ".local" falls
  // through to "desktop".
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
    EXPECT_EQ(chooseDisplayName(c.computer, c.host), c.want) << c.computer.value_or("-") << " / "
                                                              << c.host.value_or("-");
  }
}

TEST(DisplayNameTest, AsksTheComputerNameTool) {
  const auto dir = std::filesystem::temp_directory_path() / ("tallo-scutil-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto tool = dir / "scutil";
  {
    std::ofstream f(tool);
    // The script prints a name only for the exact arguments "--get ComputerName", so a change in
    // how desktopDisplayName calls scutil fails the first expectation.
    f << "#!/bin/sh\n[ \"$1 $2\" = \"--get ComputerName\" ] || exit 1\necho 'Vask MBP (3)'\n";
  }
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  platform::SetToolPath(platform::Tool::kScutil, tool.string());
  EXPECT_EQ(desktopDisplayName(), "Vask MBP");
  platform::SetToolPath(platform::Tool::kScutil, (dir / "missing").string());
  EXPECT_FALSE(desktopDisplayName().empty());  // falls back to the host name or "desktop"
  // Resetting to the empty path keeps this fake from leaking into later tests.
  platform::SetToolPath(platform::Tool::kScutil, "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tallo::agent

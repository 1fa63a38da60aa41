#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <unistd.h>

#include "agent/commands.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/platform.h"

namespace tallo::agent {

void usage() {
  static constexpr std::string_view kUsage =
      "usage:\n"
      "  tallo-agent pair --dev [--rotate]\n"
      "  tallo-agent serve [--addr=:47600]\n"
      "  tallo-agent hook --tool <tool> --event <event>\n"
      "  tallo-agent install-hooks [--tool claude|codex] [--check]\n"
      "  tallo-agent install-daemon [--addr=:47600] [--relay <url>] [--check] [--uninstall]\n"
      "  tallo-agent report --relay <url> [--event update] [--slots 0:2] [--tamper|--expired]\n";
  fwrite(kUsage.data(), 1, kUsage.size(), stderr);
}

void FatalMessage(std::string_view message) {
  std::string line = "tallo-agent: ";
  line += message;
  line += '\n';
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
  // No clean-up: whatever the sub-command left behind is coped with by the next start.
  _exit(1);
}

std::string stripDupSuffix(std::string_view text) {
  // Compiled on first use rather than at start, so the hook command never pays for it.
  static const std::regex kDupCounter(R"(\s*\(\d+\)$)");
  std::string s(text);
  // The pattern is anchored at the end, so the leftmost match is the last counter only.
  std::smatch m;
  if (std::regex_search(s, m, kDupCounter)) s.erase(static_cast<size_t>(m.position(0)));
  return std::string(TrimSpace(s));
}

std::string chooseDisplayName(const std::optional<std::string>& computer_name,
                              const std::optional<std::string>& host_name) {
  if (computer_name) {
    const std::string_view name = TrimSpace(*computer_name);
    if (!name.empty()) return stripDupSuffix(name);
  }
  if (host_name) {
    std::string_view h = TrimSpace(*host_name);
    if (h.size() >= 6 && h.ends_with(".local")) h.remove_suffix(6);
    if (!h.empty()) return std::string(h);
  }
  return "desktop";
}

std::string desktopDisplayName() {
  std::optional<std::string> computer_name;
  RunOptions scutil;
  scutil.argv = {platform::ToolPath(platform::Tool::kScutil), "--get", "ComputerName"};
  scutil.capture_err = false;
  if (auto run = Run(scutil); run && run->ok()) computer_name = std::move(run->out);
  std::optional<std::string> host_name;
  if (auto host = platform::HostName()) host_name = std::move(*host);
  return chooseDisplayName(computer_name, host_name);
}

}  // namespace tallo::agent

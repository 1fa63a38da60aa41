/*
 * Output for the command-line front end: the usage text goes to standard error, the version line
 * to standard output, and every fatal() call ends in FatalMessage.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/commands.h"
#include "version.h"

namespace tallo::cli {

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

void PrintVersion() {
  // TALLO_VERSION is joined by string-literal concatenation, so it has to expand to a string
  // literal.
  static constexpr std::string_view kLine = "tallo-agent " TALLO_VERSION "\n";
  fwrite(kLine.data(), 1, kLine.size(), stdout);
}

void FatalMessage(std::string_view message) {
  std::string line = "tallo-agent: ";
  line += message;
  line += '\n';
  fwrite(line.data(), 1, line.size(), stderr);
  // The flush is needed because _exit skips stdio buffers.
  fflush(stderr);
  // No clean-up: whatever the sub-command left behind is coped with by the next start.
  _exit(1);
}

}  // namespace tallo::cli

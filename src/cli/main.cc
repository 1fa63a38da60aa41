// tallo-agent: one program, seven sub-commands, picked by the first argument.
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "platform/platform.h"

namespace {

struct Command {
  std::string_view name;
  void (*handler)(tallo::cli::Args);
};

// `uninstall` works although the usage text does not list it.
constexpr Command kCommands[] = {
    {"pair", tallo::cli::cmdPair},
    {"serve", tallo::cli::cmdServe},
    {"hook", tallo::cli::cmdHook},
    {"install-hooks", tallo::cli::cmdInstallHooks},
    {"install-daemon", tallo::cli::cmdInstallDaemon},
    {"report", tallo::cli::cmdReport},
    {"uninstall", tallo::cli::cmdUninstall},
};

}  // namespace

int main(int argc, char** argv) {
  // A peer or reader that went away shows up as a failed write (EPIPE), never as a kill.
  ::signal(SIGPIPE, SIG_IGN);
  tallo::platform::RecordInvocation(argc > 0 ? argv[0] : nullptr);
  if (argc < 2) {
    tallo::cli::usage();
    return 1;
  }
  const std::string_view name = argv[1];
  // The program's own option, not a sub-command.
  if (name == "--version") {
    tallo::cli::PrintVersion();
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.name == name) {
      const std::vector<std::string> args(argv + 2, argv + argc);
      c.handler(args);
      return 0;
    }
  }
  tallo::cli::usage();
  return 1;
}

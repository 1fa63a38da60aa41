// tallo-agent: one program, seven sub-commands, picked by the first argument.
#include <string>
#include <string_view>
#include <vector>

#include "agent/commands.h"

namespace {

struct Command {
  std::string_view name;
  void (*handler)(tallo::agent::Args);
};

// `uninstall` works although the usage text does not list it.
constexpr Command kCommands[] = {
    {"pair", tallo::agent::cmdPair},
    {"serve", tallo::agent::cmdServe},
    {"hook", tallo::agent::cmdHook},
    {"install-hooks", tallo::agent::cmdInstallHooks},
    {"install-daemon", tallo::agent::cmdInstallDaemon},
    {"report", tallo::agent::cmdReport},
    {"uninstall", tallo::agent::cmdUninstall},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    tallo::agent::usage();
    return 1;
  }
  const std::string_view name = argv[1];
  for (const Command& c : kCommands) {
    if (c.name == name) {
      const std::vector<std::string> args(argv + 2, argv + argc);
      c.handler(args);
      return 0;
    }
  }
  tallo::agent::usage();
  return 1;
}

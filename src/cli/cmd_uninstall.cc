// `tallo-agent uninstall`: removes the Claude Code hooks, the login service and the pairing
// secret, going on past a step that fails; the last line and the exit status say whether every
// step worked.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "hookconfig/hookconfig.h"
#include "keystore/keystore.h"
#include "platform/platform.h"

namespace tallo::cli {
namespace {

// "a", "a and b", "a, b and c".
std::string JoinAnd(const std::vector<std::string>& items) {
  if (items.size() < 2) return Join(items, "");
  return Join(std::vector<std::string>(items.begin(), items.end() - 1), ", ") + " and " +
         items.back();
}

}  // namespace

void cmdUninstall(Args args) {
  FlagSet flags("uninstall");
  const std::string* settings = flags.String("settings", hookconfig::defaultSettingsPath(),
                                             "Claude Code settings.json to clean");
  flags.ParseOrExit(args);
  // What could not be removed, for the last line.
  std::vector<std::string> failed;

  if (auto removed = hookconfig::uninstallHooks(*settings); !removed) {
    WriteOut(
        fmt::format("uninstall: remove hooks from {}: {}\n", *settings, removed.error().Message()));
    failed.push_back("the hooks");
  } else {
    WriteOut(fmt::format("Removed Tallo hooks from {}\n", *settings));
  }

  auto manager = platform::NewServiceManager();
  if (auto path = manager->DefinitionPath(); !path) {
    WriteOut(
        fmt::format("uninstall: locate {}: {}\n", manager->Names().kind, path.error().Message()));
    failed.push_back("the login service");
  } else {
    daemonUninstall(*manager, *path);
  }

  if (auto deleted = keystore::DeleteSecret(); !deleted) {
    WriteOut(fmt::format("uninstall: delete pairing secret: {}\n", deleted.error().Message()));
    failed.push_back("the pairing secret");
  } else {
    std::vector<std::string> stores;
    for (keystore::Store store : *deleted) stores.push_back(keystore::DescribeStore(store));
    WriteOut(fmt::format("Deleted pairing secret from {}\n", JoinAnd(stores)));
  }

  if (!failed.empty()) {
    WriteOut(
        fmt::format("Uninstall incomplete: could not remove {} (see above).\n", JoinAnd(failed)));
    std::exit(1);
  }
  WriteOut("Uninstall complete.\n");
}

}  // namespace tallo::cli

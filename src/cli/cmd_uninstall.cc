// `tallo-agent uninstall`: removes the Claude Code hooks, the login service and the pairing
// secret, going on past a step that fails.
#include <string>

#include "base/flags.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "hookconfig/hookconfig.h"
#include "keystore/keystore.h"
#include "platform/platform.h"

namespace tallo::cli {

void cmdUninstall(Args args) {
  FlagSet flags("uninstall");
  const std::string* settings = flags.String("settings", hookconfig::defaultSettingsPath(),
                                             "Claude Code settings.json to clean");
  flags.ParseOrExit(args);

  if (auto removed = hookconfig::uninstallHooks(*settings); !removed) {
    WriteOut(
        fmt::format("uninstall: remove hooks from {}: {}\n", *settings, removed.error().Message()));
  } else {
    WriteOut(fmt::format("Removed Tallo hooks from {}\n", *settings));
  }

  auto manager = platform::NewServiceManager();
  if (auto path = manager->DefinitionPath(); !path) {
    WriteOut(
        fmt::format("uninstall: locate {}: {}\n", manager->Names().kind, path.error().Message()));
  } else {
    daemonUninstall(*manager, *path);
  }

  if (auto deleted = keystore::DeleteSecret(); !deleted) {
    WriteOut(fmt::format("uninstall: delete pairing secret: {}\n", deleted.error().Message()));
  } else if (platform::Current() == platform::Os::kMac) {
    WriteOut("Deleted pairing secret from the login Keychain\n");
  } else {
    // On Linux the secret may have been in the Secret Service or in ~/.tallo; both are cleared.
    WriteOut("Deleted pairing secret\n");
  }
  WriteOut("Uninstall complete.\n");
}

}  // namespace tallo::cli

// `tallo-agent uninstall`: removes the Claude Code hooks, the login service and the pairing
// secret, going on past a step that fails.
#include <string>

#include "cli/commands.h"
#include "cli/daemon.h"
#include "base/flags.h"
#include "hookconfig/hookconfig.h"
#include "keystore/keystore.h"
#include "platform/platform.h"
#include "platform/service_manager.h"

namespace tallo::cli {

void cmdUninstall(Args args) {
  FlagSet flags("uninstall");
  const std::string* settings = flags.String("settings", hookconfig::DefaultSettingsPath(),
                                             "Claude Code settings.json to clean");
  flags.ParseOrExit(args);

  if (auto removed = hookconfig::UninstallHooks(*settings); !removed) {
    writeOut(
        fmt::format("uninstall: remove hooks from {}: {}\n", *settings, removed.error().message()));
  } else {
    writeOut(fmt::format("Removed Tallo hooks from {}\n", *settings));
  }

  auto manager = platform::NewServiceManager();
  if (auto path = manager->DefinitionPath(); !path) {
    writeOut(
        fmt::format("uninstall: locate {}: {}\n", manager->Names().kind, path.error().message()));
  } else {
    daemonUninstall(*manager, *path);
  }

  if (auto deleted = keystore::DeleteSecret(); !deleted) {
    writeOut(fmt::format("uninstall: delete pairing secret: {}\n", deleted.error().message()));
  } else if (platform::Current() == platform::Os::kMac) {
    writeOut("Deleted pairing secret from the login Keychain\n");
  } else {
    // On Linux the secret may have been in the Secret Service or in ~/.tallo; both are cleared.
    writeOut("Deleted pairing secret\n");
  }
  writeOut("Uninstall complete.\n");
}

}  // namespace tallo::cli

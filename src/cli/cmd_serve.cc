// tallo-agent serve: loads the key material and runs the service until it is told to stop.
#include <fmt/format.h>

#include "base/flags.h"
#include "cli/commands.h"
#include "service/service.h"

namespace tallo::cli {

void cmdServe(Args args) {
  FlagSet flags("serve");
  std::string* addr = flags.String("addr", fmt::format(":{}", service::kLanPort), "LAN listen address");
  std::string* relay = flags.String(
      "relay", "", "cloud Relay base URL — enables 开档 background push (§8); empty = LAN only (关档)");
  flags.ParseOrExit(args);
  // From here a stop request ends the start at once, even while a tool of the key store hangs.
  service::StartupGuard guard;
  const pairing::Material material = LoadMaterial();
  if (auto st = service::Serve({.addr = *addr, .relay = *relay}, material, &guard); !st) {
    fatal("{}", st.error().Message());
  }
}

}  // namespace tallo::cli

// tallo-agent serve: loads the key material and runs the service until it is told to stop.
#include <fmt/format.h>

#include "base/flags.h"
#include "cli/commands.h"
#include "keystore/keystore.h"
#include "service/service.h"

namespace tallo::cli {
namespace {

// The key material of the stored secret, for a service that follows a rotation.
Result<pairing::Material> ReloadMaterial() {
  auto secret = keystore::LoadSecret();
  if (!secret) return Fail(secret.error());
  auto material = pairing::Derive(*secret);
  if (!material) return Fail(Error::Prefix("derive key material", material.error()));
  return material;
}

}  // namespace

void cmdServe(Args args) {
  FlagSet flags("serve");
  std::string* addr =
      flags.String("addr", fmt::format(":{}", service::kLanPort), "LAN listen address");
  std::string* relay = flags.String(
      "relay", "",
      "cloud Relay base URL — enables 开档 background push (§8); empty = LAN only (关档)");
  flags.ParseOrExit(args);
  // From here a stop request ends the start at once, even while a tool of the key store hangs.
  service::StartupGuard guard;
  // Read before the secret, so a rotation in between is noticed at the first check.
  auto generation = keystore::SecretGeneration();
  const pairing::Material material = LoadMaterial();
  const service::ServeOptions options{.addr = *addr,
                                      .relay = *relay,
                                      .keys = {.generation = keystore::SecretGeneration,
                                               .load = ReloadMaterial,
                                               .loaded_generation = generation.value_or("")}};
  if (auto st = service::Serve(options, material, &guard); !st) fatal("{}", st.error().Message());
}

}  // namespace tallo::cli

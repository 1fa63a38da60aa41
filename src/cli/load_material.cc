/*
 * Loads the stored secret and derives its key material. A missing secret becomes a hint to run
 * pair, and any other failure exits fatally.
 */
#include "cli/commands.h"
#include "keystore/keystore.h"

namespace tallo::cli {

pairing::Material LoadMaterial() {
  auto secret = keystore::LoadSecret();
  if (!secret) {
    if (secret.error().Is(pairing::ErrNoPairingSecret()))
      fatal("no pairing yet — run `tallo-agent pair --dev` first");
    fatal("read pairing secret: {}", secret.error().Message());
  }
  auto material = pairing::Derive(*secret);
  if (!material) fatal("derive key material: {}", material.error().Message());
  return std::move(*material);
}

}  // namespace tallo::cli

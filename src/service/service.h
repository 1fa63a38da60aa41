// The service, `tallo-agent serve`: the hook socket, the session registry, the LAN server with
// its advertisement and, with a relay, the cloud pusher, driven by one event loop on one thread
// until SIGINT or SIGTERM, and taken down in order: pusher, advertisement, LAN server, hook
// socket.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "pairing/pairing.h"

namespace tallo::service {

// The LAN port the service listens on unless told otherwise.
inline constexpr int kLanPort = 47600;

// Where the service learns that the stored pairing secret was replaced (`pair --rotate`), so it
// switches to the new keys without a restart.
struct KeySource {
  // A mark that changes whenever the stored secret is replaced; cheap, read every second.
  std::function<Result<std::string>()> generation;
  // The key material of the stored secret. May block up to a keystore tool's deadline; runs on
  // a thread of its own.
  std::function<Result<pairing::Material>()> load;
  // The mark read before the material handed to Serve was loaded.
  std::string loaded_generation;
};

struct ServeOptions {
  std::string addr = ":47600";  // LAN listen address
  std::string relay;            // cloud relay base URL; empty: LAN only
  // Without `generation` and `load`, a rotation takes effect at the next start only.
  KeySource keys;
};

// Holds SIGINT and SIGTERM back in this thread and every thread started later, until the event
// loop's handlers let them through. Call it first, before any slow start-up step.
void HoldStopSignals();

// Runs the service with `material` until it is stopped; success after an orderly stop. When the
// stored secret is replaced, the service switches to the new LAN key (phones holding the old
// one are dropped), signing key and relay identifier, re-advertises the new fingerprint and
// logs "pairing secret rotated: new keys in use, relayId=%s; dropped %d phone(s) holding the
// old key". Start-up
// failures are the complete fatal message: "another tallo-agent is already running; not
// stealing its socket", "start hook socket: %v", "start LAN server: %v".
Status Serve(const ServeOptions& options, const pairing::Material& material);

}  // namespace tallo::service

// The service, `tallo-agent serve`: the hook socket, the session registry, the LAN server with
// its advertisement and, with a relay, the cloud pusher, driven by one event loop on one thread
// until SIGINT or SIGTERM, and taken down in order: pusher, advertisement, LAN server, hook
// socket.
#pragma once

#include <string>

#include "base/error.h"
#include "pairing/pairing.h"

namespace tallo::service {

// The LAN port the service listens on unless told otherwise.
inline constexpr int kLanPort = 47600;

struct ServeOptions {
  std::string addr = ":47600";  // LAN listen address
  std::string relay;            // cloud relay base URL; empty: LAN only
};

// Holds SIGINT and SIGTERM back in this thread and every thread started later, until the event
// loop's handlers let them through. Call it first, before any slow start-up step.
void HoldStopSignals();

// Runs the service with `material` until it is stopped; success after an orderly stop. Start-up
// failures are the complete fatal message: "another tallo-agent is already running; not
// stealing its socket", "start hook socket: %v", "start LAN server: %v".
Status Serve(const ServeOptions& options, const pairing::Material& material);

}  // namespace tallo::service

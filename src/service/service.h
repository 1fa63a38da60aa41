// The service, `tallo-agent serve`: the hook socket, the session registry, the LAN server with
// its advertisement and, with a relay, the cloud pusher, driven by one event loop on one thread
// until SIGINT or SIGTERM, and taken down in order: pusher, advertisement, LAN server, hook
// socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// Keeps a stop request (SIGINT, SIGTERM) during start-up from waiting on a start-up step.
//
// While the service loads its secret and asks outside tools (the keychain tool, scutil), the
// stop signals are held back in every thread and a thread of the guard's own watches for them:
// one that arrives ends the process at once with status 0, after the log line "received %s
// during start-up; exiting" ("interrupt" or "terminated"), however long a tool would still take
// (on Linux the tool is killed with the process). Nothing that needs taking down exists yet.
// Once the slow steps are done, Handover lets the event loop take the signals: from then on a
// stop request waits, held back, until the loop's handlers let it through, and is served in
// order (goodbye to the phones, everything taken down).
class StartupGuard {
 public:
  // Holds SIGINT and SIGTERM back in this thread and every thread started later, and starts
  // watching. Create it first, before any slow start-up step.
  StartupGuard();
  // Hands over if that has not happened.
  ~StartupGuard();
  StartupGuard(const StartupGuard&) = delete;
  StartupGuard& operator=(const StartupGuard&) = delete;
  // Stops watching; a signal that arrived meanwhile is raised again for the event loop. A
  // second call does nothing. On the thread that created the guard.
  void Handover();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Raises the soft limit on open descriptors to the hard limit (where the system refuses that,
// as macOS does above OPEN_MAX, to the most it takes), so that a flood of connections runs into
// the LAN server's bounds rather than the system's. Returns the soft limit in force.
uint64_t RaiseDescriptorLimit();

// Descriptors kept for everything but phone connections: the hook socket and its connections,
// a re-bind of it, outside tools and the relay's HTTP connection.
inline constexpr uint64_t kReservedDescriptors = 64;
// How many LAN connections the service takes with `descriptor_limit` open descriptors: at most
// 512, and never more than the limit less kReservedDescriptors (half the limit when it is that
// low), so the hook socket can always accept.
size_t LanConnectionBound(uint64_t descriptor_limit);

// Runs the service with `material` until it is stopped; success after an orderly stop. When the
// stored secret is replaced, the service switches to the new LAN key (phones holding the old
// one are dropped), signing key and relay identifier, re-advertises the new fingerprint and
// logs "pairing secret rotated: new keys in use, relayId=%s; dropped %d phone(s) holding the
// old key". Start-up
// failures are the complete fatal message: "another tallo-agent is already running; not
// stealing its socket", "start hook socket: %v", "start LAN server: %v".
//
// One service per user: before it opens anything, the service takes the lock
// ~/.tallo/agent.lock (next to the socket) for its lifetime, so of several starts at the same
// time exactly one runs. It then stops an advertisement tool that a killed predecessor left
// running (~/.tallo/advertiser.pid). `guard`, when given, is handed over once the slow steps
// (the computer's name for the cloud pusher) are done.
Status Serve(const ServeOptions& options, const pairing::Material& material,
             StartupGuard* guard = nullptr);

}  // namespace tallo::service

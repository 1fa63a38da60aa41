// The service's event loop: hook events and clock ticks go into the session registry, and every
// change it reports is published as a state frame to the phones and as a snapshot to the cloud
// pusher. Between changes it sends heartbeats, re-binds the hook socket when its file vanishes,
// and on SIGINT/SIGTERM says goodbye to the phones before it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "agentipc/agentipc.h"
#include "cloudpush/cloudpush.h"
#include "lan/lan.h"
#include "statemachine/statemachine.h"

namespace tallo::service {

// Where frames go: the LAN server in the service, a recorder in tests. Must never block.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void Broadcast(const lan::Frame& frame) = 0;
};

// Longest tool name the loop takes in. Every state frame names the tool of every slot, so one
// huge name would make every frame too large to send while its tool holds a slot. An event with
// a longer name is dropped on receipt, before the registry sees it; the first such drop of a run
// is logged with the name cut to 60 bytes. An event of a tool that can get no slot (all the
// slots shared by other tools than Claude Code and Codex are held) is dropped as well, the
// first of a run logged likewise.
inline constexpr size_t kMaxToolNameBytes = 128;
// Longest session id the loop takes in (real ids are UUIDs of 36 bytes). Each id makes a session
// that lives up to 30 minutes, so ids are bounded like tool names: a longer one is dropped on
// receipt and the first such drop of a run is logged with the id cut to 60 bytes.
inline constexpr size_t kMaxSessionIdBytes = 256;

// Longest source name the frames carry (a host name has at most 255 bytes); a longer one is cut.
inline constexpr size_t kMaxSourceBytes = 255;

// Every state frame fits a sealed frame whatever the names: the registry binds at most
// kMaxBoundTools tools, and intake bounds every tool name and the source name.
static_assert(lan::MaxStateFrameJson(statemachine::Registry::kMaxBoundTools, kMaxToolNameBytes,
                                     kMaxSourceBytes) <= lan::kMaxPlaintext);

struct LoopTimings {
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds socket_check{5000};
  std::chrono::milliseconds heartbeat{10000};
  std::chrono::milliseconds goodbye_pause{150};
};

// The registry's bindings, one to one, in the same order.
std::vector<lan::SlotBindingView> bindings(const statemachine::Registry& registry);

// Runs the loop on `io` (single-threaded) until a signal (goodbye sent), a closed hook queue or a
// failed re-bind of a vanished or replaced socket file (no goodbye). Every socket check asks
// whether the file at the socket path is still the listener's own socket; when it is not, the
// loop closes the listener and listens anew. It unblocks SIGINT and SIGTERM in the
// calling thread once its handlers are in place, so a caller may hold them back during start-up.
// `listener` may be replaced by the loop; on return it holds the current listener, which the caller
// closes. `pusher` may be null.
asio::awaitable<void> run(asio::io_context& io, std::unique_ptr<agentipc::Listener>& listener,
                          FrameSink& server, std::string src, cloudpush::SnapshotSink* pusher,
                          LoopTimings timings = {});

}  // namespace tallo::service

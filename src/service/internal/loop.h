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

// Longest tool name the loop takes in. A tool keeps its slot binding for the whole run and every
// state frame names it, so one huge name would make every later frame too large to send. An
// event with a longer name is dropped on receipt, before the registry sees it; the first such
// drop of a run is logged with the name cut to 60 bytes.
inline constexpr size_t kMaxToolNameBytes = 128;
// Longest session id the loop takes in (real ids are UUIDs of 36 bytes). Each id makes a session
// that lives up to 30 minutes, so ids are bounded like tool names: a longer one is dropped on
// receipt and the first such drop of a run is logged with the id cut to 60 bytes.
inline constexpr size_t kMaxSessionIdBytes = 256;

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

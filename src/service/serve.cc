#include "service/service.h"

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "agentipc/agentipc.h"
#include "base/log.h"
#include "cloudpush/cloudpush.h"
#include "discovery/discovery.h"
#include "lan/lan.h"
#include "platform/platform.h"
#include "service/internal/loop.h"

namespace tallo::service {
namespace {

constexpr const char* kServiceType = "_tallo._tcp";

class ServerSink : public FrameSink {
 public:
  explicit ServerSink(lan::Server& server) : server_(server) {}
  void Broadcast(const lan::Frame& frame) override { server_.Broadcast(frame); }

 private:
  lan::Server& server_;
};

// The LAN identity: the host name as the system reports it, or "desktop".
std::string LanIdentity() {
  auto host = platform::HostName();
  return host && !host->empty() ? *host : "desktop";
}

}  // namespace

// Children start with a clean mask. Holding the stop signals lets a stop request during start-up
// take the orderly shutdown instead of killing the service and leaving the advertisement tool
// running.
void HoldStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

Status Serve(const ServeOptions& options, const pairing::Material& material) {
  const std::string src = LanIdentity();
  asio::io_context io(1);

  auto listener = agentipc::Listener::Listen(io);
  if (!listener) {
    if (listener.error().Is(agentipc::ErrAnotherAgent())) {
      return Fail(Error::New("another tallo-agent is already running; not stealing its socket"));
    }
    return Fail(Error::Prefix("start hook socket", listener.error()));
  }
  std::unique_ptr<agentipc::Listener> hook = std::move(*listener);

  auto server = lan::Server::Listen(io, options.addr, material.klan);
  if (!server) return Fail(Error::Prefix("start LAN server", server.error()));
  const int lan_port = (*server)->Addr().port();

  std::optional<discovery::Advertiser> advertiser;
  const std::string fp = discovery::Fingerprint(material.sign_pub);
  if (auto adv = discovery::Advertise(src, static_cast<uint16_t>(lan_port), fp); !adv) {
    Logf("mDNS advertise unavailable ({}) — phone will need a manual address", adv.error().Message());
  } else {
    advertiser = std::move(*adv);
    Logf("mDNS: advertising {} as {} fp={} port={}", kServiceType, src, fp, lan_port);
  }

  std::unique_ptr<cloudpush::AsyncPusher> pusher;
  if (!options.relay.empty()) {
    pusher = cloudpush::newAsyncPusher(
        cloudpush::newCloudPusher(options.relay, platform::desktopDisplayName(), lan_port, material));
    Logf("开档: cloud push enabled → {}", options.relay);
  }

  Logf("tallo-agent serve: LAN on {}, hook socket ready, relayId={}", (*server)->AddrText(),
       pairing::EncodeRelayID(material.relay_id));

  ServerSink sink(**server);
  bool loop_done = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        co_await run(io, hook, sink, src, pusher.get());
        loop_done = true;
        // Shutdown in order: pusher, advertisement, LAN server, hook socket.
        if (pusher) pusher->stop();
        if (advertiser) advertiser->Stop();
        (void)(*server)->Close();
        (void)hook->Close();
        io.stop();
      },
      asio::detached);
  io.run();
  if (!loop_done) return Fail(Error::New("event loop ended unexpectedly"));
  // Leaving this scope destroys the pusher: an idle task is joined, one inside a push is left
  // to finish on its own.
  return {};
}

}  // namespace tallo::service

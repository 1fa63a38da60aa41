// tallo-agent serve: assembles the service (secret, key material, hook socket, LAN server,
// advertisement, optional cloud pusher), runs the event loop, and takes it down in reverse order.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "agent/cloud.h"
#include "agent/cloud_async.h"
#include "agent/commands.h"
#include "agent/loop.h"
#include "agentipc/listener.h"
#include "base/flags.h"
#include "base/log.h"
#include "discovery/advertiser.h"
#include "discovery/fingerprint.h"
#include "keystore/keystore.h"
#include "lan/server.h"
#include "pairing/material.h"
#include "platform/platform.h"

namespace tallo::agent {
namespace {

constexpr int kLanPort = 47600;
constexpr const char* kServiceType = "_tallo._tcp";

class ServerSink : public FrameSink {
 public:
  explicit ServerSink(lan::Server& server) : server_(server) {}
  void Broadcast(const lan::Frame& frame) override { server_.Broadcast(frame); }

 private:
  lan::Server& server_;
};

// Holds SIGINT and SIGTERM back (in this thread and every thread started later; children start
// with a clean mask) until the event loop's handlers let them through, so that a stop request
// during start-up still takes the orderly shutdown instead of killing the service and leaving the
// advertisement tool running.
void holdStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

// The LAN identity: the host name as the system reports it, or "desktop".
std::string lanIdentity() {
  auto host = platform::HostName();
  return host && !host->empty() ? *host : "desktop";
}

}  // namespace

void cmdServe(Args args) {
  FlagSet flags("serve");
  std::string* addr = flags.String("addr", fmt::format(":{}", kLanPort), "LAN listen address");
  std::string* relay = flags.String(
      "relay", "", "cloud Relay base URL — enables 开档 background push (§8); empty = LAN only (关档)");
  flags.ParseOrExit(args);
  holdStopSignals();

  auto secret = keystore::LoadSecret();
  if (!secret) {
    if (secret.error().Is(pairing::ErrNoPairingSecret())) {
      fatal("no pairing yet — run `tallo-agent pair --dev` first");
    }
    fatal("read pairing secret: {}", secret.error().message());
  }
  auto material = pairing::Derive(*secret);
  if (!material) fatal("derive key material: {}", material.error().message());

  const std::string src = lanIdentity();
  asio::io_context io(1);

  auto listener = agentipc::Listener::Listen(io);
  if (!listener) {
    if (listener.error().Is(agentipc::ErrAnotherAgent())) {
      fatal("another tallo-agent is already running; not stealing its socket");
    }
    fatal("start hook socket: {}", listener.error().message());
  }
  std::unique_ptr<agentipc::Listener> hook = std::move(*listener);

  auto server = lan::Server::Listen(io, *addr, material->klan);
  if (!server) fatal("start LAN server: {}", server.error().message());
  const int lan_port = (*server)->Addr().port();

  std::optional<discovery::Advertiser> advertiser;
  const std::string fp = discovery::Fingerprint(material->sign_pub);
  if (auto adv = discovery::Advertise(src, static_cast<uint16_t>(lan_port), fp); !adv) {
    Logf("mDNS advertise unavailable ({}) — phone will need a manual address", adv.error().message());
  } else {
    advertiser = std::move(*adv);
    Logf("mDNS: advertising {} as {} fp={} port={}", kServiceType, src, fp, lan_port);
  }

  std::unique_ptr<asyncPusher> pusher;
  if (!relay->empty()) {
    pusher = newAsyncPusher(newCloudPusher(*relay, desktopDisplayName(), lan_port, *material));
    Logf("开档: cloud push enabled → {}", *relay);
  }

  Logf("tallo-agent serve: LAN on {}, hook socket ready, relayId={}", (*server)->AddrText(),
       pairing::EncodeRelayID(material->relay_id));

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
  if (!loop_done) fatal("event loop ended unexpectedly");
  // Leaving this scope destroys the pusher: an idle task is joined, one inside a push is left
  // to finish on its own.
}

}  // namespace tallo::agent

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "agentipc/agentipc.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "cloudpush/cloudpush.h"
#include "discovery/discovery.h"
#include "lan/lan.h"
#include "platform/platform.h"
#include "service/internal/loop.h"
#include "service/internal/rotation.h"
#include "service/service.h"

namespace tallo::service {
namespace {

constexpr const char* kServiceType = "_tallo._tcp";
constexpr const char* kLockFile = "agent.lock";
constexpr const char* kAdvertiserRecord = "advertiser.pid";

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

sigset_t StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  return stop;
}

// Takes the per-user service lock in `dir`, held for as long as the descriptor stays open (and
// by no child: it is close-on-exec). ErrAnotherAgent when another service holds it.
Result<UniqueFd> LockService(const std::string& dir) {
  const std::string path = dir + "/" + kLockFile;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(Error::FromErrno(errno, "open", path));
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fail(agentipc::ErrAnotherAgent());
    return Fail(Error::FromErrno(errno, "lock", path));
  }
  return fd;
}

}  // namespace

struct StartupGuard::State {
  std::mutex mu;
  bool handed_over = false;
  int pending = 0;  // a signal the watcher took after the handover began
  std::thread watcher;
};

StartupGuard::StartupGuard() : state_(std::make_unique<State>()) {
  // Children start with a clean mask (the child runner resets it).
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  state_->watcher = std::thread([s = state_.get()] {
    const sigset_t wanted = StopSignals();
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->handed_over) return;
      }
      // Short slices, so that a handover is noticed soon.
      const timespec slice{0, 20'000'000};
      const int sig = sigtimedwait(&wanted, nullptr, &slice);
      if (sig < 0) continue;
      {
        std::lock_guard lock(s->mu);
        if (s->handed_over) {
          s->pending = sig;
          return;
        }
      }
      Logf("received {} during start-up; exiting", sig == SIGINT ? "interrupt" : "terminated");
      std::_Exit(0);
    }
  });
}

StartupGuard::~StartupGuard() { Handover(); }

void StartupGuard::Handover() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->handed_over) return;
    state_->handed_over = true;
  }
  state_->watcher.join();
  // Held back in every thread, it waits for the event loop's handlers.
  if (state_->pending != 0) ::kill(::getpid(), state_->pending);
}

uint64_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
#ifdef OPEN_MAX
      want.rlim_cur = std::min<rlim_t>(lim.rlim_max, OPEN_MAX);
      (void)::setrlimit(RLIMIT_NOFILE, &want);
#endif
    }
    (void)::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

size_t LanConnectionBound(uint64_t descriptor_limit) {
  const uint64_t most = lan::ServerLimits{}.max_clients;
  const uint64_t usable = descriptor_limit > 2 * kReservedDescriptors
                              ? descriptor_limit - kReservedDescriptors
                              : descriptor_limit / 2;
  return static_cast<size_t>(std::min(most, usable));
}

Status Serve(const ServeOptions& options, const pairing::Material& material, StartupGuard* guard) {
  const std::string src = LanIdentity();
  // The slow steps come first, while a stop request still ends the start at once.
  std::string desktop_name;
  if (!options.relay.empty()) desktop_name = platform::desktopDisplayName();
  if (guard) guard->Handover();

  asio::io_context io(1);
  lan::ServerLimits limits;
  limits.max_clients = LanConnectionBound(RaiseDescriptorLimit());

  auto socket_path = agentipc::SocketPath();
  if (!socket_path) return Fail(Error::Prefix("start hook socket", socket_path.error()));
  const std::string dir = DirName(*socket_path);
  if (auto made = MakeDirs(dir, 0700); !made) {
    return Fail(Error::Prefix("start hook socket", Error::Prefix("agentipc: mkdir", made.error())));
  }
  const auto another = [] {
    return Fail(Error::New("another tallo-agent is already running; not stealing its socket"));
  };
  auto lock = LockService(dir);
  if (!lock) {
    if (lock.error().Is(agentipc::ErrAnotherAgent())) return another();
    return Fail(Error::Prefix("start hook socket", lock.error()));
  }
  const std::string advertiser_record = dir + "/" + kAdvertiserRecord;
  if (auto stale = discovery::StopStaleAdvertiser(advertiser_record)) {
    Logf("stopped the advertisement tool (pid {}) that an earlier run left behind", *stale);
  }

  auto listener = agentipc::Listener::Listen(io);
  if (!listener) {
    if (listener.error().Is(agentipc::ErrAnotherAgent())) return another();
    return Fail(Error::Prefix("start hook socket", listener.error()));
  }
  std::unique_ptr<agentipc::Listener> hook = std::move(*listener);

  auto server = lan::Server::Listen(io, options.addr, material.klan, limits);
  if (!server) return Fail(Error::Prefix("start LAN server", server.error()));
  const int lan_port = (*server)->Addr().port();

  std::optional<discovery::Advertiser> advertiser;
  // Advertises the fingerprint of the signing key in use (again after a rotation).
  const auto advertise = [&](const pairing::Material& keys) {
    if (advertiser) advertiser->Stop();
    advertiser.reset();
    const std::string fp = discovery::Fingerprint(keys.sign_pub);
    if (auto adv =
            discovery::Advertise(src, static_cast<uint16_t>(lan_port), fp, advertiser_record);
        !adv) {
      Logf("mDNS advertise unavailable ({}) — phone will need a manual address",
           adv.error().Message());
    } else {
      advertiser = std::move(*adv);
      Logf("mDNS: advertising {} as {} fp={} port={}", kServiceType, src, fp, lan_port);
    }
  };
  advertise(material);

  std::unique_ptr<cloudpush::AsyncPusher> pusher;
  if (!options.relay.empty()) {
    pusher = cloudpush::newAsyncPusher(
        cloudpush::newCloudPusher(options.relay, desktop_name, lan_port, material.Clone()));
    Logf("开档: cloud push enabled → {}", RedactUrl(options.relay));
  }

  Logf("tallo-agent serve: LAN on {}, hook socket ready, relayId={}", (*server)->AddrText(),
       pairing::EncodeRelayID(material.relay_id));

  // A rotated pairing secret: the phones holding the old key are dropped, and the relay reports
  // and the advertisement carry the new identity from now on.
  auto rotation = RotationWatcher::Start(
      io, options.keys, material.Clone(), [&](const pairing::Material& keys) {
        const size_t dropped = (*server)->Rekey(keys.klan);
        if (pusher) pusher->Rekey(keys.Clone());
        advertise(keys);
        Logf(
            "pairing secret rotated: new keys in use, relayId={}; dropped {} phone(s) holding the "
            "old key",
            pairing::EncodeRelayID(keys.relay_id), dropped);
      });

  ServerSink sink(**server);
  bool loop_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await run(io, hook, sink, src, pusher.get());
        loop_done = true;
        rotation->Stop();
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
  // to finish on its own. The service lock goes last.
  return {};
}

}  // namespace tallo::service

#include "service/internal/loop.h"

#include <pthread.h>

#include <csignal>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agentipc/agentipc.h"
#include "base/log.h"
#include "base/text.h"
#include "canonical/canonical.h"

namespace tallo::service {

std::vector<lan::SlotBindingView> bindings(const statemachine::Registry& registry) {
  std::vector<lan::SlotBindingView> out;
  for (const auto& b : registry.Bindings()) out.push_back(lan::SlotBindingView{b.slot, b.tool});
  return out;
}

namespace {

using Steady = std::chrono::steady_clock;

// State shared by the loop's input tasks. Each input runs as its own coroutine on the one
// io_context thread, so handling an input never interleaves with another: no locks needed.
struct Loop : std::enable_shared_from_this<Loop> {
  asio::io_context& io;
  std::unique_ptr<agentipc::Listener>& listener;
  FrameSink& server;
  std::string src;
  cloudpush::SnapshotSink* pusher;
  LoopTimings timings;

  statemachine::Registry registry = statemachine::NewRegistry(statemachine::DefaultParams());
  uint64_t seq = 0;
  bool stopped = false;
  bool long_tool_logged = false;     // an event was dropped for its tool name this run
  bool long_session_logged = false;  // an event was dropped for its session id this run
  bool no_slot_logged = false;       // an event was dropped for want of a slot this run
  // Listeners replaced after their socket file vanished; kept alive until their tasks end.
  std::vector<std::unique_ptr<agentipc::Listener>> retired;
  asio::steady_timer done{io, Steady::time_point::max()};
  std::vector<asio::steady_timer*> timers;
  asio::signal_set signals{io, SIGINT, SIGTERM};

  Loop(asio::io_context& io_, std::unique_ptr<agentipc::Listener>& l, FrameSink& s,
       std::string src_, cloudpush::SnapshotSink* p, LoopTimings t)
      : io(io_),
        listener(l),
        server(s),
        src(CutBytes(src_, kMaxSourceBytes)),
        pusher(p),
        timings(t) {}

  // Stops every input. `run` returns once `Finish` is called (at once, or after the goodbye
  // pause).
  void Stop() {
    if (stopped) return;
    stopped = true;
    for (auto* t : timers) t->cancel();
    asio::error_code ignored;
    signals.cancel(ignored);
  }
  void Finish() {
    Stop();
    done.cancel();
  }

  void Publish() {
    const int64_t ts = canonical::UnixSeconds(std::chrono::system_clock::now());
    std::vector<canonical::Slot> snapshot = registry.Snapshot();
    ++seq;
    const auto views = bindings(registry);
    server.Broadcast(lan::NewStateFrame(src, seq, ts, snapshot, views));
    if (pusher) pusher->submit(std::move(snapshot));
  }

  asio::awaitable<void> Events() {
    auto self = shared_from_this();
    while (!stopped) {
      agentipc::Listener* current = listener.get();
      std::optional<agentipc::Event> ev = co_await current->Receive();
      if (stopped) co_return;
      if (!ev) {
        // A listener replaced after its file vanished closes its queue: read the new one.
        if (current != listener.get()) continue;
        Logf("hook socket closed; exiting");
        Finish();
        co_return;
      }
      if (!TakeIn(*ev)) continue;
      // Any process of the user can send events: their text is escaped so it cannot forge lines.
      std::string_view session = TrimRight(ev->session_id, " \n");
      Logf("hook event: {} session={}", EscapeNonPrintable(ev->kind),
           EscapeNonPrintable(CutBytes(session, 60)));
      if (registry.OnEvent(*ev, Steady::now())) Publish();
    }
  }

  // Intake: every event passes here before the registry, whichever process sent it.
  bool TakeIn(const agentipc::Event& ev) {
    return ToolNameFits(ev) && SessionIdFits(ev) && ToolHasSlot(ev);
  }

  bool ToolNameFits(const agentipc::Event& ev) {
    if (ev.tool.size() <= kMaxToolNameBytes) return true;
    if (!long_tool_logged) {
      long_tool_logged = true;
      Logf(
          "hook event dropped: tool name of {} bytes is longer than {}: {} (later ones are "
          "dropped without a log line)",
          ev.tool.size(), kMaxToolNameBytes, Quote(CutBytes(ev.tool, 60)));
    }
    return false;
  }

  bool SessionIdFits(const agentipc::Event& ev) {
    if (ev.session_id.size() <= kMaxSessionIdBytes) return true;
    if (!long_session_logged) {
      long_session_logged = true;
      Logf(
          "hook event dropped: session id of {} bytes is longer than {}: {} (later ones are "
          "dropped without a log line)",
          ev.session_id.size(), kMaxSessionIdBytes, Quote(CutBytes(ev.session_id, 60)));
    }
    return false;
  }

  bool ToolHasSlot(const agentipc::Event& ev) {
    // Without a session id the registry takes nothing anyway.
    if (ev.session_id.empty() || registry.HasSlotFor(ev.tool)) return true;
    if (!no_slot_logged) {
      no_slot_logged = true;
      Logf(
          "hook event dropped: no slot for tool {}: the {} slots for tools other than claude and "
          "codex are held; one comes free {} min after its tool's last session and event (later "
          "ones are dropped without a log line)",
          Quote(CutBytes(ev.tool, 60)), statemachine::Registry::kSharedSlots,
          std::chrono::duration_cast<std::chrono::minutes>(statemachine::Registry::kReleaseAfter)
              .count());
    }
    return false;
  }

  // Runs `body` every `period`, the first time one period after the start; a late wake-up skips
  // the ticks it missed instead of running them back to back.
  template <class F>
  asio::awaitable<void> Every(std::chrono::milliseconds period, F body) {
    auto self = shared_from_this();
    asio::steady_timer timer(io);
    timers.push_back(&timer);
    auto next = Steady::now() + period;
    while (!stopped) {
      timer.expires_at(next);
      asio::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopped) break;
      const auto now = Steady::now();
      next += period;
      if (next <= now) next = now + period - (now - next) % period;
      co_await body();
    }
    std::erase(timers, &timer);
  }

  asio::awaitable<void> Tick() {
    if (registry.Tick(Steady::now())) Publish();
    co_return;
  }

  asio::awaitable<void> CheckSocketFile() {
    // Gone, or another file in its place (say, a dead socket left by a start that lost a race):
    // either way hook processes no longer reach this listener.
    auto ours = listener->OwnsSocketFile();
    if (!ours || *ours) co_return;
    // Asked before the re-bind puts a new socket there.
    const std::string_view what = agentipc::FilePresent().value_or(false) ? "replaced" : "removed";
    (void)listener->Close();
    auto fresh = agentipc::Listener::Listen(io);
    if (!fresh) {
      Logf("hook socket file was {}; re-bind failed ({}) — exiting for launchd restart", what,
           fresh.error().Message());
      Finish();
      co_return;
    }
    retired.push_back(std::move(listener));
    listener = std::move(*fresh);
    Logf("hook socket file was {} → re-bound; hook delivery restored", what);
  }

  asio::awaitable<void> Heartbeat() {
    ++seq;
    server.Broadcast(
        lan::NewHeartbeatFrame(src, seq, canonical::UnixSeconds(std::chrono::system_clock::now())));
    co_return;
  }

  asio::awaitable<void> Signals() {
    auto self = shared_from_this();
    asio::error_code ec;
    const int sig = co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopped) co_return;
    Logf("received {}; sending goodbye and shutting down",
         sig == SIGINT ? "interrupt" : "terminated");
    ++seq;
    server.Broadcast(
        lan::NewByeFrame(src, seq, canonical::UnixSeconds(std::chrono::system_clock::now())));
    // Nothing else may be published after the goodbye; then give the writers time to send it.
    Stop();
    asio::steady_timer pause(io, timings.goodbye_pause);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    Finish();
  }
};

// The body of run, file-local so that the coroutine's frame, which holds the Loop, is a
// file-local type too.
asio::awaitable<void> RunLoop(asio::io_context& io, std::unique_ptr<agentipc::Listener>& listener,
                              FrameSink& server, std::string src, cloudpush::SnapshotSink* pusher,
                              LoopTimings timings) {
  auto loop = std::make_shared<Loop>(io, listener, server, std::move(src), pusher, timings);
  // The handlers are in place: let through a SIGINT or SIGTERM that the serve command held back
  // during start-up (a no-op for a caller that blocked neither).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  asio::co_spawn(io, loop->Events(), asio::detached);
  asio::co_spawn(io, loop->Every(timings.tick, [&l = *loop] { return l.Tick(); }), asio::detached);
  asio::co_spawn(io,
                 loop->Every(timings.socket_check, [&l = *loop] { return l.CheckSocketFile(); }),
                 asio::detached);
  asio::co_spawn(io, loop->Every(timings.heartbeat, [&l = *loop] { return l.Heartbeat(); }),
                 asio::detached);
  asio::co_spawn(io, loop->Signals(), asio::detached);

  asio::error_code ec;
  co_await loop->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> run(asio::io_context& io, std::unique_ptr<agentipc::Listener>& listener,
                          FrameSink& server, std::string src, cloudpush::SnapshotSink* pusher,
                          LoopTimings timings) {
  return RunLoop(io, listener, server, std::move(src), pusher, timings);
}

}  // namespace tallo::service

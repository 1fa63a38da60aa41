// lan_fanout: how long one state frame takes to reach many phones.
//
// Starts a LAN server on loopback, connects N phones (default 500) that open every frame, and
// measures, per round, the time from Broadcast until the last phone has decrypted the frame.
// The second scenario adds one stalled phone that never reads and whose socket buffers and queue
// are already full; it must delay no other phone. --short runs a small version for CI.
//
// Exit status: 0 when every round reached every phone (the 50 ms goal is reported, not
// enforced, since shared machines are noisy), 1 when a round did not complete within 10 s.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "lan/lan.h"

namespace {

using namespace tallo;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMs = 50.0;

struct Options {
  size_t phones = 500;
  int rounds = 40;
};

// Runs an io_context on its own thread until Stop.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& Io() { return io_; }
  // Runs `fn` on the thread and waits for it.
  template <class Fn>
  void Sync(Fn fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Every phone reports the sequence number of each frame it opens; the round ends when all have
// reported the round's number.
struct Tally {
  std::atomic<const std::string*> expected{nullptr};
  std::atomic<size_t> reached{0};
  size_t phones = 0;
  std::atomic<std::promise<Clock::time_point>*> done{nullptr};
};

asio::awaitable<void> PhoneLoop(lan::SecureConn conn, std::shared_ptr<Tally> tally) {
  for (;;) {
    auto plain = co_await conn.ReadFrame();
    if (!plain) co_return;
    // Comparing with the expected text checks the content without a JSON parse per phone.
    if (*plain != *tally->expected.load()) continue;
    if (tally->reached.fetch_add(1) + 1 == tally->phones) {
      tally->done.load()->set_value(Clock::now());
    }
  }
}

void RaiseFileLimit(size_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur >= wanted) return;
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, wanted);
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur < wanted) {
    std::fprintf(stderr, "lan_fanout: file limit %llu is below the %zu needed\n",
                 static_cast<unsigned long long>(lim.rlim_cur), wanted);
  }
}

lan::Frame StateFrame(uint64_t seq, size_t extra_tool_bytes = 0) {
  std::vector<canonical::Slot> slots;
  std::vector<lan::SlotBindingView> bindings;
  const size_t count = extra_tool_bytes > 0 ? 255 : 2;
  for (size_t i = 0; i < count; ++i) {
    slots.push_back({static_cast<uint8_t>(i), static_cast<canonical::StateCode>(1 + seq % 5)});
    bindings.push_back({static_cast<uint8_t>(i),
                        i == 0 ? "claude" : "codex" + std::string(extra_tool_bytes, 'x')});
  }
  return lan::NewStateFrame("bench-desk", seq, 1700000000 + static_cast<int64_t>(seq), slots,
                            bindings);
}

struct Stats {
  double median = 0, p95 = 0, max = 0;
};

Stats Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Stats s;
  if (ms.empty()) return s;
  s.median = ms[ms.size() / 2];
  s.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  s.max = ms.back();
  return s;
}

// One scenario; returns false when a round did not complete.
bool RunScenario(const Options& o, bool with_stalled) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);

  IoThread server_thread;
  IoThread phone_thread;
  // Every phone here connects from 127.0.0.1: the bounds on connections are set to let them.
  lan::ServerLimits limits;
  limits.max_clients = limits.max_clients_per_address = o.phones + 1;
  auto listening = lan::Server::Listen(server_thread.Io(), "127.0.0.1:0", key, limits);
  if (!listening) {
    std::fprintf(stderr, "lan_fanout: %s\n", listening.error().Message().c_str());
    return false;
  }
  auto server = *listening;
  const auto addr = server->Addr();
  uint64_t seq = 0;

  tcp::socket stalled(phone_thread.Io());
  if (with_stalled) {
    // The stalled phone connects first and alone, so that filling its buffers with large frames
    // costs no other phone anything; each frame is handed over before the next.
    stalled.connect(addr);
    while (server->ClientCount() < 1) std::this_thread::yield();
    for (int i = 0; i < 160; ++i) {
      server->Broadcast(StateFrame(++seq, 180));
      server_thread.Sync([] {});
    }
  }
  // A small last state frame, which the phones below receive on connecting.
  server->Broadcast(StateFrame(++seq));

  auto tally = std::make_shared<Tally>();
  tally->phones = o.phones;
  std::string expected_text = *lan::Encode(StateFrame(seq));
  tally->expected = &expected_text;
  std::promise<Clock::time_point> connected;
  tally->done = &connected;
  for (size_t i = 0; i < o.phones; ++i) {
    tcp::socket s(phone_thread.Io());
    asio::error_code ec;
    s.connect(addr, ec);
    if (ec) {
      std::fprintf(stderr, "lan_fanout: connect phone %zu: %s\n", i, ec.message().c_str());
      return false;
    }
    auto conn = lan::NewSecureConn(std::move(s), key);
    asio::co_spawn(phone_thread.Io(), PhoneLoop(std::move(*conn), tally), asio::detached);
  }
  if (connected.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "lan_fanout: phones did not all connect\n");
    return false;
  }

  std::vector<double> ms;
  for (int r = 0; r < o.rounds; ++r) {
    std::promise<Clock::time_point> done;
    tally->done = &done;
    tally->reached = 0;
    const lan::Frame frame = StateFrame(++seq);
    std::string text = *lan::Encode(frame);
    tally->expected = &text;
    const auto start = Clock::now();
    server->Broadcast(frame);
    auto fut = done.get_future();
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::fprintf(stderr, "lan_fanout: round %d: only %zu of %zu phones got the frame\n", r,
                   tally->reached.load(), o.phones);
      return false;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(fut.get() - start).count());
  }
  const Stats s = Summarise(ms);
  std::printf(
      "lan_fanout: %zu phones%s, %d rounds: median %.2f ms, p95 %.2f ms, max %.2f ms (goal <= %.0f "
      "ms: %s)\n",
      o.phones, with_stalled ? " + 1 stalled" : "", o.rounds, s.median, s.p95, s.max, kGoalMs,
      s.p95 <= kGoalMs ? "met" : "MISSED");
  std::fflush(stdout);

  server_thread.Sync([&] { (void)server->Close(); });
  phone_thread.Sync([&] { stalled.close(); });
  server_thread.Stop();
  phone_thread.Stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short") == 0 || std::strcmp(argv[i], "-short") == 0) {
      o.phones = 100;
      o.rounds = 10;
    } else {
      std::fprintf(stderr, "usage: lan_fanout [--short]\n");
      return 2;
    }
  }
  // Each phone costs two descriptors in this one process (its end and the server's).
  RaiseFileLimit(2 * (o.phones + 1) + 64);
  bool ok = RunScenario(o, false);
  ok = RunScenario(o, true) && ok;
  return ok ? 0 : 1;
}

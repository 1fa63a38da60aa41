// throughput_bench: hook events per second through the local socket into the service's event
// loop, with a check that none is lost.
//
// Starts the real service in a temporary home (serve_harness.h) and runs two phases against it,
// each delivering M events from K client threads as fast as they can:
//   per-connection  one connection per event through agentipc::Deliver, as hook processes do;
//   batched         B event lines per connection, written in one write.
// Every thread drives a tool of its own ("bench-0", "bench-1", ...) and alternates a permission
// Notification (WAITING) and a PreToolUse (BUSY) of one session, so nearly every event changes
// a slot and makes the loop publish a state frame, the loop's full cost per event.
// The service logs one "hook event:" line per event it takes from its queue; that count must
// reach exactly the number of events sent. The rate is events over the time from the first send
// until the service has logged the last event.
// With --sessions N, each measurement runs twice, on a fresh service each time: first with 10
// idle sessions opened through the socket beforehand, then with N; the second rate is reported
// as a share of the first (goal: at least 80 %), so a flood of sessions shows what it costs.
//
//   throughput_bench [--short] [--events M] [--threads K] [--batch B]
//                    [--phases per-connection|batched|both] [--sessions N] [--agent PATH]
//
// Exit status: 0 when every event of both phases arrived (the goal is reported, not enforced:
// the machine is shared); 1 when an event was lost or could not be sent, or the service failed;
// 2 on a flag error.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "agentipc/agentipc.h"
#include "base/flags.h"
#include "serve_harness.h"

namespace {

using namespace tallo;
using namespace tallo::bench;

constexpr double kGoalPerSecond = 50000;
// With --sessions: the rate with that many live sessions, as a share of the rate with a few.
constexpr double kGoalSessionsShare = 0.8;
constexpr size_t kFewSessions = 10;
// How long the service may go without logging a further event before the rest count as lost.
constexpr auto kStallLimit = std::chrono::seconds(10);
constexpr const char* kLogNeedle = " hook event: ";

struct Options {
  size_t events = 200000;
  size_t threads = 4;
  size_t batch = 50;
  bool per_connection = true;  // run the per-connection phase
  bool batched = true;         // run the batched phase
};

agentipc::Event BenchEvent(size_t thread, size_t n) {
  agentipc::Event ev;
  ev.tool = "bench-" + std::to_string(thread);
  ev.session_id = "session-" + std::to_string(thread);
  ev.ts = static_cast<int64_t>(std::time(nullptr));
  if (n % 2 == 0) {
    ev.kind = "Notification";
    ev.permission_wait = true;
  } else {
    ev.kind = "PreToolUse";
  }
  return ev;
}

// Events of thread `t`: an even share of `total`, the first threads taking the remainder.
size_t ShareOf(size_t total, size_t threads, size_t t) {
  return total / threads + (t < total % threads ? 1 : 0);
}

struct PhaseResult {
  size_t sent = 0;
  size_t failed = 0;  // not sent: failed, or given up on after a stall
  size_t logged = 0;
  double seconds = 0;
  double send_seconds = 0;
  double serve_cpu_seconds = 0;
};

// Runs one phase; `logged_before` is the service's count of logged events before it.
Result<PhaseResult> RunPhase(ServeProcess& serve, LogTail& tail, size_t logged_before,
                             const Options& o, bool batched) {
  auto address = SocketAddress(serve.SocketPath());
  if (!address) return Fail(address.error());
  const sockaddr_un addr = *address;

  // Batched connections are encoded before the clock starts: the phase measures the service.
  std::vector<std::vector<std::string>> payloads(o.threads);
  if (batched) {
    for (size_t t = 0; t < o.threads; ++t) {
      const size_t share = ShareOf(o.events, o.threads, t);
      for (size_t n = 0; n < share; n += o.batch) {
        std::string data;
        for (size_t k = n; k < std::min(share, n + o.batch); ++k) {
          data += agentipc::EncodeEvent(BenchEvent(t, k));
          data += '\n';
        }
        payloads[t].push_back(std::move(data));
      }
    }
  }

  std::atomic<size_t> sent{0}, failed{0};
  std::atomic<bool> give_up{false};  // set when the service stalls: the clients stop sending
  auto cpu_before = ReadProcUsage(serve.Pid());
  if (!cpu_before) return Fail(cpu_before.error());
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      size_t ok = 0, bad = 0;
      if (batched) {
        const size_t share = ShareOf(o.events, o.threads, t);
        for (size_t c = 0; c < payloads[t].size() && !give_up; ++c) {
          const size_t lines = std::min(o.batch, share - c * o.batch);
          (WriteConnection(addr, payloads[t][c]) ? ok : bad) += lines;
        }
      } else {
        for (size_t n = 0; n < ShareOf(o.events, o.threads, t) && !give_up; ++n) {
          (agentipc::Deliver(BenchEvent(t, n)) ? ok : bad) += 1;
        }
      }
      sent += ok;
      failed += bad;
    });
  }

  // Follow the log while the clients send, so the end is seen as soon as it is written. Every
  // way out of this function joins the client threads first.
  struct Joiner {
    std::vector<std::thread>& threads;
    Clock::time_point joined_at{};
    void Join() {
      if (threads.empty()) return;
      for (auto& th : threads) th.join();
      threads.clear();
      joined_at = Clock::now();
    }
    ~Joiner() { Join(); }
  } joiner{threads};
  PhaseResult r;
  Clock::time_point progress_at = Clock::now();
  size_t last = logged_before;
  for (;;) {
    if (sent.load() + failed.load() == o.events) joiner.Join();
    auto count = tail.Count(kLogNeedle);
    if (!count) return Fail(count.error());
    const auto now = Clock::now();
    if (*count != last) {
      last = *count;
      progress_at = now;
    }
    if (threads.empty() && last - logged_before >= sent.load()) {
      r.seconds = std::chrono::duration<double>(now - start).count();
      break;
    }
    if (now - progress_at > kStallLimit) {
      give_up = true;
      joiner.Join();
      r.seconds = std::chrono::duration<double>(progress_at - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  auto cpu_after = ReadProcUsage(serve.Pid());
  if (!cpu_after) return Fail(cpu_after.error());
  r.sent = sent.load();
  r.failed = o.events - r.sent;  // failed, or never tried after a stall
  r.logged = last - logged_before;
  r.send_seconds = std::chrono::duration<double>(joiner.joined_at - start).count();
  r.serve_cpu_seconds = cpu_after->run_seconds - cpu_before->run_seconds;
  return r;
}

// The rate of each phase that ran, in the order run.
using Rates = std::vector<double>;

// Starts a service, opens `sessions` idle sessions in it (none for 0), runs the phases and
// prints one line per phase. Gives the exit status; `rates` receives each phase's rate.
int Measure(const std::string& agent, const Options& o, size_t sessions, Rates& rates) {
  auto serve = ServeProcess::Start(agent);
  if (!serve) {
    std::fprintf(stderr, "throughput_bench: start serve: %s\n", serve.error().Message().c_str());
    return 1;
  }
  ServeProcess& s = **serve;
  const std::string socket = s.SocketPath();
  agentipc::SetSocketPath([socket]() -> Result<std::string> { return socket; });
  if (auto opened = OpenSessions(s, sessions); !opened) {
    std::fprintf(stderr, "throughput_bench: %s\n", opened.error().Message().c_str());
    return 1;
  }

  LogTail tail(s.LogPath());
  size_t logged = sessions;
  bool ok = true;
  for (const bool batched : {false, true}) {
    if (!(batched ? o.batched : o.per_connection)) continue;
    auto r = RunPhase(s, tail, logged, o, batched);
    if (!r) {
      std::fprintf(stderr, "throughput_bench: %s\n", r.error().Message().c_str());
      return 1;
    }
    logged += r->logged;
    const double rate = r->seconds > 0 ? static_cast<double>(r->logged) / r->seconds : 0;
    rates.push_back(rate);
    std::string mode =
        batched ? std::to_string(o.batch) + " events per connection" : "one connection per event";
    if (sessions > 0) mode += ", " + std::to_string(sessions) + " live sessions";
    std::printf(
        "throughput: %s, %zu threads: %zu events in %.3f s = %.0f events/s (sent in %.3f s; "
        "serve CPU %.1f us/event) (goal >= %.0f events/s: %s)\n",
        mode.c_str(), o.threads, r->logged, r->seconds, rate, r->send_seconds,
        r->logged ? r->serve_cpu_seconds * 1e6 / static_cast<double>(r->logged) : 0.0,
        kGoalPerSecond, rate >= kGoalPerSecond ? "met" : "MISSED");
    std::fflush(stdout);
    if (r->failed != 0 || r->logged != r->sent) {
      std::fprintf(stderr,
                   "throughput_bench: %s: %zu events could not be sent, %zu sent, %zu reached the "
                   "loop: %zu lost\n",
                   mode.c_str(), r->failed, r->sent, r->logged,
                   r->failed + (r->sent > r->logged ? r->sent - r->logged : 0));
      ok = false;
    }
  }

  auto stopped = s.Stop();
  if (!stopped) {
    std::fprintf(stderr, "throughput_bench: serve: %s\n", stopped.error().Message().c_str());
    return 1;
  }
  if (*stopped != 0) {
    std::fprintf(stderr, "throughput_bench: serve ended with exit status %d\n", *stopped);
    return 1;
  }
  return ok ? 0 : 1;
}

int Run(const std::string& agent, const Options& o, size_t sessions) {
  Rates plain;
  if (sessions == 0) return Measure(agent, o, 0, plain);
  Rates few, many;
  if (const int rc = Measure(agent, o, kFewSessions, few); rc != 0) return rc;
  if (const int rc = Measure(agent, o, sessions, many); rc != 0) return rc;
  const std::vector<std::string> phases = [&] {
    std::vector<std::string> names;
    if (o.per_connection) names.push_back("one connection per event");
    if (o.batched) names.push_back(std::to_string(o.batch) + " events per connection");
    return names;
  }();
  for (size_t i = 0; i < phases.size(); ++i) {
    const double share = few[i] > 0 ? many[i] / few[i] : 0;
    std::printf(
        "throughput: %s with %zu live sessions: %.0f events/s = %.0f %% of the %.0f events/s with "
        "%zu (goal >= %.0f %%: %s)\n",
        phases[i].c_str(), sessions, many[i], share * 100, few[i], kFewSessions,
        kGoalSessionsShare * 100, share >= kGoalSessionsShare ? "met" : "MISSED");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("throughput_bench");
  bool* short_mode = flags.Bool("short", false, "few events, for CI");
  uint64_t* events = flags.Uint("events", 200000, "events per phase", 100000000);
  uint64_t* threads = flags.Uint("threads", 4, "client threads", 256);
  uint64_t* batch = flags.Uint("batch", 50, "event lines per connection in the batched phase", 600);
  std::string* phases =
      flags.String("phases", "both", "phases to run: per-connection, batched or both");
  uint64_t* sessions = flags.Uint(
      "sessions", 0, "idle sessions opened before measuring, compared with 10 (0: none)", 100000);
  std::string* agent = flags.String("agent", "", "tallo-agent program (default: this tree's)");
  flags.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));
  Options o;
  o.per_connection = *phases == "both" || *phases == "per-connection";
  o.batched = *phases == "both" || *phases == "batched";
  if (!o.per_connection && !o.batched) {
    std::fprintf(stderr, "throughput_bench: -phases must be per-connection, batched or both\n");
    return 2;
  }
  o.events = *short_mode ? 4000 : *events;
  o.threads = *threads;
  o.batch = *batch;
  if (o.events == 0 || o.threads == 0 || o.batch == 0) {
    std::fprintf(stderr, "throughput_bench: -events, -threads and -batch must be at least 1\n");
    return 2;
  }
  return Run(AgentPath(*agent), o, *sessions);
}

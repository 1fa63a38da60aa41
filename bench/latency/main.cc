// latency_bench: time from starting `tallo-agent hook` until a phone on loopback has opened the
// state frame that the hook's event caused.
//
// Starts the real service in a temporary home (serve_harness.h) and connects one phone. Each
// iteration starts `tallo-agent hook --tool claude --event KIND` with a recorded Claude Code hook
// input on standard input, alternating a permission Notification (WAITING at once) and a
// PreToolUse (BUSY at once) of the same session, so that every hook changes the slot and causes
// exactly one state frame. The clock starts just before the hook process is spawned and stops
// when the phone has decrypted and decoded a state frame showing the expected state. For scale,
// each iteration also times spawning and reaping /bin/true: the operating system's floor.
// With --sessions N, the measurement runs twice, on a fresh service each time: first with 10
// idle sessions opened through the socket beforehand, then with N; the p99 with N is compared
// with the p99 with 10 (goal: at most 1 ms more).
//
//   latency_bench [--short] [--iterations N] [--sessions N] [--agent PATH]
//
// Exit status: 0 when every hook's frame arrived (the goals are reported, not enforced: the
// machine is shared); 1 when a frame was missing or wrong, a hook failed, the service failed or
// did not log every event; 2 on a flag error.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/json.h"
#include "serve_harness.h"

namespace {

using namespace tallo;
using namespace tallo::bench;

constexpr double kGoalP50Ms = 2.0;
constexpr double kGoalP99Ms = 5.0;
// With --sessions: how much later the p99 may be with that many live sessions than with a few.
constexpr double kGoalSessionsP99ExtraMs = 1.0;
constexpr size_t kFewSessions = 10;
constexpr auto kFrameDeadline = std::chrono::seconds(2);
constexpr const char* kSession = "bench-latency-session";
constexpr const char* kTrue = "/bin/true";

struct Step {
  std::string event;       // --event of the hook
  std::string fixture;     // recorded hook input
  std::string expect;      // slot state the frame must show
  std::string stdin_path;  // the input, rewritten to the bench session
};

// The recorded input with its session id replaced, so both steps drive one session.
Result<std::string> BenchInput(const std::string& fixture) {
  std::ifstream in(fixture, std::ios::binary);
  if (!in) return Fail("cannot read hook fixture " + fixture);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto json = ParseJson(text);
  if (!json || !json->is_object()) return Fail("hook fixture " + fixture + " is not a JSON object");
  (*json)["session_id"] = kSession;
  return json->dump();
}

struct Figures {
  double p50 = 0, p99 = 0;
};

// Starts a service, opens `sessions` idle sessions in it (none for 0), measures and prints the
// figures. Gives the exit status.
int Measure(const std::string& agent, int iterations, int warmup, size_t sessions, Figures& out) {
  auto serve = ServeProcess::Start(agent);
  if (!serve) {
    std::fprintf(stderr, "latency_bench: start serve: %s\n", serve.error().Message().c_str());
    return 1;
  }
  ServeProcess& s = **serve;
  if (auto opened = OpenSessions(s, sessions); !opened) {
    std::fprintf(stderr, "latency_bench: %s\n", opened.error().Message().c_str());
    return 1;
  }
  auto phone = Phone::Connect(s.Port(), s.Klan());
  if (!phone) {
    std::fprintf(stderr, "latency_bench: phone: %s\n", phone.error().Message().c_str());
    return 1;
  }
  // A phone that connects gets the last state frame at once; it shows only the idle sessions.
  uint64_t last_seq = 0;
  for (;;) {
    auto frame = phone->Next(Clock::now() + std::chrono::milliseconds(300));
    if (!frame) {
      std::fprintf(stderr, "latency_bench: phone: %s\n", frame.error().Message().c_str());
      return 1;
    }
    if (!*frame) break;
    if ((*frame)->type == lan::kFrameState) last_seq = std::max(last_seq, (*frame)->seq);
  }

  const std::string fixtures = std::string(TALLO_FIXTURES_DIR) + "/";
  std::vector<Step> steps = {
      {"Notification", fixtures + "claude-Notification-permission_prompt.json", "WAITING", ""},
      {"PreToolUse", fixtures + "claude-PreToolUse.json", "BUSY", ""},
  };
  for (auto& step : steps) {
    auto input = BenchInput(step.fixture);
    if (!input) {
      std::fprintf(stderr, "latency_bench: %s\n", input.error().Message().c_str());
      return 1;
    }
    step.stdin_path = s.Dir() + "/" + step.event + ".json";
    std::ofstream(step.stdin_path, std::ios::binary) << *input;
  }

  std::vector<double> ms, floor_ms;
  ms.reserve(static_cast<size_t>(iterations));
  const bool has_true = ::access(kTrue, X_OK) == 0;
  const int total = warmup + iterations;
  for (int i = 0; i < total; ++i) {
    const Step& step = steps[static_cast<size_t>(i) % steps.size()];
    const auto start = Clock::now();
    auto hook =
        Spawn({agent, "hook", "--tool", "claude", "--event", step.event}, s.Env(), step.stdin_path);
    if (!hook) {
      std::fprintf(stderr, "latency_bench: %s\n", hook.error().Message().c_str());
      return 1;
    }
    // The first state frame after the previous one must show the step's state.
    Clock::time_point opened{};
    for (;;) {
      auto frame = phone->Next(start + kFrameDeadline);
      if (!frame) {
        std::fprintf(stderr, "latency_bench: iteration %d: phone: %s\n", i,
                     frame.error().Message().c_str());
        return 1;
      }
      if (!*frame) {
        std::fprintf(stderr,
                     "latency_bench: iteration %d: no state frame within %lld s of the %s hook\n",
                     i, static_cast<long long>(kFrameDeadline.count()), step.event.c_str());
        return 1;
      }
      const lan::Frame& f = **frame;
      if (f.type != lan::kFrameState || f.seq <= last_seq) continue;
      last_seq = f.seq;
      const std::string state = SlotState(f, "claude");
      if (state != step.expect) {
        std::fprintf(stderr, "latency_bench: iteration %d: frame %llu shows %s, want %s\n", i,
                     static_cast<unsigned long long>(f.seq), state.c_str(), step.expect.c_str());
        return 1;
      }
      opened = Clock::now();
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        start + std::chrono::seconds(5) - Clock::now());
    if (hook->Wait(std::max(left, std::chrono::milliseconds(0))) != 0) {
      std::fprintf(stderr, "latency_bench: iteration %d: the hook did not end with status 0\n", i);
      return 1;
    }
    if (i >= warmup) ms.push_back(Millis(opened - start));

    // The floor under every figure: starting and reaping a process that does nothing.
    if (has_true) {
      const auto t0 = Clock::now();
      auto t = Spawn({kTrue}, s.Env());
      if (!t || !t->Wait(std::chrono::seconds(5))) {
        std::fprintf(stderr, "latency_bench: cannot run %s\n", kTrue);
        return 1;
      }
      if (i >= warmup) floor_ms.push_back(Millis(Clock::now() - t0));
    }
  }

  auto stopped = s.Stop();
  if (!stopped || *stopped != 0) {
    const std::string why =
        stopped ? "exit status " + std::to_string(*stopped) : stopped.error().Message();
    std::fprintf(stderr, "latency_bench: serve: %s\n", why.c_str());
    return 1;
  }
  LogTail tail(s.LogPath());
  auto logged = tail.Count("hook event: ");
  if (!logged || *logged != static_cast<size_t>(total) + sessions) {
    std::fprintf(stderr, "latency_bench: serve logged %zu hook events, want %zu\n",
                 logged ? *logged : 0, static_cast<size_t>(total) + sessions);
    return 1;
  }

  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  const double p50 = Percentile(ms, 50), p90 = Percentile(ms, 90), p99 = Percentile(ms, 99);
  const std::string with =
      sessions > 0 ? ", " + std::to_string(sessions) + " live sessions" : std::string();
  std::printf("latency: %d hooks%s, hook start -> state frame opened by a phone on loopback\n",
              iterations, with.c_str());
  std::printf(
      "latency: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms, mean %.2f ms "
      "(goal p50 <= %.0f ms: %s, p99 <= %.0f ms: %s)\n",
      p50, p90, p99, ms.back(), mean, kGoalP50Ms, p50 <= kGoalP50Ms ? "met" : "MISSED", kGoalP99Ms,
      p99 <= kGoalP99Ms ? "met" : "MISSED");
  if (!floor_ms.empty()) {
    std::printf("latency: process start floor (%s spawned and reaped): p50 %.2f ms, p99 %.2f ms\n",
                kTrue, Percentile(floor_ms, 50), Percentile(floor_ms, 99));
  }
  out = {p50, p99};
  return 0;
}

int Run(const std::string& agent, int iterations, int warmup, size_t sessions) {
  Figures plain;
  if (sessions == 0) return Measure(agent, iterations, warmup, 0, plain);
  Figures few, many;
  if (const int rc = Measure(agent, iterations, warmup, kFewSessions, few); rc != 0) return rc;
  if (const int rc = Measure(agent, iterations, warmup, sessions, many); rc != 0) return rc;
  const double extra = many.p99 - few.p99;
  std::printf(
      "latency: p99 with %zu live sessions %.2f ms, with %zu %.2f ms: %+.2f ms (goal <= +%.0f ms: "
      "%s)\n",
      sessions, many.p99, kFewSessions, few.p99, extra, kGoalSessionsP99ExtraMs,
      extra <= kGoalSessionsP99ExtraMs ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("latency_bench");
  bool* short_mode = flags.Bool("short", false, "a few iterations, for CI");
  uint64_t* iterations = flags.Uint("iterations", 1000, "measured hook invocations", 1000000);
  uint64_t* sessions = flags.Uint(
      "sessions", 0, "idle sessions opened before measuring, compared with 10 (0: none)", 100000);
  std::string* agent = flags.String("agent", "", "tallo-agent program (default: this tree's)");
  flags.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));
  int n = static_cast<int>(*iterations);
  int warmup = 20;
  if (*short_mode) {
    n = 40;
    warmup = 4;
  }
  if (n < 1) {
    std::fprintf(stderr, "latency_bench: -iterations must be at least 1\n");
    return 2;
  }
  return Run(AgentPath(*agent), n, warmup, *sessions);
}

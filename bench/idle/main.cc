// idle_bench: memory and CPU of an idle service.
//
// Starts the real service in a temporary home (serve_harness.h), connects one phone that opens
// every frame it gets (only heartbeats, every 10 s, since no hook event arrives), and watches the
// service for a window of S seconds: resident memory from /proc/PID/status (VmRSS sampled every
// second, VmHWM as the peak since start) and CPU from /proc/PID/stat (utime + stime over the
// window, as a share of one core; the scheduler's nanosecond account is printed beside it,
// since clock ticks are coarse over a short window).
//
//   idle_bench [--short] [--seconds S] [--agent PATH]
//
// Exit status: 0 when the service ran through the window (the goals are reported, not enforced:
// the machine is shared); 1 when it failed, a frame did not open, heartbeats stopped, or it did
// not stop cleanly; 2 on a flag error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "serve_harness.h"

namespace {

using namespace tallo;
using namespace tallo::bench;

constexpr double kGoalRssMiB = 8.0;
constexpr double kGoalCpuPercent = 0.5;
constexpr int kHeartbeatSeconds = 10;

int Run(const std::string& agent, int seconds) {
  auto serve = ServeProcess::Start(agent);
  if (!serve) {
    std::fprintf(stderr, "idle_bench: start serve: %s\n", serve.error().Message().c_str());
    return 1;
  }
  ServeProcess& s = **serve;
  auto phone = Phone::Connect(s.Port(), s.Klan());
  if (!phone) {
    std::fprintf(stderr, "idle_bench: phone: %s\n", phone.error().Message().c_str());
    return 1;
  }

  auto first = ReadProcUsage(s.Pid());
  if (!first) {
    std::fprintf(stderr, "idle_bench: %s\n", first.error().Message().c_str());
    return 1;
  }
  uint64_t max_rss = first->rss_kib;
  int heartbeats = 0;
  uint64_t last_seq = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  for (auto sample = start + std::chrono::seconds(1); Clock::now() < end;) {
    auto frame = phone->Next(std::min(sample, end));
    if (!frame) {
      std::fprintf(stderr, "idle_bench: phone: %s\n", frame.error().Message().c_str());
      return 1;
    }
    if (*frame) {
      const lan::Frame& f = **frame;
      // Without events only heartbeats flow, numbered one after another.
      if (f.type != lan::kFrameHeartbeat || (last_seq != 0 && f.seq != last_seq + 1)) {
        std::fprintf(stderr, "idle_bench: unexpected %s frame %llu after frame %llu\n",
                     f.type.c_str(), static_cast<unsigned long long>(f.seq),
                     static_cast<unsigned long long>(last_seq));
        return 1;
      }
      last_seq = f.seq;
      ++heartbeats;
    }
    if (Clock::now() >= sample) {
      auto u = ReadProcUsage(s.Pid());
      if (!u) {
        std::fprintf(stderr, "idle_bench: serve: %s\n", u.error().Message().c_str());
        return 1;
      }
      max_rss = std::max(max_rss, u->rss_kib);
      sample += std::chrono::seconds(1);
    }
  }
  auto last = ReadProcUsage(s.Pid());
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  if (!last) {
    std::fprintf(stderr, "idle_bench: serve: %s\n", last.error().Message().c_str());
    return 1;
  }
  max_rss = std::max(max_rss, last->rss_kib);
  // A heartbeat is due every 10 s; a long window without one means the loop stalled.
  if (seconds >= 2 * kHeartbeatSeconds && heartbeats == 0) {
    std::fprintf(stderr, "idle_bench: no heartbeat reached the phone in %d s\n", seconds);
    return 1;
  }

  auto stopped = s.Stop();
  if (!stopped || *stopped != 0) {
    const std::string why =
        stopped ? "exit status " + std::to_string(*stopped) : stopped.error().Message();
    std::fprintf(stderr, "idle_bench: serve did not stop cleanly: %s\n", why.c_str());
    return 1;
  }
  // The goodbye was sent before the connection closed, so it is already here.
  bool bye = false;
  for (;;) {
    auto frame = phone->Next(Clock::now() + std::chrono::seconds(1));
    if (!frame || !*frame) break;
    if ((*frame)->type == lan::kFrameBye) bye = true;
  }

  const double peak_mib = static_cast<double>(last->peak_rss_kib) / 1024.0;
  const double cpu = (last->cpu_seconds - first->cpu_seconds) / window * 100.0;
  const double run = (last->run_seconds - first->run_seconds) / window * 100.0;
  std::printf("idle: %.0f s, one phone connected, %d heartbeats received%s\n", window, heartbeats,
              bye ? ", goodbye received" : ", NO goodbye received");
  std::printf(
      "idle: peak RSS (VmHWM) %.2f MiB, max VmRSS %.2f MiB, CPU %.3f %% of one core "
      "(utime+stime; scheduler %.3f %%) (goal RSS <= %.0f MiB: %s, CPU <= %.1f %%: %s)\n",
      peak_mib, static_cast<double>(max_rss) / 1024.0, cpu, run, kGoalRssMiB,
      peak_mib <= kGoalRssMiB ? "met" : "MISSED", kGoalCpuPercent,
      cpu <= kGoalCpuPercent ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("idle_bench");
  bool* short_mode = flags.Bool("short", false, "a 5 s window, for CI");
  uint64_t* seconds = flags.Uint("seconds", 60, "length of the idle window", 86400);
  std::string* agent = flags.String("agent", "", "tallo-agent program (default: this tree's)");
  flags.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));
  const int window = *short_mode ? 5 : static_cast<int>(*seconds);
  if (window < 1) {
    std::fprintf(stderr, "idle_bench: -seconds must be at least 1\n");
    return 2;
  }
  return Run(AgentPath(*agent), window);
}

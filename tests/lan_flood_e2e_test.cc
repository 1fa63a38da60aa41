// End to end: thousands of idle and junk connections to the LAN port, from many loopback source
// addresses, under a low descriptor limit. The real `tallo-agent serve` must stay up, keep
// accepting hook events, keep a phone that connected before the flood served with every state
// frame, hold no more connections than its bounds, and give its memory back afterwards.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "serve_harness.h"
#include "testutil/testutil.h"

namespace tallo::lan_flood_e2e {
namespace {

using namespace std::chrono_literals;
using bench::Clock;
namespace fs = std::filesystem;

// The service's bounds: 16 connections from one address, 512 in all, and all of them within
// the descriptor limit less the service's reserve of 64.
constexpr size_t kPerAddress = 16;
constexpr size_t kMaxClients = 512;
constexpr size_t kReserve = 64;

// A sanitizer's allocator holds freed memory back on purpose: memory figures mean nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryFiguresHold = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryFiguresHold = false;
#else
constexpr bool kMemoryFiguresHold = true;
#endif
#else
constexpr bool kMemoryFiguresHold = true;
#endif

constexpr size_t kWaves = 3;
constexpr size_t kPerWave = 1200;  // flood connections per wave
constexpr size_t kPerSource = 20;  // connections per source address, 4 over the bound
constexpr auto kFrameLimit = 15s;  // a state frame after its hook event, on a loaded machine

// What a flood connection sends after connecting.
enum class Junk {
  kIdle,       // nothing
  kAnnounced,  // a length prefix announcing the largest frame, then nothing
  kTrickle,    // that prefix and 6 000 bytes of the body, then nothing
  kGarbage,    // a whole frame of the right size that does not open
};

std::string Prefix(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string Payload(Junk kind) {
  switch (kind) {
    case Junk::kIdle: return "";
    case Junk::kAnnounced: return Prefix(65536);
    case Junk::kTrickle: return Prefix(65536) + std::string(6000, 'j');
    case Junk::kGarbage: return Prefix(40) + std::string(40, 'g');
  }
  return "";
}

// One flood connection: a non-blocking socket from a chosen loopback address.
struct FloodConn {
  UniqueFd fd;
  std::string source;
  Junk kind = Junk::kIdle;
  bool connected = false;
};

// Opens a connection from `source` (127.x.y.z) to 127.0.0.1:port without waiting for it.
FloodConn Open(const std::string& source, uint16_t port, Junk kind) {
  return FloodConn{bench::ConnectFrom(source, port), source, kind};
}

// Waits (bounded) for the pending connects, then sends each connection's bytes.
void FinishConnects(std::vector<FloodConn>& conns, size_t from) {
  const auto deadline = Clock::now() + 5s;
  for (size_t i = from; i < conns.size(); ++i) {
    FloodConn& c = conns[i];
    if (!c.fd || !bench::Established(c.fd.Get(), deadline)) continue;
    c.connected = true;
    const std::string bytes = Payload(c.kind);
    if (!bytes.empty()) (void)::send(c.fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
}

struct Held {
  size_t total = 0;
  size_t most_from_one_source = 0;
};

Held CountHeld(const std::vector<FloodConn>& conns) {
  Held h;
  std::map<std::string, size_t> per_source;
  for (const auto& c : conns) {
    if (!c.connected || bench::ClosedByPeer(c.fd.Get())) continue;
    ++h.total;
    h.most_from_one_source = std::max(h.most_from_one_source, ++per_source[c.source]);
  }
  return h;
}

// The soft and hard "Max open files" of a process.
std::pair<long, long> DescriptorLimits(pid_t pid) {
  std::istringstream limits(testutil::ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    long soft = 0, hard = 0;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {0, 0};
}

// The process's anonymous resident memory (its heap and stacks, not the pages of its program
// file, which the first connections page in for good).
uint64_t RssKiB(pid_t pid) {
  std::istringstream status(testutil::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8));
  }
  return 0;
}

struct FloodCase {
  const char* name;
  int soft;  // descriptor limit the service starts with
  int hard;
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class LanFloodTest : public ::testing::TestWithParam<FloodCase> {
 protected:
  void SetUp() override {
    if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "reads the service's figures from /proc";
    // The flood itself needs thousands of descriptors in this process.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t want = kWaves * kPerWave + 256;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
      GTEST_SKIP() << "needs a hard descriptor limit of " << want << ", have " << lim.rlim_max;
    }
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, want);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

    // The service starts with the case's limits.
    const FloodCase& c = GetParam();
    auto serve = bench::ServeProcess::Start(bench::AgentPath(""), {},
                                            bench::DescriptorLimit{c.soft, c.hard});
    ASSERT_TRUE(serve) << serve.error().Message();
    serve_ = std::move(*serve);
    auto phone = bench::Phone::Connect(serve_->Port(), serve_->Klan());
    ASSERT_TRUE(phone) << phone.error().Message();
    phone_.emplace(std::move(*phone));
  }

  // Runs the hook command for `event` on the recorded Claude Code session; the service's reply
  // is the phone's next state frame.
  void Hook(const std::string& event) {
    auto hook =
        bench::Spawn({bench::AgentPath(""), "hook", "--tool", "claude", "--event", event},
                     serve_->Env(), testutil::HookFixture("claude-UserPromptSubmit.json").string());
    ASSERT_TRUE(hook) << hook.error().Message();
    EXPECT_EQ(hook->Wait(10s), 0);
  }

  // The phone's next state frame, passing over heartbeats; every frame must carry the next
  // sequence number, so a lost frame shows.
  std::optional<lan::Frame> NextState() {
    const auto deadline = Clock::now() + kFrameLimit;
    for (;;) {
      auto f = phone_->Next(deadline);
      if (!f) {
        ADD_FAILURE() << "the phone lost its connection: " << f.error().Message();
        return std::nullopt;
      }
      if (!*f) {
        ADD_FAILURE() << "no state frame within the limit";
        return std::nullopt;
      }
      if (last_seq_) {
        EXPECT_EQ((*f)->seq, *last_seq_ + 1) << "a frame went missing";
      }
      last_seq_ = (*f)->seq;
      ++frames_;
      if ((*f)->type == lan::kFrameState) return std::move(**f);
    }
  }

  // Turns Claude's slot from BUSY to ERROR or back with a hook event, and expects the phone to
  // see the change.
  void ExpectChangeDelivered() {
    busy_ = !busy_;
    const std::string event = busy_ ? "UserPromptSubmit" : "StopFailure";
    Hook(event);
    auto f = NextState();
    ASSERT_TRUE(f) << event;
    EXPECT_EQ(bench::SlotState(*f, "claude"), busy_ ? "BUSY" : "ERROR") << event;
    ++states_;
  }

  bool ServiceRunning() {
    return ::kill(serve_->Pid(), 0) == 0 && !serve_->Log().contains("hook socket closed; exiting");
  }

  std::unique_ptr<bench::ServeProcess> serve_;
  std::optional<bench::Phone> phone_;
  std::optional<uint64_t> last_seq_;
  size_t frames_ = 0, states_ = 0;
  bool busy_ = false;
};

TEST_P(LanFloodTest, ServiceStaysUpAndThePhoneIsServed) {
  const FloodCase& c = GetParam();
  const pid_t pid = serve_->Pid();
  // The service raised its soft limit to the hard one.
  EXPECT_EQ(DescriptorLimits(pid), std::make_pair(long{c.hard}, long{c.hard}));
  const size_t cap = std::min(kMaxClients, static_cast<size_t>(c.hard) - kReserve);

  ExpectChangeDelivered();
  const uint64_t idle_kib = RssKiB(pid);

  // Waves of connections from 127.0.0.1 (where the phone is) and from 127.1.x.y, each wave
  // followed by a hook event the phone must see.
  std::vector<FloodConn> conns;
  conns.reserve(kWaves * kPerWave);
  const Junk kinds[] = {Junk::kIdle, Junk::kAnnounced, Junk::kTrickle, Junk::kGarbage};
  uint64_t peak_kib = idle_kib;
  for (size_t wave = 0; wave < kWaves; ++wave) {
    const size_t first = conns.size();
    for (size_t i = 0; i < kPerWave; ++i) {
      const size_t n = first + i;
      const size_t source = n / kPerSource;
      const std::string addr = source == 0 ? "127.0.0.1"
                                           : "127.1." + std::to_string(source / 250) + "." +
                                                 std::to_string(source % 250 + 1);
      conns.push_back(Open(addr, serve_->Port(), kinds[n % 4]));
    }
    FinishConnects(conns, first);
    ASSERT_TRUE(ServiceRunning()) << serve_->Log();
    ExpectChangeDelivered();
    peak_kib = std::max(peak_kib, RssKiB(pid));
  }
  const auto connected = static_cast<size_t>(
      std::count_if(conns.begin(), conns.end(), [](const FloodConn& f) { return f.connected; }));

  // The service holds at most its bounds (the phone takes one place), the rest it closed.
  Held held;
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        held = CountHeld(conns);
        return held.total + 1 <= cap && held.most_from_one_source <= kPerAddress;
      },
      10s))
      << "held " << held.total << " (cap " << cap << "), " << held.most_from_one_source
      << " from one address";
  EXPECT_GE(held.total, cap / 2) << "the flood was held, not refused outright";
  const uint64_t flood_kib = RssKiB(pid);
  peak_kib = std::max(peak_kib, flood_kib);
  ExpectChangeDelivered();

  // The flood goes; memory comes back to near what it was before. What stays is the
  // allocator's fragmentation around the event loop's per-descriptor records, which it keeps for
  // reuse: a few MiB at most, against hundreds before reads followed the bytes received.
  conns.clear();
  ExpectChangeDelivered();
  uint64_t after_kib = 0;
  if (kMemoryFiguresHold) {
    const bool returned = testutil::WaitUntil(
        [&] {
          after_kib = RssKiB(pid);
          return after_kib <= idle_kib + 4 * 1024;
        },
        15s);
    EXPECT_TRUE(returned) << "memory after the flood " << after_kib << " KiB, idle " << idle_kib
                          << " KiB";
    EXPECT_LE(peak_kib, idle_kib + 32 * 1024) << "memory during the flood";
  } else {
    after_kib = RssKiB(pid);
  }
  ASSERT_TRUE(ServiceRunning()) << serve_->Log();

  std::printf(
      "[ figures  ] %s: %zu connections made (%zu connected), %zu held at the end (cap %zu, at "
      "most %zu "
      "from one address); phone got %zu frames, %zu state frames; anonymous RSS idle %llu KiB, "
      "during %llu KiB "
      "(peak seen %llu KiB), after %llu KiB\n",
      c.name, kWaves * kPerWave, connected, held.total, cap, held.most_from_one_source, frames_,
      states_, static_cast<unsigned long long>(idle_kib),
      static_cast<unsigned long long>(flood_kib), static_cast<unsigned long long>(peak_kib),
      static_cast<unsigned long long>(after_kib));
  auto stopped = serve_->Stop();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, LanFloodTest,
                         ::testing::Values(FloodCase{"macOS login default, 256", 256, 256},
                                           FloodCase{"soft 256 under a hard 4096", 256, 4096},
                                           FloodCase{"plenty, 8192", 8192, 8192}),
                         [](const auto& param_info) {
                           return std::to_string(param_info.param.soft) + "_" +
                                  std::to_string(param_info.param.hard);
                         });

}  // namespace
}  // namespace tallo::lan_flood_e2e

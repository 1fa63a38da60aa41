// The registry under a flood of session ids: a bounded number of live sessions, and a cost per
// event and per tick that does not follow the number of idle sessions.
#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "statemachine/internal/test_support.h"
#include "statemachine/statemachine.h"

namespace tallo::statemachine {
namespace {

using namespace tallo::statemachine::testing;
using namespace std::chrono_literals;

canonical::Event Ev(std::string tool, std::string session, std::string kind,
                    bool permission_wait = false) {
  canonical::Event ev;
  ev.tool = std::move(tool);
  ev.kind = std::move(kind);
  ev.session_id = std::move(session);
  ev.permission_wait = permission_wait;
  return ev;
}

std::string SlotStates(const Registry& r) {
  std::string out;
  for (const auto& s : r.Snapshot())
    out += fmt::format("{}{}:{}", out.empty() ? "" : " ", s.slot, Name(s.state));
  return out;
}

// A Claude session waiting for the user is the first of many sessions; codex sessions follow,
// the first of them working and the rest idle. When the registry is full, the least recently
// active session leaves as if it had been silent for 30 minutes.
TEST(RegistryFloodTest, AtMost4096SessionsLiveAndTheLeastRecentlyActiveLeaveFirst) {
  constexpr size_t kMax = Registry::kMaxSessions;
  static_assert(kMax == 4096);
  struct Case {
    const char* name;
    size_t codex_sessions;    // codex-0 starts working, the others start idle
    long renew_claude_after;  // an ignored event of the Claude session after this many; -1: none
    bool end_unknown;         // finally a SessionEnd of a session that never lived
    const char* want;
    bool last_reports_change;
  } cases[] = {
      {"exactly full: everyone stays", kMax - 1, -1, false, "0:WAITING 1:BUSY", true},
      {"one more: the waiting session was least recently active and leaves", kMax, -1, false,
       "0:IDLE 1:BUSY", true},
      {"renewed by any event, it outlives the older working session", kMax, 1, false,
       "0:WAITING 1:IDLE", true},
      {"many more: the newest stay", 3 * kMax, 100, false, "0:IDLE 1:IDLE", true},
      {"a session that ends on its first event takes no one's place", kMax - 1, -1, true,
       "0:WAITING 1:BUSY", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r = NewRegistry(DefaultParams());
    int64_t ms = 0;
    ASSERT_TRUE(r.OnEvent(Ev("claude", "waiting", "Notification", true), At(ms)));
    bool last = false;
    for (size_t i = 0; i < c.codex_sessions; ++i) {
      if (static_cast<long>(i) == c.renew_claude_after) {
        EXPECT_FALSE(r.OnEvent(Ev("claude", "waiting", "PreCompact"), At(++ms)));
      }
      last = r.OnEvent(
          Ev("codex", fmt::format("codex-{}", i), i == 0 ? "UserPromptSubmit" : "SessionStart"),
          At(++ms));
    }
    if (c.end_unknown) last = r.OnEvent(Ev("codex", "never-seen", "SessionEnd"), At(++ms));
    EXPECT_EQ(last, c.last_reports_change);
    EXPECT_EQ(SlotStates(r), c.want);
    // Whoever stayed keeps working normally.
    EXPECT_FALSE(r.Tick(At(++ms)));
  }
}

// A stop that was pending when its session was pushed out never shows as DONE, exactly as when
// a session is evicted after 30 minutes.
TEST(RegistryFloodTest, AnEvictedSessionTakesItsPendingTimersAlong) {
  Registry r = NewRegistry(DefaultParams());
  ASSERT_TRUE(r.OnEvent(Ev("claude", "stopping", "PreToolUse"), At(0)));
  ASSERT_FALSE(r.OnEvent(Ev("claude", "stopping", "Stop"), At(0)));
  for (size_t i = 0; i < Registry::kMaxSessions; ++i) {
    r.OnEvent(Ev("codex", fmt::format("s{}", i), "SessionStart"), At(1));
  }
  EXPECT_EQ(SlotStates(r), "0:IDLE 1:IDLE");
  for (int64_t ms = 200; ms <= 10'000; ms += 200) EXPECT_FALSE(r.Tick(At(ms))) << ms;
  EXPECT_EQ(SlotStates(r), "0:IDLE 1:IDLE");
}

// What the service loop does per hook event and per 200 ms tick, `rounds` times, on a registry
// that also holds `idle` sessions for which nothing is due; the fastest of three runs.
std::chrono::steady_clock::duration LoopWork(size_t idle, int rounds) {
  auto best = std::chrono::steady_clock::duration::max();
  for (int run = 0; run < 3; ++run) {
    Registry r = NewRegistry(DefaultParams());
    for (size_t i = 0; i < idle; ++i)
      r.OnEvent(Ev("codex", fmt::format("idle-{}", i), "UserPromptSubmit"), At(0));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      const int64_t ms = 1000 + int64_t{i} * 200;
      const bool waiting = i % 2 == 0;
      if (!r.OnEvent(Ev("claude", "live", waiting ? "Notification" : "PreToolUse", waiting),
                     At(ms))) {
        ADD_FAILURE() << "round " << i << " changed nothing";
        return best;
      }
      (void)r.Snapshot();
      (void)r.Bindings();
      (void)r.Tick(At(ms + 100));
    }
    best = std::min(best, std::chrono::steady_clock::now() - start);
  }
  return best;
}

// 4096 sessions that nothing is due for must not make each event and each tick walk them all:
// before, a flood of ids slowed every later event for half an hour.
TEST(RegistryFloodTest, IdleSessionsDoNotSlowEventsOrTicks) {
  constexpr int kRounds = 2000;
  const auto few = LoopWork(10, kRounds);
  const auto many = LoopWork(Registry::kMaxSessions, kRounds);
  // Generous bounds for a shared machine; walking every session costs a hundred times more.
  EXPECT_LT(many, 4 * few + 20ms) << "10 sessions: "
                                  << std::chrono::duration<double, std::milli>(few).count()
                                  << " ms, 4096: "
                                  << std::chrono::duration<double, std::milli>(many).count()
                                  << " ms";
}

// The registry as it was first written, before due times and counts: every tick walks every
// session and every tool, every snapshot reduces every session. Kept as the model the registry
// must match call for call; the bounds on live sessions and on shared slots are added in their
// plainest form.
class ModelRegistry {
 public:
  ModelRegistry(const Params& p, size_t max_sessions) : p_(p), max_sessions_(max_sessions) {}

  bool OnEvent(const canonical::Event& ev, TimePoint now) {
    if (ev.session_id.empty()) return false;
    bool new_binding = false;
    Binding* binding = Find(ev.tool);
    if (binding == nullptr) {
      const auto shared_bound = std::count_if(bound_.begin(), bound_.end(),
                                              [](const Binding& b) { return Shared(b.tool); });
      if (Shared(ev.tool) && size_t(shared_bound) >= Registry::kSharedSlots) return false;
      unsigned slot = next_slot_;
      while (std::any_of(bound_.begin(), bound_.end(),
                         [&](const Binding& b) { return b.slot == slot; })) {
        slot = (slot + 1) % 256;
      }
      next_slot_ = (slot + 1) % 256;
      // Kept in slot order.
      binding = &*bound_.insert(std::find_if(bound_.begin(), bound_.end(),
                                             [&](const Binding& b) { return b.slot > slot; }),
                                Binding{ev.tool, static_cast<uint8_t>(slot), now});
      new_binding = true;
    }
    binding->quiet_since = now;
    const std::string key = ev.tool + '\0' + ev.session_id;
    bool changed = true;
    auto it = instances_.find(key);
    if (it != instances_.end()) {
      it->second.last_event_at = now;
      it->second.order = ++order_;
      changed = it->second.m.OnEvent(ev, now) || new_binding;
    } else {
      if (ev.kind != "SessionEnd" && instances_.size() >= max_sessions_) {
        // The least recently active session of a shared tool, else of any tool.
        auto oldest = instances_.end();
        for (bool shared : {true, false}) {
          for (auto i = instances_.begin(); i != instances_.end(); ++i) {
            if (shared && !Shared(i->second.tool)) continue;
            if (oldest == instances_.end() || i->second.order < oldest->second.order) oldest = i;
          }
          if (oldest != instances_.end()) break;
        }
        Erase(oldest, now);
      }
      Entry entry{ev.tool, Machine::New(p_, now), now, ++order_};
      entry.m.OnEvent(ev, now);
      it = instances_.emplace(key, std::move(entry)).first;
      ++live_[ev.tool];
    }
    if (ev.kind == "SessionEnd") {
      Erase(it, now);
      return true;
    }
    return changed;
  }

  bool Tick(TimePoint now) {
    bool changed = false;
    for (auto it = instances_.begin(); it != instances_.end();) {
      if (now - it->second.last_event_at >= Registry::kEvictAfter) {
        it = Erase(it, now);
        changed = true;
        continue;
      }
      if (it->second.m.Tick(now)) changed = true;
      ++it;
    }
    const auto released = std::erase_if(bound_, [&](const Binding& b) {
      return Shared(b.tool) && !live_.contains(b.tool) &&
             now - b.quiet_since >= Registry::kReleaseAfter;
    });
    return changed || released > 0;
  }

  std::vector<canonical::Slot> Snapshot() const {
    std::unordered_map<std::string_view, canonical::StateCode> kept;
    for (const auto& [key, entry] : instances_) {
      const canonical::StateCode s = entry.m.State();
      auto [it, inserted] = kept.try_emplace(entry.tool, s);
      if (!inserted && canonical::priorityRank(s) > canonical::priorityRank(it->second))
        it->second = s;
    }
    std::vector<canonical::Slot> out;
    for (const Binding& b : bound_) {
      const auto it = kept.find(b.tool);
      out.push_back({b.slot, it != kept.end() ? it->second : canonical::kIdle});
    }
    return out;
  }

  std::vector<SlotBinding> Bindings() const {
    std::vector<SlotBinding> out;
    for (const Binding& b : bound_) out.push_back({b.slot, b.tool});
    return out;
  }

 private:
  struct Entry {
    std::string tool;
    Machine m;
    TimePoint last_event_at;
    uint64_t order;  // when its last event came, in events
  };
  struct Binding {
    std::string tool;
    uint8_t slot;
    TimePoint quiet_since;  // its last event, or when its last session went if that was later
  };
  using Instances = std::unordered_map<std::string, Entry>;

  static bool Shared(std::string_view tool) { return tool != "claude" && tool != "codex"; }
  Binding* Find(std::string_view tool) {
    auto it = std::find_if(bound_.begin(), bound_.end(),
                           [&](const Binding& b) { return b.tool == tool; });
    return it != bound_.end() ? &*it : nullptr;
  }
  Instances::iterator Erase(Instances::iterator it, TimePoint now) {
    const std::string tool = it->second.tool;
    auto next = instances_.erase(it);
    if (--live_[tool] == 0) {
      live_.erase(tool);
      Find(tool)->quiet_since = now;
    }
    return next;
  }

  Params p_;
  size_t max_sessions_;
  std::vector<Binding> bound_;                    // in slot order
  std::unordered_map<std::string, size_t> live_;  // live sessions per tool that has any
  Instances instances_;
  unsigned next_slot_ = 0;
  uint64_t order_ = 0;
};

// Random timings, each from values around the real ones, with exact tick multiples and zero.
Params RandomParams(std::mt19937_64& rng) {
  const std::vector<Duration> spans = {0ms, 100ms, 200ms, 500ms, 800ms, 1500ms, 2s, 3s};
  const std::vector<Duration> ttls = {0ms, 0ms, -1s, 1s, 5s, 60s};
  const auto pick = [&](const std::vector<Duration>& from) { return from[rng() % from.size()]; };
  Params p;
  p.t_min = pick(spans);
  p.t_idle = pick(spans);
  p.t_done = pick(spans);
  p.t_wait = pick(spans);
  p.ttl = pick(ttls);
  return p;
}

// One random stream of events and ticks into the registry and into the model: every answer,
// every snapshot and every binding list must agree. Time moves mostly in tick-sized steps
// (hitting due times exactly), sometimes jumps by about 30 minutes, and now and then steps back.
void CompareWithModel(uint64_t seed, size_t max_sessions, size_t session_ids, size_t tools,
                      int steps) {
  std::mt19937_64 rng(seed);
  const Params p = RandomParams(rng);
  Registry r(p, max_sessions);
  ModelRegistry model(p, max_sessions);
  // Claude Code, Codex, then other tools.
  static const std::vector<std::string> kTools = [] {
    std::vector<std::string> names = {"claude", "codex", "gemini"};
    for (size_t i = names.size(); i < Registry::kMaxBoundTools + 4; ++i) {
      names.push_back(fmt::format("t{}", i));
    }
    return names;
  }();
  static const std::vector<std::string> kSessions = [] {
    std::vector<std::string> ids;
    for (size_t i = 0; i < 64; ++i) ids.push_back(fmt::format("s{}", i));
    return ids;
  }();
  static const std::vector<std::string> kKinds = {
      "UserPromptSubmit", "PreToolUse",   "PostToolUse", "PermissionDenied", "PermissionRequest",
      "Elicitation",      "Notification", "Stop",        "SessionEnd",       "Interrupt",
      "StopFailure",      "SessionStart", "PreCompact",  "SubagentStop",     "Bogus"};
  static const std::vector<int64_t> kJumps = {60'000,    299'800,   300'000,  1'799'800,
                                              1'799'900, 1'800'000, 2'400'000};
  int64_t ms = 0;
  for (int step = 0; step < steps; ++step) {
    const uint64_t roll = rng() % 100;
    if (roll < 3) {
      ms += kJumps[rng() % kJumps.size()];
    } else if (roll < 5) {
      ms -= int64_t(rng() % 3) * 100;
    } else {
      ms += int64_t(rng() % 5) * 100;
    }
    const TimePoint now = At(ms);
    bool got, want;
    const bool event = rng() % 100 < 55;
    canonical::Event ev;
    if (event) {
      ev.tool = kTools[rng() % tools];
      ev.kind = kKinds[rng() % kKinds.size()];
      ev.session_id = rng() % 50 == 0 ? "" : kSessions[rng() % session_ids];
      ev.permission_wait = rng() % 2 == 0;
      got = r.OnEvent(ev, now);
      want = model.OnEvent(ev, now);
    } else {
      got = r.Tick(now);
      want = model.Tick(now);
    }
    // Written only when a check fails: formatting every step would cost more than the checks.
    const auto where = [&] {
      const std::string what = event ? fmt::format("OnEvent({} {} {} {})", ev.tool, ev.kind,
                                                   ev.session_id, ev.permission_wait)
                                     : "Tick";
      return fmt::format("seed {}, step {}, {} ms: {}", seed, step, ms, what);
    };
    ASSERT_EQ(got, want) << where();
    ASSERT_EQ(r.Snapshot(), model.Snapshot()) << where();
    ASSERT_EQ(r.Bindings(), model.Bindings()) << where();
  }
}

struct ModelCase {
  const char* name;
  size_t max_sessions;
  size_t session_ids;
  size_t tools;  // Claude Code, Codex, then other tools
};

// 15 random streams of 2000 steps for each case.
void CompareWithModel(std::initializer_list<ModelCase> cases) {
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint64_t seed = 1; seed <= 15; ++seed) {
      CompareWithModel(seed, c.max_sessions, c.session_ids, c.tools, 2000);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(RegistryModelTest, RandomStreamsMatchTheWalkEverythingModel) {
  CompareWithModel({
      {"timers and 30-minute evictions", Registry::kMaxSessions, 6, 3},
      {"many sessions", Registry::kMaxSessions, 40, 3},
      {"a full registry evicting the least recently active", 4, 12, 3},
      {"a registry of one", 1, 3, 3},
  });
}

// Shared slots taken, refused, given back and taken again, with sessions of Claude Code and Codex
// among them.
TEST(RegistryModelTest, MoreToolsThanSlotsMatchTheWalkEverythingModel) {
  CompareWithModel({
      {"tools coming and going", Registry::kMaxSessions, 2, Registry::kMaxBoundTools + 4},
      {"tools coming and going in a full registry", 6, 3, Registry::kMaxBoundTools + 4},
  });
}

}  // namespace
}  // namespace tallo::statemachine

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "statemachine/internal/test_support.h"
#include "statemachine/statemachine.h"
#include "testutil/testutil.h"

namespace tallo::statemachine {
namespace {

using namespace tallo::statemachine::testing;

using namespace std::chrono_literals;
using canonical::StateCode;

canonical::Event Event(std::string tool, std::string session, std::string kind) {
  canonical::Event ev;
  ev.tool = std::move(tool);
  ev.kind = std::move(kind);
  ev.session_id = std::move(session);
  return ev;
}

TimedEvent E(double at, std::string tool, std::string session, std::string kind) {
  return {at, Event(std::move(tool), std::move(session), std::move(kind))};
}
TimedEvent Permission(double at, std::string tool, std::string session) {
  TimedEvent e = E(at, std::move(tool), std::move(session), "Notification");
  e.event.permission_wait = true;
  return e;
}

std::string Format(const std::vector<canonical::Slot>& snapshot) {
  std::string out;
  for (const auto& s : snapshot)
    out += fmt::format("{}{}:{}", out.empty() ? "" : " ", s.slot, Name(s.state));
  return "[" + out + "]";
}
std::string Format(const std::vector<SlotBinding>& bindings) {
  std::string out;
  for (const auto& b : bindings)
    out += fmt::format("{}{}:{}", out.empty() ? "" : " ", b.slot, b.tool);
  return out;
}

// Checks the shape every snapshot must have: sorted by slot, no slot twice, one slot per binding.
void ExpectConsistent(const Registry& r) {
  const auto snap = r.Snapshot();
  const auto bind = r.Bindings();
  ASSERT_EQ(snap.size(), bind.size());
  for (size_t i = 0; i < snap.size(); ++i) {
    EXPECT_EQ(snap[i].slot, bind[i].slot);
    if (i > 0) {
      EXPECT_LT(snap[i - 1].slot, snap[i].slot);
    }
  }
}

struct RegistryScenario {
  std::string name;
  Params p;
  std::vector<TimedEvent> events;
  double until;
  std::string want;           // every reported change: "t=SECONDS [SNAPSHOT], ..."
  std::string want_bindings;  // "SLOT:TOOL ..." at the end
};

// Runs the events against a fresh registry, ticking every 0.2 s up to `until` (events due at a
// tick time are applied before that tick). A call that reports no change must leave the snapshot
// and the bindings as they were.
std::string Replay(const RegistryScenario& c, Registry& r) {
  std::string trace;
  auto call = [&](int64_t ms, auto&& op) {
    const auto snap = r.Snapshot();
    const auto bind = r.Bindings();
    const bool changed = op();
    if (!changed) {
      EXPECT_EQ(Format(r.Snapshot()), Format(snap)) << "unreported change at " << ms << " ms";
      EXPECT_EQ(Format(r.Bindings()), Format(bind)) << "unreported binding at " << ms << " ms";
      return;
    }
    ExpectConsistent(r);
    trace += fmt::format("{}t={} {}", trace.empty() ? "" : ", ", double(ms) / 1000,
                         Format(r.Snapshot()));
  };
  size_t next = 0;
  for (int64_t tick = 0; tick <= Millis(c.until); tick += 200) {
    for (; next < c.events.size() && Millis(c.events[next].at) <= tick; ++next) {
      const int64_t ms = Millis(c.events[next].at);
      call(ms, [&] { return r.OnEvent(c.events[next].event, At(ms)); });
    }
    call(tick, [&] { return r.Tick(At(tick)); });
  }
  EXPECT_EQ(next, c.events.size()) << "events after the end of the run";
  return trace;
}

TEST(RegistryTest, FreshRegistryIsEmpty) {
  Registry r = NewRegistry(DefaultParams());
  EXPECT_TRUE(r.Snapshot().empty());
  EXPECT_TRUE(r.Bindings().empty());
  EXPECT_FALSE(r.Tick(At(0)));
}

TEST(RegistryTest, TimedScenarios) {
  const Params d = DefaultParams();
  Params ttl = DefaultParams();
  ttl.ttl = 60s;
  const std::vector<RegistryScenario> cases = {
      {"tools are bound in order of their first event",
       d,
       {E(0, "codex", "A", "UserPromptSubmit"), E(1, "claude", "B", "SessionStart")},
       2,
       "t=0 [0:BUSY], t=1 [0:BUSY 1:IDLE]",
       "0:codex 1:claude"},
      {"the highest-ranked session state shows; ending it uncovers the next",
       d,
       {E(0, "claude", "A", "PreToolUse"), Permission(0.5, "claude", "B"),
        E(1, "claude", "B", "SessionEnd")},
       3,
       "t=0 [0:BUSY], t=0.5 [0:WAITING], t=1 [0:BUSY]",
       "0:claude"},
      {"error outranks waiting; a new session reports a change even when the slot keeps its state",
       d,
       {Permission(0, "claude", "A"), E(0.1, "claude", "B", "PreToolUse"),
        E(0.2, "claude", "B", "StopFailure")},
       3,
       "t=0 [0:WAITING], t=0.1 [0:WAITING], t=0.2 [0:ERROR]",
       "0:claude"},
      {"an event without a session id records nothing, not even a binding",
       d,
       {E(0, "claude", "", "UserPromptSubmit"), E(1, "codex", "X", "UserPromptSubmit")},
       2,
       "t=1 [0:BUSY]",
       "0:codex"},
      {"a slot outlives its sessions as IDLE and keeps its number",
       d,
       {E(0, "claude", "A", "UserPromptSubmit"), E(0.1, "codex", "X", "UserPromptSubmit"),
        E(1, "claude", "A", "SessionEnd"), E(2, "claude", "B", "UserPromptSubmit")},
       3,
       "t=0 [0:BUSY], t=0.1 [0:BUSY 1:BUSY], t=1 [0:IDLE 1:BUSY], t=2 [0:BUSY 1:BUSY]",
       "0:claude 1:codex"},
      {"the same session id under two tools makes two sessions",
       d,
       {E(0, "claude", "S", "UserPromptSubmit"), E(0.1, "codex", "S", "SessionStart"),
        Permission(0.2, "codex", "S"), E(0.5, "claude", "S", "SessionEnd")},
       3,
       "t=0 [0:BUSY], t=0.1 [0:BUSY 1:IDLE], t=0.2 [0:BUSY 1:WAITING], t=0.5 [0:IDLE 1:WAITING]",
       "0:claude 1:codex"},
      {"session end within the quiet time never shows done",
       d,
       {E(0, "claude", "A", "PreToolUse"), E(0.5, "claude", "A", "Stop"),
        E(1, "claude", "A", "SessionEnd")},
       10,
       "t=0 [0:BUSY], t=1 [0:IDLE]",
       "0:claude"},
      {"session end of an unknown session binds the tool and reports a change",
       d,
       {E(0, "claude", "A", "SessionEnd")},
       1,
       "t=0 [0:IDLE]",
       "0:claude"},
      {"an ignored kind creates the session and the binding, later only keeps it alive",
       d,
       {E(0, "codex", "A", "PreCompact"), E(0.1, "claude", "B", "PreCompact"),
        E(0.5, "codex", "A", "PreCompact")},
       1,
       "t=0 [0:IDLE], t=0.1 [0:IDLE 1:IDLE]",
       "0:codex 1:claude"},
      {"machine ticks show through the registry; eviction of an idle session is still a change",
       d,
       {E(0, "claude", "A", "PreToolUse"), E(0.1, "claude", "A", "Stop")},
       1800.4,
       "t=0 [0:BUSY], t=2 [0:DONE], t=5 [0:IDLE], t=1800.2 [0:IDLE]",
       "0:claude"},
      {"a session silent for 30 minutes is dropped at that tick, not before",
       d,
       {E(0, "claude", "A", "UserPromptSubmit")},
       1800.2,
       "t=0 [0:BUSY], t=1800 [0:IDLE]",
       "0:claude"},
      {"any event of the session, even an ignored kind, renews the eviction deadline",
       d,
       {E(0, "claude", "A", "UserPromptSubmit"), E(1000, "claude", "A", "PreCompact")},
       2800.2,
       "t=0 [0:BUSY], t=2800 [0:IDLE]",
       "0:claude"},
      {"a stale session yields to an idle one of the same tool",
       ttl,
       {E(0, "claude", "A", "PreToolUse"), E(61, "claude", "B", "SessionStart")},
       62,
       "t=0 [0:BUSY], t=60 [0:STALE], t=61 [0:IDLE]",
       "0:claude"},
  };
  for (const RegistryScenario& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r = NewRegistry(c.p);
    EXPECT_EQ(Replay(c, r), c.want);
    EXPECT_EQ(Format(r.Bindings()), c.want_bindings);
  }
}

// A recorded hook input as the hook command turns it into an event of `tool`, at `at`. The
// recordings come from different sessions; `session` puts the event into one of them.
TimedEvent Recorded(double at, std::string tool, const std::string& fixture,
                    const std::string& session = "") {
  const auto record = ParseJson(testutil::ReadFile(testutil::HookFixture(fixture)));
  EXPECT_TRUE(record && record->is_object()) << fixture;
  std::string kind, recorded_session;
  if (record) {
    ReadString(*record, "hook_event_name", kind);
    ReadString(*record, "session_id", recorded_session);
  }
  EXPECT_FALSE(kind.empty()) << fixture;
  return E(at, std::move(tool), session.empty() ? recorded_session : session, std::move(kind));
}

// A Codex turn that the user interrupts ends with Interrupt and no Stop; a session that ends
// (also after an error) sends SessionEnd. Neither may leave the slot BUSY.
TEST(RegistryTest, CodexInterruptAndSessionEndEndTheTurn) {
  const Params d = DefaultParams();
  const std::string interrupted = "codex-Interrupt.json";
  const std::string s = Recorded(0, "codex", interrupted).event.session_id;
  const std::vector<RegistryScenario> cases = {
      {"an interrupt is a stop: done after the quiet time, then idle",
       d,
       {Recorded(0, "codex", "codex-UserPromptSubmit.json", s),
        Recorded(0.5, "codex", "codex-PreToolUse.json", s), Recorded(1, "codex", interrupted)},
       10,
       "t=0 [0:BUSY], t=2.6 [0:DONE], t=5.6 [0:IDLE]",
       "0:codex"},
      {"an interrupt long after the last activity shows done at the next tick",
       d,
       {Recorded(0, "codex", "codex-PermissionRequest.json", s),
        Recorded(5.1, "codex", interrupted)},
       10,
       "t=0 [0:BUSY], t=5.2 [0:DONE], t=8.2 [0:IDLE]",
       "0:codex"},
      {"activity after an interrupt goes on working",
       d,
       {Recorded(0, "codex", "codex-UserPromptSubmit.json", s), Recorded(0.5, "codex", interrupted),
        Recorded(1, "codex", "codex-UserPromptSubmit.json", s)},
       10,
       "t=0 [0:BUSY]",
       "0:codex"},
      {"an interrupt while idle changes nothing, now or later",
       d,
       {Recorded(0, "codex", "codex-SessionStart.json", s), Recorded(1, "codex", interrupted)},
       10,
       "t=0 [0:IDLE]",
       "0:codex"},
      {"an interrupt from another tool means nothing",
       d,
       {Recorded(0, "claude", "claude-UserPromptSubmit.json", s),
        Recorded(1, "claude", interrupted)},
       10,
       "t=0 [0:BUSY]",
       "0:claude"},
      {"a codex session end removes the session at once, as for claude",
       d,
       {Recorded(0, "codex", "codex-UserPromptSubmit.json"),
        Recorded(0.5, "codex", "codex-Stop.json"), Recorded(1, "codex", "codex-SessionEnd.json")},
       10,
       "t=0 [0:BUSY], t=1 [0:IDLE]",
       "0:codex"},
      {"a turn that failed without a stop ends with the session",
       d,
       {Recorded(0, "codex", "codex-UserPromptSubmit.json"),
        Recorded(0.5, "codex", "codex-PreToolUse.json"),
        Recorded(1, "codex", "codex-SessionEnd.json")},
       10,
       "t=0 [0:BUSY], t=1 [0:IDLE]",
       "0:codex"},
  };
  for (const RegistryScenario& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r = NewRegistry(c.p);
    EXPECT_EQ(Replay(c, r), c.want);
    EXPECT_EQ(Format(r.Bindings()), c.want_bindings);
  }
}

TEST(RegistryTest, A257thToolIsDroppedAndSlotNumbersNeverRepeat) {
  Registry r = NewRegistry(DefaultParams());
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(r.OnEvent(Event(fmt::format("tool{}", i), "s", "UserPromptSubmit"), At(0))) << i;
  }
  const auto snap = r.Snapshot();
  const auto bind = r.Bindings();
  ASSERT_EQ(bind.size(), 256u);
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(bind[i].slot, i);
    EXPECT_EQ(bind[i].tool, fmt::format("tool{}", i));
  }

  // Every kind from a tool that cannot be bound is dropped, whatever the session.
  for (const char* kind : {"UserPromptSubmit", "SessionStart", "SessionEnd", "PreCompact"}) {
    EXPECT_FALSE(r.OnEvent(Event("tool256", "s", kind), At(100))) << kind;
    EXPECT_FALSE(r.OnEvent(Event("tool257", "other", kind), At(100))) << kind;
  }
  EXPECT_EQ(r.Snapshot(), snap);
  EXPECT_EQ(r.Bindings(), bind);

  // Bound tools keep working.
  EXPECT_TRUE(r.OnEvent(Event("tool255", "s2", "SessionStart"), At(200)));
  EXPECT_TRUE(r.OnEvent(Event("tool0", "s", "StopFailure"), At(200)));
  const auto after = r.Snapshot();
  ASSERT_EQ(after.size(), 256u);
  EXPECT_EQ(after[0], (canonical::Slot{0, canonical::kError}));
  EXPECT_EQ(after[255], (canonical::Slot{255, canonical::kBusy}));
  ExpectConsistent(r);
}

TEST(RegistryTest, EvictingWhileTickingNeitherSkipsNorRepeatsOtherSessions) {
  // Each tool has one session that is evicted and one whose DONE falls due in the same tick;
  // a tool's slot shows DONE only if both happened (BUSY of the old session outranks DONE).
  constexpr int kTools = 40;
  Registry r = NewRegistry(DefaultParams());
  for (int i = 0; i < kTools; ++i) {
    const std::string tool = fmt::format("t{}", i);
    r.OnEvent(Event(tool, "old", "UserPromptSubmit"), At(0));
    r.OnEvent(Event(tool, "new", "PreToolUse"), At(1'798'000));
    r.OnEvent(Event(tool, "new", "Stop"), At(1'798'000));
  }
  ASSERT_EQ(r.Snapshot().size(), size_t{kTools});
  EXPECT_FALSE(r.Tick(At(1'799'999)));
  EXPECT_TRUE(r.Tick(At(1'800'000)));
  for (const auto& s : r.Snapshot())
    EXPECT_EQ(Name(s.state), std::string("DONE")) << "slot " << int(s.slot);
  EXPECT_FALSE(r.Tick(At(1'800'000)));
}

}  // namespace
}  // namespace tallo::statemachine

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

// Replays each scenario against a fresh registry and checks its changes and final bindings.
void RunScenarios(const std::vector<RegistryScenario>& cases) {
  for (const RegistryScenario& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r = NewRegistry(c.p);
    EXPECT_EQ(Replay(c, r), c.want);
    EXPECT_EQ(Format(r.Bindings()), c.want_bindings);
  }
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
  RunScenarios(cases);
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
       {Recorded(0, "codex", "codex-PreToolUse.json", s), Recorded(5.1, "codex", interrupted)},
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
  RunScenarios(cases);
}

// Codex fires PermissionRequest just before its approval prompt appears and no hook while the
// prompt is open; PostToolUse follows the user's approval. `codex exec` has no prompt: it fires
// the same event, rejects the request itself and the model goes on. Nothing in the two recorded
// inputs tells them apart, so both wait like Claude Code's request: WAITING after the quiet
// time, ended by the session's next activity, stop, failure or start.
TEST(RegistryTest, CodexApprovalPromptShowsWaiting) {
  const Params d = DefaultParams();
  const std::string prompt = "codex-PermissionRequest-tui.json";
  const std::string exec = "codex-PermissionRequest.json";
  const std::string s = Recorded(0, "codex", prompt).event.session_id;
  const auto turn = [&](double at) {
    return Recorded(at, "codex", "codex-UserPromptSubmit.json", s);
  };
  const auto tool = [&](double at) { return Recorded(at, "codex", "codex-PreToolUse.json", s); };
  const auto used = [&](double at) { return Recorded(at, "codex", "codex-PostToolUse.json", s); };
  const std::vector<RegistryScenario> cases = {
      {"a prompt left open waits after the quiet time; the approval's PostToolUse ends it",
       d,
       {turn(0), tool(0.5), Recorded(0.6, "codex", prompt), used(10.6)},
       12,
       "t=0 [0:BUSY], t=2.2 [0:WAITING], t=10.6 [0:BUSY]",
       "0:codex"},
      {"a prompt answered within the quiet time never shows waiting",
       d,
       {turn(0), tool(0.5), Recorded(0.6, "codex", prompt), used(1.5)},
       5,
       "t=0 [0:BUSY]",
       "0:codex"},
      {"a prompt the user leaves with Esc: waiting, then done",
       d,
       {turn(0), Recorded(0.6, "codex", prompt), Recorded(5, "codex", "codex-Interrupt.json", s)},
       10,
       "t=0 [0:BUSY], t=2.2 [0:WAITING], t=5 [0:DONE], t=8 [0:IDLE]",
       "0:codex"},
      {"codex exec rejects and the model calls the next tool within the quiet time: no waiting",
       d,
       {turn(0), Recorded(0.6, "codex", exec, s), tool(1.2)},
       5,
       "t=0 [0:BUSY]",
       "0:codex"},
      {"codex exec with a slower model: a false wait until the turn's Stop",
       d,
       {turn(0), Recorded(0.6, "codex", exec, s), Recorded(6, "codex", "codex-Stop.json", s)},
       10,
       "t=0 [0:BUSY], t=2.2 [0:WAITING], t=6 [0:DONE], t=9 [0:IDLE]",
       "0:codex"},
      {"a request that opens a session waits from idle",
       d,
       {Recorded(0, "codex", prompt)},
       3,
       "t=0 [0:IDLE], t=1.6 [0:WAITING]",
       "0:codex"},
  };
  RunScenarios(cases);
}

// However many tools come first, Claude Code and Codex get a slot and their states show: other
// tools share kSharedSlots slots, and a tool beyond them is dropped whatever its events.
TEST(RegistrySlotsTest, ClaudeAndCodexGetTheirSlotsWhateverOtherToolsCame) {
  constexpr size_t kShared = Registry::kSharedSlots;
  const struct {
    const char* name;
    const char* kind;  // the one event of every throw-away tool
  } cases[] = {
      {"256 throw-away tools with a live session each", "SessionStart"},
      {"256 throw-away tools whose sessions end at once", "SessionEnd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r = NewRegistry(DefaultParams());
    for (size_t i = 0; i < 256; ++i) {
      EXPECT_EQ(r.OnEvent(Event(fmt::format("junk{}", i), "s", c.kind), At(0)), i < kShared) << i;
    }
    for (const char* kind : {"UserPromptSubmit", "SessionStart", "SessionEnd", "PreCompact"}) {
      EXPECT_FALSE(r.HasSlotFor("junk-late")) << kind;
      EXPECT_FALSE(r.OnEvent(Event("junk-late", "other", kind), At(100))) << kind;
    }
    EXPECT_TRUE(r.HasSlotFor("junk0"));
    EXPECT_TRUE(r.HasSlotFor("claude"));
    EXPECT_TRUE(r.OnEvent(Event("claude", "c", "UserPromptSubmit"), At(200)));
    EXPECT_TRUE(r.OnEvent(Event("codex", "x", "SessionStart"), At(200)));
    EXPECT_TRUE(r.OnEvent(Event("claude", "c", "StopFailure"), At(300)));

    const auto bind = r.Bindings();
    ASSERT_EQ(bind.size(), Registry::kMaxBoundTools);
    for (size_t i = 0; i < kShared; ++i) {
      EXPECT_EQ(bind[i], (SlotBinding{static_cast<uint8_t>(i), fmt::format("junk{}", i)}));
    }
    EXPECT_EQ(bind[kShared], (SlotBinding{static_cast<uint8_t>(kShared), "claude"}));
    EXPECT_EQ(bind[kShared + 1], (SlotBinding{static_cast<uint8_t>(kShared + 1), "codex"}));
    const auto snap = r.Snapshot();
    ASSERT_EQ(snap.size(), Registry::kMaxBoundTools);
    EXPECT_EQ(snap[kShared].state, canonical::kError);
    EXPECT_EQ(snap[kShared + 1].state, canonical::kIdle);
    ExpectConsistent(r);
  }
}

// A shared slot goes back once its tool has had no live session for kReleaseAfter; the slot of
// a tool with a live session, and Claude Code's and Codex's, stay. Numbers of tools that keep a
// slot never change, and a freed number is handed out only after the numbers above it.
TEST(RegistrySlotsTest, AQuietToolGivesItsSharedSlotBack) {
  const int64_t q =
      std::chrono::duration_cast<std::chrono::milliseconds>(Registry::kReleaseAfter).count();
  const int64_t evict =
      std::chrono::duration_cast<std::chrono::milliseconds>(Registry::kEvictAfter).count();
  Registry r = NewRegistry(DefaultParams());
  ASSERT_TRUE(r.OnEvent(Event("claude", "c", "SessionEnd"), At(0)));         // slot 0, no session
  ASSERT_TRUE(r.OnEvent(Event("ended", "e", "UserPromptSubmit"), At(0)));    // slot 1
  ASSERT_TRUE(r.OnEvent(Event("working", "w", "UserPromptSubmit"), At(0)));  // slot 2
  ASSERT_TRUE(r.OnEvent(Event("silent", "s", "UserPromptSubmit"), At(0)));   // slot 3
  ASSERT_TRUE(r.OnEvent(Event("ended", "e", "SessionEnd"), At(1000)));
  ASSERT_TRUE(r.OnEvent(Event("only-an-end", "o", "SessionEnd"), At(2000)));  // slot 4
  EXPECT_EQ(Format(r.Bindings()), "0:claude 1:ended 2:working 3:silent 4:only-an-end");

  // Just before the quiet time nothing goes; at it, the ended tool's slot does.
  EXPECT_FALSE(r.Tick(At(1000 + q - 1)));
  EXPECT_TRUE(r.Tick(At(1000 + q)));
  EXPECT_EQ(Format(r.Bindings()), "0:claude 2:working 3:silent 4:only-an-end");
  EXPECT_TRUE(r.Tick(At(2000 + q)));
  EXPECT_EQ(Format(r.Bindings()), "0:claude 2:working 3:silent");
  EXPECT_FALSE(r.Tick(At(3000 + q)));

  // A new tool takes the next number never used, not a freed one; the working tool keeps its
  // slot as long as it has a session, however long that lasts.
  ASSERT_TRUE(r.OnEvent(Event("new", "n", "SessionStart"), At(3000 + q)));
  EXPECT_FALSE(r.OnEvent(Event("working", "w", "PreToolUse"), At(evict - 1)));
  EXPECT_EQ(Format(r.Bindings()), "0:claude 2:working 3:silent 5:new");

  // The silent session is evicted after 30 minutes, and its tool's slot goes 5 minutes later.
  EXPECT_TRUE(r.Tick(At(evict)));
  EXPECT_EQ(Format(r.Bindings()), "0:claude 2:working 3:silent 5:new");
  EXPECT_FALSE(r.Tick(At(evict + q - 1)));
  EXPECT_TRUE(r.Tick(At(evict + q)));
  EXPECT_EQ(Format(r.Bindings()), "0:claude 2:working 5:new");
  EXPECT_EQ(Format(r.Snapshot()), "[0:IDLE 2:BUSY 5:IDLE]");

  // An event before the quiet time is over keeps the slot: its session lives again.
  ASSERT_TRUE(r.OnEvent(Event("new", "n", "SessionEnd"), At(evict + q)));
  ASSERT_TRUE(r.OnEvent(Event("new", "n2", "SessionStart"), At(evict + 2 * q - 1)));
  EXPECT_FALSE(r.Tick(At(evict + 3 * q)));
  EXPECT_EQ(Format(r.Bindings()), "0:claude 2:working 5:new");
  // Claude Code's slot stays through hours without a session; the others' go.
  EXPECT_TRUE(r.Tick(At(100 * evict)));
  EXPECT_EQ(Format(r.Bindings()), "0:claude 2:working 5:new");
  EXPECT_TRUE(r.Tick(At(100 * evict + q)));
  EXPECT_EQ(Format(r.Bindings()), "0:claude");
  EXPECT_EQ(Format(r.Snapshot()), "[0:IDLE]");
}

// Tools come and go for longer than 256 numbers last: the numbers wrap around past the ones in
// use, so a tool that keeps its slot keeps its number and no snapshot holds a number twice.
TEST(RegistrySlotsTest, NumbersWrapAroundTheOnesInUse) {
  const int64_t q =
      std::chrono::duration_cast<std::chrono::milliseconds>(Registry::kReleaseAfter).count();
  Registry r = NewRegistry(DefaultParams());
  ASSERT_TRUE(r.OnEvent(Event("claude", "c", "UserPromptSubmit"), At(0)));
  ASSERT_TRUE(r.OnEvent(Event("keeper", "k", "UserPromptSubmit"), At(0)));
  std::vector<int> numbers;
  int64_t ms = 0;
  for (int i = 0; i < 600; ++i) {
    const std::string tool = fmt::format("passing{}", i);
    ASSERT_TRUE(r.OnEvent(Event(tool, "s", "SessionEnd"), At(ms))) << i;
    const auto bind = r.Bindings();
    ASSERT_EQ(bind.size(), 3u) << i;
    EXPECT_EQ(bind[0], (SlotBinding{0, "claude"}));
    EXPECT_EQ(bind[1], (SlotBinding{1, "keeper"}));
    numbers.push_back(bind[2].slot);
    ExpectConsistent(r);
    // Renewing the keepers' sessions, let the passing tool's slot go.
    ASSERT_FALSE(r.OnEvent(Event("claude", "c", "PreToolUse"), At(ms + q)));
    ASSERT_FALSE(r.OnEvent(Event("keeper", "k", "PreToolUse"), At(ms + q)));
    ASSERT_TRUE(r.Tick(At(ms + q)));
    ms += q;
  }
  // 2, 3, ..., 255, then 2 again (0 and 1 are in use), and so on.
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], 2 + int(i % 254)) << i;
}

// A full registry makes room by ending a session of a tool without a slot of its own, so a flood
// of other tools' sessions cannot end Claude Code's or Codex's; only among those it falls back
// to the least recently active.
TEST(RegistrySlotsTest, AFullRegistryEndsOtherToolsSessionsFirst) {
  Registry r(DefaultParams(), 4);
  ASSERT_TRUE(r.OnEvent(Permission(0, "claude", "c").event, At(0)));
  ASSERT_TRUE(r.OnEvent(Event("codex", "x", "UserPromptSubmit"), At(1)));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(r.OnEvent(Event("flood", fmt::format("f{}", i), "SessionStart"), At(2 + i)));
  }
  EXPECT_EQ(Format(r.Snapshot()), "[0:WAITING 1:BUSY 2:IDLE]");
  // With only Claude Code's and Codex's sessions left, the least recently active of them goes.
  ASSERT_TRUE(r.OnEvent(Event("flood", "f99", "SessionEnd"), At(300)));
  ASSERT_TRUE(r.OnEvent(Event("flood", "f98", "SessionEnd"), At(300)));
  ASSERT_TRUE(r.OnEvent(Event("codex", "y", "SessionStart"), At(301)));
  ASSERT_TRUE(r.OnEvent(Event("codex", "z", "SessionStart"), At(302)));
  EXPECT_EQ(Format(r.Snapshot()), "[0:WAITING 1:BUSY 2:IDLE]");
  ASSERT_TRUE(r.OnEvent(Event("codex", "w", "SessionStart"), At(303)));
  EXPECT_EQ(Format(r.Snapshot()), "[0:IDLE 1:BUSY 2:IDLE]");
}

TEST(RegistryTest, EvictingWhileTickingNeitherSkipsNorRepeatsOtherSessions) {
  // Each tool has one session that is evicted and one whose DONE falls due in the same tick;
  // a tool's slot shows DONE only if both happened (BUSY of the old session outranks DONE).
  constexpr size_t kTools = Registry::kMaxBoundTools;
  Registry r = NewRegistry(DefaultParams());
  for (size_t i = 0; i < kTools; ++i) {
    const std::string tool =
        i < 2 ? std::string(Registry::kOwnSlotTools[i]) : fmt::format("t{}", i);
    r.OnEvent(Event(tool, "old", "UserPromptSubmit"), At(0));
    r.OnEvent(Event(tool, "new", "PreToolUse"), At(1'798'000));
    r.OnEvent(Event(tool, "new", "Stop"), At(1'798'000));
  }
  ASSERT_EQ(r.Snapshot().size(), kTools);
  EXPECT_FALSE(r.Tick(At(1'799'999)));
  EXPECT_TRUE(r.Tick(At(1'800'000)));
  for (const auto& s : r.Snapshot())
    EXPECT_EQ(Name(s.state), std::string("DONE")) << "slot " << int(s.slot);
  EXPECT_FALSE(r.Tick(At(1'800'000)));
}

}  // namespace
}  // namespace tallo::statemachine

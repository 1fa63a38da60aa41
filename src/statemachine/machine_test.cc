/*
 * Table-driven tests of the session state machine's debounce and timing rules. Each scenario
 * builds a list of timed hook events for one session and picks a set of timings. Replay drives a
 * fresh machine with those events and a 0.2 s clock tick, and records every state change. The test
 * compares that trace with the expected string. The small builders keep each scenario on a few
 * lines.
 */
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "statemachine/internal/test_support.h"
#include "statemachine/statemachine.h"

namespace tallo::statemachine {
namespace {

using namespace tallo::statemachine::testing;

using namespace std::chrono_literals;
using canonical::StateCode;

// Builds an event of session "s1" that happens `at` seconds into the run. The tool defaults to
// claude. Scenarios pass "codex" where the outcome depends on the tool, as with Interrupt, which
// counts as a stop only for codex.
TimedEvent E(double at, std::string kind, std::string tool = "claude") {
  canonical::Event ev;
  ev.tool = std::move(tool);
  ev.kind = std::move(kind);
  ev.session_id = "s1";
  return {at, ev};
}
// A Notification with the permission-wait flag set. The scenarios show it moves to WAITING at
// once, while the same kind without the flag changes nothing.
TimedEvent Permission(double at) {
  TimedEvent e = E(at, "Notification");
  e.event.permission_wait = true;
  return e;
}

// The default timings with only the TTL replaced. The defaults leave TTL off, so the STALE
// scenarios need this to reach that state at all.
Params WithTTL(Duration ttl) {
  Params p = DefaultParams();
  p.ttl = ttl;
  return p;
}

// Runs the events against a machine created at 0, ticking every 0.2 s up to `until` (events due
// at a tick time are applied before that tick), and returns every reported change as
// "seconds:STATE". Also checks that every reported change is real and every real one reported.
std::string Replay(const Params& p, const std::vector<TimedEvent>& events, double until) {
  Machine m = Machine::New(p, At(0));
  EXPECT_EQ(m.State(), canonical::kIdle);
  std::vector<std::string> trace;
  // Checks that the returned flag matches a real change of state, whichever call produced it. It
  // then records the change as seconds:STATE, so a change at 5200 ms prints as "5.2:DONE".
  auto record = [&](int64_t ms, StateCode before, bool changed, const char* what) {
    EXPECT_EQ(changed, m.State() != before) << what << " at " << ms << " ms";
    if (changed) trace.push_back(fmt::format("{}:{}", double(ms) / 1000, Name(m.State())));
  };
  size_t next = 0;
  // Ticks run at 0, 200, 400 ms and so on, up to and including `until`. A timed rule therefore
  // shows at the first tick at or after its due time. For example, a PermissionRequest at 0 with
  // t_wait 1.5 s is still pending at the 1.4 s tick and shows as WAITING at 1.6 s.
  for (int64_t tick = 0; tick <= Millis(until); tick += 200) {
    // Applies every event due by this tick in list order, each at its own millisecond. Events
    // sharing a time, like PreToolUse then PermissionRequest at 0, therefore keep their order.
    // Because they come before the tick, an event at exactly a tick time is seen by that tick.
    for (; next < events.size() && Millis(events[next].at) <= tick; ++next) {
      const int64_t ms = Millis(events[next].at);
      const StateCode before = m.State();
      record(ms, before, m.OnEvent(events[next].event, At(ms)), events[next].event.kind.c_str());
    }
    const StateCode before = m.State();
    record(tick, before, m.Tick(At(tick)), "tick");
  }
  // An event later than `until` would never be applied and would silently drop out of the
  // scenario. This check makes such a case fail instead.
  EXPECT_EQ(next, events.size()) << "events after the end of the run";
  std::string out;
  // Changes are joined by single spaces. A run with no change yields "", which several scenarios
  // expect.
  for (const auto& t : trace) out += (out.empty() ? "" : " ") + t;
  return out;
}

struct MachineScenario {
  std::string name;
  Params p;
  std::vector<TimedEvent> events;
  double until;
  std::string want;  // the reported changes, "seconds:STATE ..."
};

// Due times are compared with "at least", so a rule due exactly on a tick fires there. For
// example, an Elicitation at 0.1 s plus t_wait 1.5 s is due at 1.6 s and shows at that tick. The
// "start exactly 0.8 s" case checks the same for t_min.
TEST(MachineTest, TimedScenarios) {
  const Params d = DefaultParams();
  const std::vector<MachineScenario> cases = {
      {"late stop: done at the next tick, idle 3 s later",
       d,
       {E(0, "UserPromptSubmit"), E(5.1, "Stop")},
       10,
       "0:BUSY 5.2:DONE 8.2:IDLE"},
      {"stop then quiet: done when 2 s passed since the last activity",
       d,
       {E(0, "PreToolUse"), E(0.5, "Stop")},
       10,
       "0:BUSY 2:DONE 5:IDLE"},
      {"session end counts as a stop",
       d,
       {E(0, "PreToolUse"), E(0.5, "SessionEnd")},
       10,
       "0:BUSY 2:DONE 5:IDLE"},
      {"a codex interrupt counts as a stop and cancels a pending wait",
       d,
       {E(0, "PreToolUse", "codex"), E(0.2, "Elicitation", "codex"), E(0.5, "Interrupt", "codex")},
       10,
       "0:BUSY 2:DONE 5:IDLE"},
      {"an interrupt from any other tool is ignored",
       d,
       {E(0, "PreToolUse"), E(0.5, "Interrupt")},
       10,
       "0:BUSY"},
      {"activity after a stop cancels the pending done",
       d,
       {E(0, "PreToolUse"), E(0.5, "Stop"), E(1.0, "PostToolUse")},
       10,
       "0:BUSY"},
      {"permission notification restarts the quiet time but keeps the pending done",
       d,
       {E(0, "PreToolUse"), E(0.5, "Stop"), Permission(1.0)},
       10,
       "0:BUSY 1:WAITING 3:DONE 6:IDLE"},
      {"claude permission request answered within the debounce never waits",
       d,
       {E(0, "PreToolUse"), E(0, "PermissionRequest"), E(1.0, "PostToolUse")},
       5,
       "0:BUSY"},
      {"claude permission request unanswered waits at the first tick after 1.5 s",
       d,
       {E(0, "PreToolUse"), E(0, "PermissionRequest")},
       5,
       "0:BUSY 1.6:WAITING"},
      {"wait debounce exactly elapsed is due", d, {E(0.1, "Elicitation")}, 5, "1.6:WAITING"},
      {"codex permission request waits like claude's",
       d,
       {E(0, "PreToolUse", "codex"), E(0, "PermissionRequest", "codex")},
       5,
       "0:BUSY 1.6:WAITING"},
      {"codex permission request answered within the debounce never waits",
       d,
       {E(0, "PreToolUse", "codex"), E(0.1, "PermissionRequest", "codex"),
        E(1.0, "PostToolUse", "codex")},
       5,
       "0:BUSY"},
      {"a second elicitation restarts the debounce",
       d,
       {E(0, "Elicitation"), E(1.0, "Elicitation")},
       5,
       "2.6:WAITING"},
      {"a stop cancels a pending wait",
       d,
       {E(0, "PreToolUse"), E(0.2, "PermissionRequest"), E(0.5, "Stop")},
       10,
       "0:BUSY 2:DONE 5:IDLE"},
      {"a start cancels a pending wait", d, {E(0, "Elicitation"), E(1.0, "SessionStart")}, 5, ""},
      {"a due wait ends the tick even when already waiting: the due done waits one tick",
       d,
       {Permission(0), E(0.1, "Stop"), E(0.5, "Elicitation")},
       10,
       "0:WAITING 2.2:DONE 5.2:IDLE"},
      {"permission notification waits at once",
       d,
       {E(0, "PreToolUse"), Permission(0.5)},
       10,
       "0:BUSY 0.5:WAITING"},
      {"notification without the permission flag is ignored",
       d,
       {E(0, "PreToolUse"), E(0.5, "Notification")},
       10,
       "0:BUSY"},
      {"start within 0.8 s of busy is refused",
       d,
       {E(0, "UserPromptSubmit"), E(0.5, "SessionStart")},
       5,
       "0:BUSY"},
      {"start after 0.8 s goes idle",
       d,
       {E(0, "UserPromptSubmit"), E(0.9, "SessionStart")},
       5,
       "0:BUSY 0.9:IDLE"},
      {"start exactly 0.8 s after entering busy goes idle",
       d,
       {E(0, "UserPromptSubmit"), E(0.8, "SessionStart")},
       5,
       "0:BUSY 0.8:IDLE"},
      {"repeated activity keeps the time the state was entered",
       d,
       {E(0, "UserPromptSubmit"), E(0.5, "PreToolUse"), E(0.9, "SessionStart")},
       5,
       "0:BUSY 0.9:IDLE"},
      {"a refused start still clears the pending done",
       d,
       {E(0, "PreToolUse"), E(0.3, "Stop"), E(0.5, "SessionStart")},
       10,
       "0:BUSY"},
      {"error lasts until activity; a stop in error does nothing",
       d,
       {E(0, "PreToolUse"), E(1, "StopFailure"), E(10, "Stop"), E(20, "PreToolUse")},
       30,
       "0:BUSY 1:ERROR 20:BUSY"},
      {"failure cancels the pending done",
       d,
       {E(0, "PreToolUse"), E(0.5, "Stop"), E(1, "StopFailure")},
       10,
       "0:BUSY 1:ERROR"},
      {"elicitation while done waits 1.5 s later",
       d,
       {E(0, "PreToolUse"), E(0.1, "Stop"), E(3.0, "Elicitation")},
       10,
       "0:BUSY 2:DONE 4.6:WAITING"},
      {"stop while idle does nothing, now or later", d, {E(0, "Stop")}, 10, ""},
      {"unknown and ignored kinds change nothing, kinds are case-sensitive",
       d,
       {E(0, "PreCompact"), E(0.2, "PostCompact"), E(0.4, "SubagentStart"), E(0.6, "SubagentStop"),
        E(0.8, "pretooluse"), E(1.0, "Whatever")},
       5,
       ""},
      {"busy never turns stale with the default ttl", d, {E(0, "PreToolUse")}, 120, "0:BUSY"},
      {"busy turns stale after the ttl", WithTTL(60s), {E(0, "PreToolUse")}, 70, "0:BUSY 60:STALE"},
      {"waiting turns stale after the ttl",
       WithTTL(60s),
       {Permission(0)},
       70,
       "0:WAITING 60:STALE"},
      {"start while stale goes idle at once",
       WithTTL(60s),
       {E(0, "PreToolUse"), E(60.2, "SessionStart")},
       70,
       "0:BUSY 60:STALE 60.2:IDLE"},
      {"a pending done wins over the ttl",
       WithTTL(2s),
       {E(0, "PreToolUse"), E(0.5, "Stop")},
       10,
       "0:BUSY 2:DONE 5:IDLE"},
  };
  // The scoped trace and the message both name the scenario. EXPECT_EQ lets the loop go on after a
  // mismatch, so a single run reports every failing scenario.
  for (const MachineScenario& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Replay(c.p, c.events, c.until), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tallo::statemachine

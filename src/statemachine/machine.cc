#include <algorithm>
#include <string_view>

#include "statemachine/statemachine.h"

namespace tallo::statemachine {
namespace {

using namespace std::chrono_literals;
using canonical::StateCode;

enum class Group { kActivity, kWaitRequest, kPermissionNotice, kStop, kFailure, kStart, kIgnored };

Group Classify(const canonical::Event& ev) {
  const std::string_view k = ev.kind;
  if (k == "UserPromptSubmit" || k == "PreToolUse" || k == "PostToolUse" ||
      k == "PermissionDenied") {
    return Group::kActivity;
  }
  // Codex's too: it fires PermissionRequest just before its approval prompt appears and no hook
  // while the prompt waits, so only the debounce can tell a wait from a quick answer.
  if (k == "Elicitation" || k == "PermissionRequest") return Group::kWaitRequest;
  if (k == "Notification") return ev.permission_wait ? Group::kPermissionNotice : Group::kIgnored;
  if (k == "Stop" || k == "SessionEnd") return Group::kStop;
  // Codex ends an interrupted turn (the user pressed Esc) with Interrupt and no Stop.
  if (k == "Interrupt") return ev.tool == "codex" ? Group::kStop : Group::kIgnored;
  if (k == "StopFailure") return Group::kFailure;
  if (k == "SessionStart") return Group::kStart;
  return Group::kIgnored;
}

// `t + d`, held at the ends of the time line instead of overflowing (parameters may be huge).
TimePoint After(TimePoint t, Duration d) {
  const auto since = t.time_since_epoch();
  if (d > Duration::zero() && since > TimePoint::duration::max() - d) return TimePoint::max();
  if (d < Duration::zero() && since < TimePoint::duration::min() - d) return TimePoint::min();
  return t + d;
}

}  // namespace

Params DefaultParams() {
  Params p;
  p.t_min = 800ms;
  p.t_idle = 2s;
  p.t_done = 3s;
  p.t_wait = 1500ms;
  p.ttl = Duration::zero();
  return p;
}

Machine::Machine(const Params& p, TimePoint now)
    : p_(p), state_(canonical::kIdle), entered_at_(now), last_activity_at_(now) {}

Machine Machine::New(const Params& p, TimePoint now) { return Machine(p, now); }

bool Machine::OnEvent(const canonical::Event& ev, TimePoint now) {
  switch (Classify(ev)) {
    case Group::kActivity:
      last_activity_at_ = now;
      pending_done_ = false;
      pending_wait_ = false;
      return transition(canonical::kBusy, now, true);
    case Group::kWaitRequest:
      // A later request restarts the debounce.
      pending_wait_ = true;
      pending_wait_at_ = now;
      return false;
    case Group::kPermissionNotice:
      // Counts as activity for the quiet time but leaves a pending DONE in place.
      last_activity_at_ = now;
      return transition(canonical::kWaiting, now, true);
    case Group::kStop:
      pending_wait_ = false;
      if (state_ == canonical::kBusy || state_ == canonical::kWaiting) pending_done_ = true;
      return false;
    case Group::kFailure:
      pending_done_ = false;
      pending_wait_ = false;
      return transition(canonical::kError, now, true);
    case Group::kStart:
      // The flags stay cleared even when the move to IDLE is refused.
      pending_done_ = false;
      pending_wait_ = false;
      return transition(canonical::kIdle, now, false);
    case Group::kIgnored: return false;
  }
  return false;
}

bool Machine::Tick(TimePoint now) {
  if (pending_wait_ && now - pending_wait_at_ >= p_.t_wait) {
    pending_wait_ = false;
    return transition(canonical::kWaiting, now, true);
  }
  if (state_ == canonical::kBusy || state_ == canonical::kWaiting) {
    // Quiet time counts from the last activity, so a late stop shows DONE at the next tick.
    if (pending_done_ && now - last_activity_at_ >= p_.t_idle) {
      pending_done_ = false;
      return transition(canonical::kDone, now, true);
    }
    if (p_.ttl <= Duration::zero()) return false;
    if (now - last_activity_at_ >= p_.ttl) return transition(canonical::kStale, now, true);
    return false;
  }
  if (state_ == canonical::kDone && now - entered_at_ >= p_.t_done) {
    return transition(canonical::kIdle, now, true);
  }
  return false;
}

// Each bound is the time at which one of Tick's rules first applies; whichever applies first
// decides that tick, so the earliest bound is when Tick first changes something.
TimePoint Machine::NextDue() const {
  TimePoint due = TimePoint::max();
  if (pending_wait_) due = std::min(due, After(pending_wait_at_, p_.t_wait));
  if (state_ == canonical::kBusy || state_ == canonical::kWaiting) {
    if (pending_done_) due = std::min(due, After(last_activity_at_, p_.t_idle));
    if (p_.ttl > Duration::zero()) due = std::min(due, After(last_activity_at_, p_.ttl));
  } else if (state_ == canonical::kDone) {
    due = std::min(due, After(entered_at_, p_.t_done));
  }
  return due;
}

bool Machine::transition(StateCode to, TimePoint now, bool force) {
  if (to == state_) return false;
  if (!force && canonical::priorityRank(to) < canonical::priorityRank(state_) &&
      now - entered_at_ < p_.t_min) {
    return false;
  }
  state_ = to;
  entered_at_ = now;
  return true;
}

}  // namespace tallo::statemachine

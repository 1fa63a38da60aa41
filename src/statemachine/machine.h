// The state machine of one AI session: hook events and the passing of time in, one canonical
// state out (IDLE, BUSY, WAITING, DONE, ERROR or STALE).
//
// Hook events are noisy, so the machine debounces: a permission or elicitation request shows
// as WAITING only after `t_wait` without anything else happening, a stop shows as DONE only
// after `t_idle` of quiet since the last activity, DONE falls back to IDLE after `t_done`, and
// a session start cannot pull a state down to IDLE within `t_min` of entering it.
//
// The machine never reads a clock: every call takes the caller's current time, and a timed
// rule is due when the elapsed time is at least its parameter.
#pragma once

#include <chrono>

#include "agentipc/event.h"
#include "canonical/state.h"

namespace tallo::statemachine {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The debounce timings.
struct Params {
  Duration t_min{};   // a non-forced move to a lower-ranked state needs the state this old
  Duration t_idle{};  // quiet time after the last activity before a stopped session is DONE
  Duration t_done{};  // how long DONE lasts before IDLE
  Duration t_wait{};  // debounce before a permission or elicitation request shows as WAITING
  Duration ttl{};     // no activity for this long turns BUSY or WAITING into STALE; <= 0: off
};

// 800 ms, 2 s, 3 s, 1.5 s and TTL off: the timings the service uses.
Params DefaultParams();

// One session's machine. Copyable; not safe for concurrent use (the registry owns it and the
// service's single event-loop task drives it).
class Machine {
 public:
  // A machine in IDLE, entered at `now`, with its last activity at `now` and nothing pending.
  static Machine New(const Params& p, TimePoint now);

  // Applies one hook event of this session; only its kind, tool and permission-wait flag are
  // read (the event's own timestamp is not). Returns true if the state changed.
  bool OnEvent(const agentipc::Event& ev, TimePoint now);
  // Applies the timed rules; call it on every clock tick. Returns true if the state changed.
  bool Tick(TimePoint now);
  // The current state; never UNKNOWN, TRANSPORT_FAIL or ADAPTER_FAIL.
  canonical::StateCode State() const { return state_; }

 private:
  Machine(const Params& p, TimePoint now);
  // Moves to `to`. Without `force`, a move to a lower-ranked state is refused while the current
  // state is younger than t_min. Returns true if the state changed.
  bool transition(canonical::StateCode to, TimePoint now, bool force);

  Params p_;
  canonical::StateCode state_;
  TimePoint entered_at_;
  TimePoint last_activity_at_;
  bool pending_done_ = false;
  bool pending_wait_ = false;
  TimePoint pending_wait_at_{};
};

}  // namespace tallo::statemachine

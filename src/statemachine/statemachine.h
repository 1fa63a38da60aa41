// The session state model in motion: one state machine per AI session with its debounce
// timings, and the registry that binds each AI tool to a slot and reduces its sessions to the
// slot's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "canonical/canonical.h"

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
  // read (the event's own timestamp is not). A stop is `Stop`, `SessionEnd`, or Codex's
  // `Interrupt` (a turn the user interrupted). Returns true if the state changed.
  bool OnEvent(const canonical::Event& ev, TimePoint now);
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

// The session registry: one state machine per live AI session, one slot number per AI tool,
// and the reduction of all sessions to a slot snapshot.
//
// A tool is bound to the next slot number (0, 1, ...) on its first event that carries a
// session id; bindings last as long as the registry, and a tool without a live session shows
// IDLE. A session lives from its first event until its `SessionEnd` event or until it has had
// no event for 30 minutes.

// Which AI tool a slot number stands for.
struct SlotBinding {
  uint8_t slot = 0;
  std::string tool;
  friend bool operator==(const SlotBinding&, const SlotBinding&) = default;
};

// Not safe for concurrent use: the service's event-loop task is its only caller.
class Registry {
 public:
  // Sessions without an event for this long are dropped at the next tick.
  static constexpr Duration kEvictAfter = std::chrono::seconds(1800);
  // Slot numbers are one byte, so at most this many tools can be bound in one run.
  static constexpr unsigned kMaxTools = 256;

  // An empty registry; `p` is copied into every new session machine.
  explicit Registry(const Params& p) : p_(p) {}

  // Applies one hook event at `now`. Returns true if a binding, a session or a session's state
  // changed. Returns false and records nothing for an event without a session id, and for an
  // event of a new tool once all 256 slot numbers are taken (slot numbers never repeat). A
  // `SessionEnd` is applied and its session removed at once, reported as a change.
  bool OnEvent(const canonical::Event& ev, TimePoint now);
  // Drops sessions idle for kEvictAfter and ticks the others. Returns true if anything changed.
  bool Tick(TimePoint now);
  // One slot per bound tool, sorted by slot number: the highest-ranked state among the tool's
  // live sessions, or IDLE when it has none.
  std::vector<canonical::Slot> Snapshot() const;
  // One binding per bound tool, sorted by slot number.
  std::vector<SlotBinding> Bindings() const;

 private:
  struct InstanceEntry {
    std::string tool;
    std::string session;
    Machine m;
    TimePoint last_event_at;
  };

  Params p_;
  std::unordered_map<std::string, uint8_t> slots_;
  std::unordered_map<std::string, InstanceEntry> instances_;
  unsigned next_slot_ = 0;  // wider than a slot number so that exhaustion is visible
};

// An empty registry with these timings (the service passes DefaultParams()).
Registry NewRegistry(const Params& p);

}  // namespace tallo::statemachine

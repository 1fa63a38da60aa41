// The session state model in motion: one state machine per AI session with its debounce
// timings, and the registry that binds each AI tool to a slot and reduces its sessions to the
// slot's state.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
  // `Interrupt` (a turn the user interrupted). A wait request is `Elicitation` or a
  // `PermissionRequest` of any tool, Codex's included: Codex fires it just before its approval
  // prompt appears and nothing while the prompt is open, so WAITING shows after `t_wait` unless
  // an activity, stop, failure or start of the session comes first. Returns true if the state
  // changed.
  bool OnEvent(const canonical::Event& ev, TimePoint now);
  // Applies the timed rules; call it on every clock tick. Returns true if the state changed.
  bool Tick(TimePoint now);
  // The current state; never UNKNOWN, TRANSPORT_FAIL or ADAPTER_FAIL.
  canonical::StateCode State() const { return state_; }
  // The earliest time at which Tick changes anything (the state or a pending flag) if no event
  // comes first; TimePoint::max() when no timed rule is pending. A Tick before it is a no-op.
  TimePoint NextDue() const;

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
// Slots. A tool is bound to a slot number on its first event that carries a session id, and a
// tool without a live session shows IDLE. Claude Code ("claude") and Codex ("codex") always get
// a slot and keep it as long as the registry lives. Every other tool takes one of kSharedSlots
// shared slots: while all of them are held, an event of a further tool is dropped and records
// nothing, and a tool that has had neither a live session nor an event for kReleaseAfter gives
// its slot back at the next tick. So at most kMaxBoundTools slots exist at once, which bounds the
// size of a state frame (lan's MaxStateFrameJson). Numbers are handed out counting upwards from 0,
// skipping the numbers in use and wrapping after 255, so a number given back is taken again only
// after all others have been: a bound tool's number never changes, and no number is bound twice.
//
// Sessions. A session lives from its first event until its `SessionEnd` event, until it has
// had no event for 30 minutes, or until a new session arrives in a full registry: then the
// least recently active session of the tools that share slots goes, or, when they have none,
// the least recently active session of Claude Code and Codex.
//
// Costs do not follow the number of idle sessions, so a flood of session ids cannot slow the
// service: each session's next due time (a pending DONE or WAITING, DONE falling back to IDLE,
// STALE, or its eviction) is kept in an ordered set, and a tick visits only the sessions that
// are due, and the bound tools (at most kMaxBoundTools) only when a slot is due to be given
// back; each tool keeps a count of its sessions per state, so an event updates its slot in
// constant time and a snapshot costs one step per bound tool. An event costs O(log n) for n
// live sessions, a tick O(log n) per due session, a snapshot O(kMaxBoundTools).

// Which AI tool a slot number stands for.
struct SlotBinding {
  uint8_t slot = 0;
  std::string tool;
  friend bool operator==(const SlotBinding&, const SlotBinding&) = default;
};

// Not safe for concurrent use: the service's event-loop task is its only caller. Movable, not
// copyable.
class Registry {
 public:
  // Sessions without an event for this long are dropped at the next tick.
  static constexpr Duration kEvictAfter = std::chrono::seconds(1800);
  // The tools that always get a slot of their own: the ones the hook installation sets up.
  static constexpr std::array<std::string_view, 2> kOwnSlotTools = {"claude", "codex"};
  // Slots shared by all other tools. The hooks are installed for Claude Code and Codex only, so
  // other tools come from hooks set up by hand: sixteen leaves room for those, and a row of them
  // still fits a phone's screen.
  static constexpr size_t kSharedSlots = 16;
  // The most slots bound at once.
  static constexpr size_t kMaxBoundTools = kOwnSlotTools.size() + kSharedSlots;
  // A shared slot whose tool has had neither a live session nor an event for this long is given
  // back at the next tick: long enough that a tool between two sessions keeps its number, short
  // enough that a burst of throw-away names holds the slots for minutes, not for the whole run.
  static constexpr Duration kReleaseAfter = std::chrono::minutes(5);
  // At most this many sessions live at once (a desktop has a handful).
  static constexpr size_t kMaxSessions = 4096;

  // An empty registry; `p` is copied into every new session machine. A new session that finds
  // `max_sessions` live ones first evicts one of them (see above), as if it had been silent for
  // 30 minutes.
  explicit Registry(const Params& p, size_t max_sessions = kMaxSessions);
  Registry(Registry&&) = default;
  Registry& operator=(Registry&&) = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Applies one hook event at `now`. Returns true if a binding, a session or a session's state
  // changed. Returns false and records nothing for an event without a session id, and for an
  // event of a tool that has no slot and can get none (HasSlotFor). A `SessionEnd` is applied
  // and its session removed at once, reported as a change; one for a session that does not live
  // evicts no one.
  bool OnEvent(const canonical::Event& ev, TimePoint now);
  // Drops sessions idle for kEvictAfter, ticks the sessions that are due (ticking any other
  // would change nothing) and takes back the shared slots of tools quiet for kReleaseAfter.
  // Returns true if anything changed.
  bool Tick(TimePoint now);
  // One slot per bound tool, sorted by slot number: the highest-ranked state among the tool's
  // live sessions, or IDLE when it has none.
  std::vector<canonical::Slot> Snapshot() const;
  // One binding per bound tool, sorted by slot number.
  std::vector<SlotBinding> Bindings() const;
  // Whether an event of `tool` with a session id would be taken now: the tool is bound, is one
  // of kOwnSlotTools, or a shared slot is free.
  bool HasSlotFor(std::string_view tool) const;

 private:
  struct Instance;
  // A session's place in the due order: its due time, then its creation number.
  struct Due {
    TimePoint at;
    uint64_t id = 0;
    Instance* instance = nullptr;
    friend bool operator<(const Due& a, const Due& b) {
      return a.at != b.at ? a.at < b.at : a.id < b.id;
    }
  };
  struct Instance {
    const std::string* key = nullptr;  // its key in instances_
    uint8_t slot = 0;
    Machine m;
    TimePoint last_event_at;
    std::set<Due>::iterator due;
    // Neighbours in the order of the last event, among the sessions of the same kind of tool
    // (own slot or shared): older towards oldest_, newer towards newest_.
    Instance* older = nullptr;
    Instance* newer = nullptr;
  };
  struct Tool {
    std::string name;
    bool bound = false;
    bool shared = false;                    // not one of kOwnSlotTools
    uint32_t live = 0;                      // live sessions
    std::array<uint32_t, 9> sessions_in{};  // live sessions per state
    TimePoint quiet_since{};  // its last event, or the end of its last session if later
  };
  // Which of the recency lists a session is on.
  enum List : size_t { kOwnSlot = 0, kShared = 1 };

  // Binds `tool` to a free number; nullopt when it needs a shared slot and none is free.
  std::optional<uint8_t> Bind(const std::string& tool, TimePoint now);
  // Gives back the shared slots of tools quiet for kReleaseAfter; true if any was.
  bool ReleaseQuietTools(TimePoint now);
  List ListOf(const Instance& in) const { return tools_[in.slot].shared ? kShared : kOwnSlot; }
  void Link(Instance* in);
  void Unlink(Instance* in);
  void Reschedule(Instance* in);
  void Remove(Instance* in, TimePoint now);
  // Moves the count of the tool's sessions from state `before` to the machine's state.
  void Recount(const Instance& in, canonical::StateCode before);

  Params p_;
  size_t max_sessions_;
  std::unordered_map<std::string, uint8_t> slots_;
  std::vector<Tool> tools_;     // indexed by slot number, all 256
  std::vector<uint8_t> bound_;  // the bound numbers, ascending
  size_t shared_bound_ = 0;     // bound shared slots
  uint8_t next_slot_ = 0;       // where the search for a free number starts
  // No shared slot is due to be given back before this.
  TimePoint next_release_ = TimePoint::max();
  std::unordered_map<std::string, Instance> instances_;
  std::set<Due> due_;
  std::array<Instance*, 2> oldest_{};
  std::array<Instance*, 2> newest_{};
  uint64_t next_id_ = 0;
  std::vector<Instance*> due_now_;  // Tick's list of due sessions, kept to reuse its memory
};

// An empty registry with these timings (the service passes DefaultParams()).
Registry NewRegistry(const Params& p);

}  // namespace tallo::statemachine

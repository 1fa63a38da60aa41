// The session registry: one state machine per live AI session, one slot number per AI tool,
// and the reduction of all sessions to a slot snapshot.
//
// A tool is bound to the next slot number (0, 1, ...) on its first event that carries a
// session id; bindings last as long as the registry, and a tool without a live session shows
// IDLE. A session lives from its first event until its `SessionEnd` event or until it has had
// no event for 30 minutes.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "agentipc/event.h"
#include "canonical/state.h"
#include "statemachine/machine.h"

namespace tallo::statemachine {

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
  bool OnEvent(const agentipc::Event& ev, TimePoint now);
  // Drops sessions idle for kEvictAfter and ticks the others. Returns true if anything changed.
  bool Tick(TimePoint now);
  // One slot per bound tool, sorted by slot number: the highest-ranked state among the tool's
  // live sessions, or IDLE when it has none.
  std::vector<canonical::Slot> Snapshot() const;
  // One binding per bound tool, sorted by slot number.
  std::vector<SlotBinding> Bindings() const;

 private:
  struct instanceEntry {
    std::string tool;
    std::string session;
    Machine m;
    TimePoint last_event_at;
  };

  Params p_;
  std::unordered_map<std::string, uint8_t> slots_;
  std::unordered_map<std::string, instanceEntry> instances_;
  unsigned next_slot_ = 0;  // wider than a slot number so that exhaustion is visible
};

// An empty registry with these timings (the service passes DefaultParams()).
Registry NewRegistry(const Params& p);

}  // namespace tallo::statemachine

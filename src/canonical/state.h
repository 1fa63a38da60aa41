// The canonical vocabulary of slot states: one byte per slot, one slot per AI tool.
#pragma once

#include <cstdint>
#include <span>

namespace tallo::canonical {

// One unsigned byte. Values other than the named ones are carried unchanged.
using StateCode = uint8_t;
inline constexpr StateCode kUnknown = 0;
inline constexpr StateCode kIdle = 1;
inline constexpr StateCode kBusy = 2;
inline constexpr StateCode kWaiting = 3;
inline constexpr StateCode kDone = 4;
inline constexpr StateCode kError = 5;
inline constexpr StateCode kStale = 6;
inline constexpr StateCode kTransportFail = 7;
inline constexpr StateCode kAdapterFail = 8;

// A slot number (one per AI tool, from 0) and its state. A slot snapshot is a list of these,
// sorted by slot number, without duplicates.
struct Slot {
  uint8_t slot = 0;
  StateCode state = kUnknown;
  friend bool operator==(const Slot&, const Slot&) = default;
};

// ERROR 5 > WAITING 4 > BUSY 3 > DONE 2 > IDLE 1 > every other code 0.
int priorityRank(StateCode s);
// The first highest-ranked state of the list; UNKNOWN for an empty list.
StateCode PriorityWinner(std::span<const Slot> slots);

}  // namespace tallo::canonical

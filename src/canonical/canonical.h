// The state model every part of the system shares: the canonical slot states, their names and
// their priority, and the hook event record.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The canonical vocabulary of slot states: one byte per slot, one slot per AI tool.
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

// The names of the codes 0 to 8, indexed by code. Two views of the table name the states where
// they are shown:
inline constexpr std::array<std::string_view, 9> kStateNames = {
    "UNKNOWN", "IDLE",  "BUSY",           "WAITING",     "DONE",
    "ERROR",   "STALE", "TRANSPORT_FAIL", "ADAPTER_FAIL"};
// in LAN state frames: the names of 0 to 8, "UNKNOWN" for any other code;
std::string_view LanStateName(StateCode code);
// in log lines (the cloud pusher's slot summaries): the names of 0 to 7, "code<N>" for any other
// code, 8 included.
std::string LogStateName(StateCode code);

// Whole seconds since the Unix epoch, as events, frames and reports carry time.
inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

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

// The hook event record: what one AI-tool hook invocation tells the service. Its line form on
// the hook socket is agentipc's EncodeEvent/DecodeEvent.

struct Event {
  std::string tool;              // "tool": the AI tool, as passed to the hook command
  std::string kind;              // "kind": the tool's hook event name, e.g. "PreToolUse"
  std::string session_id;        // "sessionId": may be empty
  int64_t ts = 0;                // "ts": Unix seconds when the hook command ran
  bool permission_wait = false;  // "permissionWait": left out of the JSON when false
  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace tallo::canonical

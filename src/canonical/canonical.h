// The state model every part of the system shares: the canonical slot states and their
// priority, the hook event record, and the signing encoding of a cloud report.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// The signing encoding of a cloud report: the exact bytes both report signatures cover.
//
// Layout (integers big-endian): "TALLOv1\0", one length byte and the context text, the 16-byte
// relay identifier, seq, ts and validUntil as 8 bytes each, the slot count as 2 bytes, then per
// slot in ascending slot order its number and state code, one byte each. The wire format is
// described in docs/cloud-report.md.

// The encoding of a report core under `context` ("upload" or "content"), 51 + context length
// + 2 * slots bytes. The slots are encoded sorted by slot number; the caller's list is not
// changed. Fails with "canonical: context too long (max 255 bytes)", "canonical: too many slots
// (max 65535)" or "canonical: duplicate slot number". Pure function, safe from any thread.
Result<std::vector<uint8_t>> Encode(std::string_view context, std::span<const uint8_t, 16> relay_id,
                                    uint64_t seq, uint64_t ts, uint64_t valid_until,
                                    std::span<const Slot> slots);

}  // namespace tallo::canonical

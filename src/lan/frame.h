// The JSON messages the desktop pushes to a connected phone.
//
// Encoded form: compact JSON, keys in the order of the fields below ("v", "type", "src", "seq",
// "ts", "l1", "slots"; each slot "slot", "tool", "state"), "slots" left out when the list is
// empty, "tool" always present, "<", ">" and "&" written as \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "canonical/state.h"

namespace tallo::lan {

// Frame types and link statuses as they appear on the wire.
inline constexpr std::string_view kFrameState = "state";
inline constexpr std::string_view kFrameHeartbeat = "heartbeat";
inline constexpr std::string_view kFrameBye = "bye";
inline constexpr std::string_view kLinkOK = "OK";
inline constexpr std::string_view kLinkTransportFail = "TRANSPORT_FAIL";

// One entry of a state frame's slot list.
struct SlotView {
  uint8_t slot = 0;
  std::string tool;   // the bound tool, or "" when the slot has no binding
  std::string state;  // stateName of the slot's code
  friend bool operator==(const SlotView&, const SlotView&) = default;
};

// A slot binding as the event loop hands it over: slot number and tool name.
struct SlotBindingView {
  uint8_t slot = 0;
  std::string tool;
};

struct Frame {
  int64_t v = 1;                // format version, always 1
  std::string type;             // kFrameState, kFrameHeartbeat or kFrameBye
  std::string src;              // name of the sending desktop
  uint64_t seq = 0;             // sequence number, one counter for all frame kinds
  int64_t ts = 0;               // build time, whole seconds since the Unix epoch
  std::string l1;               // link status: kLinkOK, or kLinkTransportFail in goodbyes
  std::vector<SlotView> slots;  // state frames only
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The frame name of a state code: "UNKNOWN" .. "ADAPTER_FAIL" for 0..8, "UNKNOWN" above.
std::string_view stateName(canonical::StateCode code);

// A state frame: one SlotView per slot, in the given order, with the tool of the slot's binding
// (a later binding for the same slot wins; "" when there is none).
Frame NewStateFrame(std::string_view src, uint64_t seq, int64_t ts,
                    std::span<const canonical::Slot> slots,
                    std::span<const SlotBindingView> bindings);
Frame NewHeartbeatFrame(std::string_view src, uint64_t seq, int64_t ts);
Frame NewByeFrame(std::string_view src, uint64_t seq, int64_t ts);

// The frame's JSON text. Cannot fail for any frame value; the Result keeps callers honest.
Result<std::string> Encode(const Frame& f);

// Reads a frame's JSON text (unknown keys ignored, missing keys empty). Fails with
// "lan: frame is not a JSON object", "lan: malformed frame: %s" (a key of the wrong type),
// "lan: unsupported frame version %d" or "lan: unknown frame type %q".
Result<Frame> DecodeFrame(std::string_view json);

}  // namespace tallo::lan

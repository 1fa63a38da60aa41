// The signed report the desktop posts to the cloud relay, and its checks.
//
// A report carries two Ed25519 signatures by the desktop's signing key over the canonical
// encoding of its core (Encode below): `l3sig` with the context "content" (checked by the
// phone's widget) and `l2sig` with the context "upload" (checked by the relay). Only relayId,
// seq, ts, validUntil and slots are signed; event, desktopName, alert and lanAddr are not. The
// JSON form is described in docs/cloud-report.md.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "canonical/canonical.h"
#include "pairing/pairing.h"

namespace tallo::cloudreport {

// One entry of `slots`: slot number and state code.
struct SlotPayload {
  uint8_t slot = 0;
  uint8_t state = 0;
  friend bool operator==(const SlotPayload&, const SlotPayload&) = default;
};

// The JSON body sent to the relay; fields in wire order.
struct Report {
  std::string relay_id;            // `relayId`: EncodeRelayID text, 22 characters
  uint64_t seq = 0;                // `seq`: exact 64-bit decimal on the wire
  uint64_t ts = 0;                 // `ts`: whole Unix seconds
  uint64_t valid_until = 0;        // `validUntil`: whole Unix seconds
  std::vector<SlotPayload> slots;  // `slots`: caller's order; always present
  std::string event;               // `event`: "start", "update" or "end"
  std::string desktop_name;        // `desktopName`: left out when empty
  bool alert = false;              // `alert`: left out when false
  std::string lan_addr;            // `lanAddr`: sealed endpoint list, left out when empty
  std::string l2sig;               // `l2sig`: "upload" signature, standard base64, 88 characters
  std::string l3sig;               // `l3sig`: "content" signature, same form
};

inline constexpr std::string_view kContentContext = "content";
inline constexpr std::string_view kUploadContext = "upload";

// The canonical encoding of a report core: the exact bytes both report signatures cover.
//
// Layout (integers big-endian): "TALLOv1\0", one length byte and the context text, the 16-byte
// relay identifier, seq, ts and validUntil as 8 bytes each, the slot count as 2 bytes, then per
// slot in ascending slot order its number and state code, one byte each. The wire format is
// described in docs/cloud-report.md.

// The encoding of a report core under `context` ("upload" or "content"), 51 + context length
// + 2 * slots bytes. The slots are encoded sorted by slot number; the caller's list is not
// changed. Fails with "canonical: context too long (max 255 bytes)", "canonical: too many slots
// (max 65535)" or "canonical: duplicate slot number" (the prefix names the encoding, and Build
// wraps it). Pure function, safe from any thread.
Result<std::vector<uint8_t>> Encode(std::string_view context, std::span<const uint8_t, 16> relay_id,
                                    uint64_t seq, uint64_t ts, uint64_t valid_until,
                                    std::span<const canonical::Slot> slots);

// Signs the report core with the "content" then the "upload" context and fills every field but
// `lan_addr`. Fails with "cloudreport: L3 sign: <cause>" or "cloudreport: L2 sign: <cause>" when
// the core cannot be encoded (duplicate slot numbers, more than 65535 slots). Pure function.
Result<Report> Build(uint64_t seq, uint64_t ts, uint64_t valid_until,
                     std::span<const canonical::Slot> slots, std::string_view event, bool alert,
                     const pairing::Material& material, std::string_view desktop_name);

// The compact JSON text of a report: keys in wire order, optional keys left out, "<", ">" and
// "&" escaped inside strings.
std::string EncodeJSON(const Report& report);

// Reads a report's JSON text. Unknown keys are ignored and missing keys read as empty; fails
// with "cloudreport: ..." when the text is not a JSON object or a present key has the wrong type
// or range (a slot or state outside 0-255, a negative or fractional number).
Result<Report> ParseJSON(std::string_view text);

// Checks the signature of `context` ("upload" checks l2sig, "content" checks l3sig) against the
// public key, rebuilding the encoding from the report (relayId decoded, slots sorted). Fails
// with a "cloudreport: ..." message saying what did not hold.
Status Verify(const Report& report, std::string_view context,
              std::span<const uint8_t, 32> sign_pub);

}  // namespace tallo::cloudreport

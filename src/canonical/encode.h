// The signing encoding of a cloud report: the exact bytes both report signatures cover.
//
// Layout (integers big-endian): "TALLOv1\0", one length byte and the context text, the 16-byte
// relay identifier, seq, ts and validUntil as 8 bytes each, the slot count as 2 bytes, then per
// slot in ascending slot order its number and state code, one byte each. The wire format is
// described in docs/cloud-report.md.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "canonical/state.h"

namespace tallo::canonical {

// The encoding of a report core under `context` ("upload" or "content"), 51 + context length
// + 2 * slots bytes. The slots are encoded sorted by slot number; the caller's list is not
// changed. Fails with "canonical: context too long (max 255 bytes)", "canonical: too many slots
// (max 65535)" or "canonical: duplicate slot number". Pure function, safe from any thread.
Result<std::vector<uint8_t>> Encode(std::string_view context, std::span<const uint8_t, 16> relay_id,
                                    uint64_t seq, uint64_t ts, uint64_t valid_until,
                                    std::span<const Slot> slots);

}  // namespace tallo::canonical

/*
 * Builds the exact bytes both report signatures cover. It checks the context length and slot count
 * first, then sorts a copy of the slots by number and rejects repeated numbers. Only then does it
 * append the magic, the length-prefixed context, the relay identifier, three big-endian 64-bit
 * fields, a 2-byte slot count and the slot pairs.
 */
#include <algorithm>

#include "cloudreport/cloudreport.h"

namespace tallo::cloudreport {

using canonical::Slot;

namespace {

constexpr std::string_view kMagic("TALLOv1\0", 8);

// Appends the low `bytes` bytes of v, most significant first: with bytes 2 and v 0x0102 the shifts
// are 8 then 0, giving 01 02.
void PutUint(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

Result<std::vector<uint8_t>> Encode(std::string_view context, std::span<const uint8_t, 16> relay_id,
                                    uint64_t seq, uint64_t ts, uint64_t valid_until,
                                    std::span<const Slot> slots) {
  if (context.size() > 255) return Fail("canonical: context too long (max 255 bytes)");
  if (slots.size() > 65535) return Fail("canonical: too many slots (max 65535)");
  // Sorting a private copy leaves the caller's span untouched, and it puts equal slot numbers side
  // by side, so one pass over neighbours finds every duplicate.
  std::vector<Slot> sorted(slots.begin(), slots.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Slot& a, const Slot& b) { return a.slot < b.slot; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].slot == sorted[i - 1].slot) return Fail("canonical: duplicate slot number");
  }

  std::vector<uint8_t> out;
  out.reserve(51 + context.size() + 2 * sorted.size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(static_cast<uint8_t>(context.size()));
  out.insert(out.end(), context.begin(), context.end());
  out.insert(out.end(), relay_id.begin(), relay_id.end());
  PutUint(out, seq, 8);
  PutUint(out, ts, 8);
  PutUint(out, valid_until, 8);
  PutUint(out, sorted.size(), 2);
  for (const Slot& s : sorted) {
    out.push_back(s.slot);
    out.push_back(s.state);
  }
  return out;
}

}  // namespace tallo::cloudreport

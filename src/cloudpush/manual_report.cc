/*
 * Runs the report command's one hand-made report. parseSlots turns the --slots text into slots,
 * reading each number with a parser that mimics Go's strconv. SendReport then builds and signs the
 * report. It can break the content signature or backdate the validity, posts the report through
 * the given poster and formats the lines to print.
 */
#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "cloudpush/cloudpush.h"

namespace tallo::cloudpush {

namespace {

// Slot numbers and state codes both have to fit in a uint8_t.
constexpr uint64_t kMaxSlotValue = 255;

// strconv.ParseUint(s, 10, 8) of Go: the first digit that overflows decides, before any later
// character is looked at.
Result<uint8_t> ParseByte(std::string_view s) {
  const auto fail = [&](std::string_view why) {
    return Fail("strconv.ParseUint: parsing " + Quote(s) + ": " + std::string(why));
  };
  if (s.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // The check runs after every digit, so "3000x" fails as out of range at "300" and the "x" is
    // never reached. Leading zeros, as in "007", still pass.
    if (v > kMaxSlotValue) return fail("value out of range");
  }
  return static_cast<uint8_t>(v);
}

}  // namespace

Result<std::vector<canonical::Slot>> parseSlots(std::string_view text) {
  if (text.empty()) text = "0:2";
  std::vector<canonical::Slot> out;
  for (;;) {
    const size_t comma = text.find(',');
    // With no comma left, substr(0, npos) takes the rest of the text. A trailing comma therefore
    // leaves an empty last entry, which fails below.
    const std::string_view entry = text.substr(0, comma);
    const std::string_view trimmed = TrimSpace(entry);
    const size_t colon = trimmed.find(':');
    // The message quotes the untrimmed entry, e.g. " 3 " for "0:2, 3 ".
    if (colon == std::string_view::npos)
      return Fail("bad --slots entry " + Quote(entry) + ", want slot:code");
    const std::string_view slot_text = trimmed.substr(0, colon);
    // Everything after the first colon is the code, so "0:2:1" fails with the code text "2:1".
    const std::string_view code_text = trimmed.substr(colon + 1);
    auto slot = ParseByte(slot_text);
    if (!slot)
      return Fail(Error::Wrap("bad slot number " + Quote(slot_text) + ": " + slot.error().Message(),
                              slot.error()));
    auto code = ParseByte(code_text);
    if (!code)
      return Fail(Error::Wrap("bad state code " + Quote(code_text) + ": " + code.error().Message(),
                              code.error()));
    // Duplicate slot numbers pass here; only cloudreport::Build refuses them.
    out.push_back({*slot, *code});
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

void flipFirstBase64Byte(std::string& sig) {
  if (sig.empty()) return;
  sig[0] = sig[0] == 'A' ? 'B' : 'A';
}

Result<std::string> SendReport(const ReportRequest& request, const pairing::Material& material,
                               WallClock::time_point now, const ReportPoster& post) {
  auto slots = parseSlots(request.slots);
  if (!slots) return Fail(slots.error());
  const uint64_t ts = static_cast<uint64_t>(canonical::UnixSeconds(now));
  // With --expired, validUntil is 60 s before ts and the ttl is ignored. Otherwise ts 1700000000
  // with ttl 120 gives 1700000120.
  const uint64_t valid_until = request.expired ? ts - 60 : ts + request.ttl;
  auto report = cloudreport::Build(request.seq, ts, valid_until, *slots, request.event, false,
                                   material, request.desktop_name);
  if (!report) return Fail(Error::Prefix("build report", report.error()));
  // The flip comes after Build has signed, so the content signature fails to verify while the
  // upload signature still does (see the tests).
  if (request.tamper) flipFirstBase64Byte(report->l3sig);
  auto answer = post(request.relay, *report);
  if (!answer) return Fail(Error::Prefix("post report", answer.error()));

  std::string out =
      fmt::format("POST {}/v1/report \u2192 {}\n", RedactUrl(request.relay), answer->status);
  // A body that is empty after trimming gets no line at all.
  if (const std::string_view body = TrimSpace(answer->body); !body.empty())
    out += fmt::format("  {}\n", body);
  out += fmt::format("  relayId={} seq={} event={} validUntil={}{}{}\n", report->relay_id,
                     report->seq, report->event, report->valid_until,
                     request.tamper ? " [TAMPERED L3]" : "", request.expired ? " [EXPIRED]" : "");
  return out;
}

}  // namespace tallo::cloudpush

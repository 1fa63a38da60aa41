// The report command's pieces: one hand-made signed report sent to a relay, with switches that
// break the content signature or the validity on purpose so the phone's widget can be tested.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cloud.h"
#include "agent/relay_http.h"
#include "base/error.h"
#include "canonical/state.h"
#include "pairing/material.h"

namespace tallo::agent {

// The report command's flags.
struct ReportRequest {
  std::string relay = "http://127.0.0.1:8787";
  std::string event = "update";
  std::string slots = "0:2";
  std::string desktop_name = "MBP-Vask";
  uint64_t ttl = 120;
  uint64_t seq = 0;
  bool tamper = false;
  bool expired = false;
};

// "slot:code" entries separated by ","; an empty text means "0:2". White space around an entry
// is ignored, inside it is not. The order is kept; duplicates are left for Build to refuse.
// Fails with "bad --slots entry %q, want slot:code", "bad slot number %q: %w" or
// "bad state code %q: %w" (the cause worded like Go's strconv, e.g. strconv.ParseUint: parsing
// "256": value out of range).
Result<std::vector<canonical::Slot>> parseSlots(std::string_view text);

// Replaces the first character with "B" if it is "A", otherwise with "A": still base64 of the
// same length, but no longer the signature. An empty text is left alone.
void flipFirstBase64Byte(std::string& sig);

// Parses the slots, builds and signs the report made at `now`, applies --tamper/--expired,
// posts it and returns the lines to print. The error is the complete message for the fatal
// exit: the parseSlots error, "build report: %v" or "post report: %v".
Result<std::string> sendReport(const ReportRequest& request, const pairing::Material& material,
                               WallClock::time_point now, const ReportPoster& post);

}  // namespace tallo::agent

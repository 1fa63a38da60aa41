#include "canonical/canonical.h"

namespace tallo::canonical {

std::string_view LanStateName(StateCode code) {
  return code < kStateNames.size() ? kStateNames[code] : kStateNames[kUnknown];
}

std::string LogStateName(StateCode code) {
  if (code <= kTransportFail) return std::string(kStateNames[code]);
  return "code" + std::to_string(code);
}

int priorityRank(StateCode s) {
  switch (s) {
    case kError: return 5;
    case kWaiting: return 4;
    case kBusy: return 3;
    case kDone: return 2;
    case kIdle: return 1;
    default: return 0;
  }
}

StateCode PriorityWinner(std::span<const Slot> slots) {
  StateCode winner = kUnknown;
  int best = -1;
  // Strictly greater: a tie keeps the earlier slot.
  for (const Slot& s : slots) {
    if (const int rank = priorityRank(s.state); rank > best) {
      winner = s.state;
      best = rank;
    }
  }
  return winner;
}

}  // namespace tallo::canonical

// Helpers shared by the state machine and registry tests: state names for messages and a
// time line in milliseconds with events on it.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

#include "canonical/canonical.h"
#include "statemachine/statemachine.h"

namespace tallo::statemachine::testing {

inline const char* Name(canonical::StateCode s) {
  return s < canonical::kStateNames.size() ? canonical::kStateNames[s].data() : "?";
}

inline int64_t Millis(double seconds) { return std::llround(seconds * 1000); }
// An event at a time on the test's time line, in seconds.
struct TimedEvent {
  double at;
  canonical::Event event;
};

// A point on the test's time line, `ms` milliseconds after its start.
inline TimePoint At(int64_t ms) {
  return TimePoint{} + std::chrono::hours(1) + std::chrono::milliseconds(ms);
}

}  // namespace tallo::statemachine::testing

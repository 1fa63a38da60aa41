// How often the cloud pusher re-sends a snapshot and how long the phone may show it as current.
#pragma once

#include <chrono>
#include <span>

#include "canonical/canonical.h"

namespace tallo::pushpolicy {

struct Policy {
  std::chrono::seconds keepalive_interval{0};  // re-send the same snapshot after this long
  std::chrono::seconds horizon{0};             // validUntil = now + horizon
};

// BUSY and WAITING: the assistant is working or waiting for the user.
bool isActive(canonical::StateCode s);
// WAITING, DONE and ERROR: states that need the user's attention.
bool isAttention(canonical::StateCode s);

// 90 s keepalive and 240 s horizon when any slot is active; otherwise (also for no slots)
// 300 s and 900 s. Pure function.
Policy ForSnapshot(std::span<const canonical::Slot> snapshot);

}  // namespace tallo::pushpolicy

#include <algorithm>

#include "cloudpush/cloudpush.h"

namespace tallo::cloudpush {

using namespace std::chrono_literals;

bool isActive(canonical::StateCode s) { return s == canonical::kBusy || s == canonical::kWaiting; }

bool isAttention(canonical::StateCode s) {
  return s == canonical::kWaiting || s == canonical::kDone || s == canonical::kError;
}

PushPolicy ForSnapshot(std::span<const canonical::Slot> snapshot) {
  const bool active = std::any_of(snapshot.begin(), snapshot.end(),
                                  [](const canonical::Slot& s) { return isActive(s.state); });
  // An active session changes quickly, so its picture is refreshed and expires sooner.
  return active ? PushPolicy{90s, 240s} : PushPolicy{300s, 900s};
}

}  // namespace tallo::cloudpush

// Where the event loop hands every new slot snapshot besides the LAN: the cloud pusher.
#pragma once

#include <vector>

#include "canonical/state.h"

namespace tallo::agent {

class SnapshotSink {
 public:
  virtual ~SnapshotSink() = default;
  // Takes ownership of the snapshot. Must never block: it only queues, and the newest wins.
  virtual void submit(std::vector<canonical::Slot> snapshot) = 0;
};

}  // namespace tallo::agent

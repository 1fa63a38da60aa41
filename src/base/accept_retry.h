// Accept loops that outlive a passing shortage. Running out of descriptors, buffers or memory,
// or a connection aborted before it was taken, says nothing about the listening socket: the loop
// pauses and accepts again instead of ending, and whoever caused the shortage cannot stop the
// listener by it.
#pragma once

#include <chrono>
#include <system_error>

namespace tallo {

// Whether an accept error is such a passing shortage (EMFILE, ENFILE, ENOBUFS, ENOMEM,
// ECONNABORTED, EPROTO, EINTR, EAGAIN) after which accepting should be retried.
bool IsTransientAcceptError(const std::error_code& ec);

// The pause before the next accept after a passing failure: 5 ms, doubling with every failure
// in a row up to 1 s. Not thread-safe.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};

  // The pause to take now; the next one is twice as long.
  std::chrono::milliseconds Next();
  // After an accept succeeded: the next pause is kFirst again.
  void Reset() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace tallo

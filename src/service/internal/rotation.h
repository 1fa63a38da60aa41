// How a running service follows a rotation of the pairing secret (`pair --rotate`): every
// replacement of the stored secret writes a new generation mark (a small file in ~/.tallo); the
// service reads the mark every second and, when it changed, loads the secret again through the
// keystore on a thread of its own (a keychain tool may take seconds) and hands the new key
// material to the service on the event loop's thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "service/service.h"

namespace tallo::service {

struct RotationTimings {
  std::chrono::milliseconds check{1000};  // how often the mark is read
  std::chrono::milliseconds retry{
      30000};  // how long after a failed load the same mark is tried again
};

// Watches the mark from Start to Stop, holding `current`, the material in use. `apply` runs on the
// io_context's thread with material that differs from what the service uses; a load that gives the
// same material changes nothing. A failed load is logged once per mark ("pairing secret was
// replaced but cannot be loaded (%v); keeping the current keys") and tried again after `retry`. Not
// thread-safe: the io_context's thread owns it.
class RotationWatcher : public std::enable_shared_from_this<RotationWatcher> {
 public:
  using Apply = std::function<void(const pairing::Material&)>;

  static std::shared_ptr<RotationWatcher> Start(asio::io_context& io, KeySource source,
                                                pairing::Material current, Apply apply,
                                                RotationTimings timings = {});
  RotationWatcher(asio::io_context& io, KeySource source, pairing::Material current, Apply apply,
                  RotationTimings timings);
  ~RotationWatcher();
  RotationWatcher(const RotationWatcher&) = delete;
  RotationWatcher& operator=(const RotationWatcher&) = delete;

  // Ends the watch. A load still running is left to finish on its own thread; nothing is
  // applied after Stop.
  void Stop();

 private:
  // One load in flight, shared with its thread.
  struct Load {
    std::mutex mu;
    bool done = false;                                // guarded by mu
    std::optional<Result<pairing::Material>> result;  // guarded by mu
    std::string generation;                           // the mark it was started for
  };

  asio::awaitable<void> Watch();
  void Check();
  void Finish(const std::string& generation, Result<pairing::Material>& result);

  KeySource source_;
  pairing::Material current_;
  Apply apply_;
  RotationTimings timings_;
  asio::steady_timer timer_;
  bool stopped_ = false;

  std::string seen_;    // the mark of the material in use
  std::string failed_;  // the mark whose load failed last
  std::string logged_;  // the mark whose failure was logged
  std::chrono::steady_clock::time_point retry_at_{};
  bool mark_error_logged_ = false;
  std::shared_ptr<Load> load_;
  std::thread loader_;
};

}  // namespace tallo::service

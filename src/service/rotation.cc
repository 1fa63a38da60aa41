/*
 * Polls the key source's rotation mark on the io_context's timer and loads new material on a
 * thread of its own, so a slow keystore never blocks the loop. Watch calls Check every `check`
 * interval. Check either starts one load or, on a later tick, collects the finished one through
 * the shared Load record and passes it to Finish, which applies changed material.
 */
#include "service/internal/rotation.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"

namespace tallo::service {

// The spawned coroutine holds its own reference, so polling goes on until Stop even if the caller
// drops the returned pointer.
std::shared_ptr<RotationWatcher> RotationWatcher::Start(asio::io_context& io, KeySource source,
                                                        pairing::Material current, Apply apply,
                                                        RotationTimings timings) {
  auto watcher = std::make_shared<RotationWatcher>(io, std::move(source), std::move(current),
                                                   std::move(apply), timings);
  asio::co_spawn(io, watcher->Watch(), asio::detached);
  return watcher;
}

RotationWatcher::RotationWatcher(asio::io_context& io, KeySource source, pairing::Material current,
                                 Apply apply, RotationTimings timings)
    : source_(std::move(source)),
      current_(std::move(current)),
      apply_(std::move(apply)),
      timings_(timings),
      timer_(io),
      seen_(source_.loaded_generation) {}

RotationWatcher::~RotationWatcher() { Stop(); }

// A second call returns at the joinable check, because the first one already joined or detached
// the loader.
void RotationWatcher::Stop() {
  stopped_ = true;
  timer_.cancel();
  if (!loader_.joinable()) return;
  bool done;
  {
    std::lock_guard lock(load_->mu);
    done = load_->done;
  }
  // A keystore tool may still run until its deadline; the service must not wait for it.
  if (done) {
    loader_.join();
  } else {
    // The detached thread keeps its own share of the Load record, so it can still write its result
    // after the watcher is gone.
    loader_.detach();
  }
}

asio::awaitable<void> RotationWatcher::Watch() {
  auto self = shared_from_this();
  while (!stopped_) {
    timer_.expires_after(timings_.check);
    asio::error_code ec;
    // redirect_error turns the cancellation from Stop into an error code instead of an exception,
    // and the stopped_ check below then ends the loop.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    Check();
  }
}

void RotationWatcher::Check() {
  if (load_) {
    std::optional<Result<pairing::Material>> result;
    {
      std::lock_guard lock(load_->mu);
      // Still loading: look again at the next tick. No second load starts in the meantime.
      if (!load_->done) return;
      result = std::move(load_->result);
    }
    // The thread sets done as its last step, so this join only waits for it to return.
    loader_.join();
    const std::string generation = load_->generation;
    load_.reset();
    Finish(generation, *result);
    return;
  }
  if (!source_.generation || !source_.load) return;
  auto generation = source_.generation();
  if (!generation) {
    if (!mark_error_logged_) {
      Logf(
          "pairing secret: cannot read its rotation mark ({}); a rotation takes effect at the next "
          "start",
          generation.error().Message());
      mark_error_logged_ = true;
    }
    return;
  }
  mark_error_logged_ = false;
  // seen_ starts at the mark read before the first load, so a rotation during start-up differs
  // from it and is loaded on the first tick.
  if (*generation == seen_) return;
  // A mark whose load failed waits for timings_.retry before it is tried again, while a newer mark
  // is loaded at once.
  if (*generation == failed_ && std::chrono::steady_clock::now() < retry_at_) return;
  load_ = std::make_shared<Load>();
  load_->generation = *generation;
  loader_ = std::thread([load = load_, fn = source_.load] {
    auto result = fn();
    std::lock_guard lock(load->mu);
    load->result = std::move(result);
    load->done = true;
  });
}

void RotationWatcher::Finish(const std::string& generation, Result<pairing::Material>& result) {
  if (!result) {
    failed_ = generation;
    retry_at_ = std::chrono::steady_clock::now() + timings_.retry;
    // Retries of the same failing mark log nothing more, but a new failing mark logs once more.
    if (logged_ != generation) {
      Logf("pairing secret was replaced but cannot be loaded ({}); keeping the current keys",
           result.error().Message());
      logged_ = generation;
    }
    return;
  }
  seen_ = generation;
  // The mark counts as seen even when the material is unchanged, so storing the same secret again
  // loads it once and applies nothing.
  if (*result == current_) return;
  current_ = std::move(*result);
  apply_(current_);
}

}  // namespace tallo::service

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "cloudpush/cloudpush.h"

namespace tallo::cloudpush {

struct AsyncPusher::Shared {
  std::unique_ptr<CloudPusher> cp;
  AsyncPusherOptions options;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<canonical::Slot> pending;    // guarded by mu
  bool wake = false;                       // guarded by mu: the one-slot wake queue
  bool done = false;                       // guarded by mu
  bool ended = false;                      // guarded by mu: the task has returned
  bool busy = false;                       // guarded by mu: the task is inside a push
  std::optional<pairing::Material> rekey;  // guarded by mu: key material not yet taken

  // Task-owned.
  std::vector<canonical::Slot> latest;
  bool started = false;

  bool HandleRekey() {
    std::optional<pairing::Material> material;
    {
      std::lock_guard lock(mu);
      if (!rekey) return false;
      material.swap(rekey);
    }
    cp->Rekey(std::move(*material));
    // The phone paired with the new secret finds this desktop's reports under the new
    // identifier only from now on: send it the current picture at once.
    if (started) cp->push(latest, options.now());
    return true;
  }

  bool HandleWake() {
    {
      std::lock_guard lock(mu);
      if (!wake) return false;
      wake = false;
      latest = pending;
    }
    started = true;
    cp->push(latest, options.now());
    return true;
  }

  void HandleAddressCheck() {
    if (!started || !cp->lanAddrsChanged()) return;
    cp->Log("cloud: LAN address changed \u2192 re-reporting");
    cp->push(latest, options.now());
  }

  void HandleKeepaliveCheck() {
    if (!started) return;
    const PushTime now = options.now();
    if (cp->dueForKeepalive(now.mono)) cp->push(latest, now);
  }
};

AsyncPusher::AsyncPusher(std::unique_ptr<CloudPusher> cp, AsyncPusherOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->cp = std::move(cp);
  shared_->options = std::move(options);
  if (shared_->options.start_task) {
    thread_ = std::thread(&AsyncPusher::Run, shared_);
  } else {
    shared_->ended = true;
  }
}

AsyncPusher::~AsyncPusher() {
  stop();
  if (!thread_.joinable()) return;
  bool ended;
  {
    // An idle task ends as soon as it sees the stop; only one inside a push is left behind, since
    // the shutdown path must not wait up to two HTTP time-outs.
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return shared_->ended || shared_->busy; });
    ended = shared_->ended;
  }
  if (ended)
    thread_.join();
  else
    thread_.detach();
}

void AsyncPusher::submit(std::vector<canonical::Slot> snapshot) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->pending = std::move(snapshot);
    if (shared_->wake) return;
    shared_->wake = true;
  }
  shared_->cv.notify_all();
}

void AsyncPusher::stop() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->done) return;
    shared_->done = true;
  }
  shared_->cv.notify_all();
}

bool AsyncPusher::WaitStopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mu);
  if (!shared_->cv.wait_for(lock, limit, [&] { return shared_->ended; })) return false;
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  return true;
}

void AsyncPusher::Rekey(pairing::Material material) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->rekey = std::move(material);
  }
  shared_->cv.notify_all();
}

bool AsyncPusher::OnWake() { return shared_->HandleWake(); }
bool AsyncPusher::OnRekey() { return shared_->HandleRekey(); }
void AsyncPusher::OnAddressCheck() { shared_->HandleAddressCheck(); }
void AsyncPusher::OnKeepaliveCheck() { shared_->HandleKeepaliveCheck(); }

void AsyncPusher::Run(std::shared_ptr<Shared> s) {
  using Steady = std::chrono::steady_clock;
  const auto address_every = s->options.address_check;
  const auto keepalive_every = s->options.keepalive_check;
  auto next_address = Steady::now() + address_every;
  auto next_keepalive = Steady::now() + keepalive_every;
  // A tick that falls due while a push runs is taken once, like a ticker that drops ticks.
  const auto advance = [](Steady::time_point& next, Steady::duration every,
                          Steady::time_point now) {
    while (next <= now) next += every;
  };

  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait_until(lock, std::min(next_address, next_keepalive),
                     [&] { return s->done || s->wake || s->rekey.has_value(); });
    if (s->done) break;
    // Runs one input outside the lock, marked busy so that a stop knows it may have to wait.
    const auto outside = [&](auto&& handler) {
      s->busy = true;
      lock.unlock();
      handler();
      lock.lock();
      s->busy = false;
    };
    if (s->rekey) {
      outside([&] { s->HandleRekey(); });
      continue;
    }
    if (s->wake) {
      outside([&] { s->HandleWake(); });
      continue;
    }
    const auto now = Steady::now();
    if (now >= next_address) {
      advance(next_address, address_every, now);
      outside([&] { s->HandleAddressCheck(); });
    } else if (now >= next_keepalive) {
      advance(next_keepalive, keepalive_every, now);
      outside([&] { s->HandleKeepaliveCheck(); });
    }
  }
  s->ended = true;
  lock.unlock();
  s->cv.notify_all();
}

std::unique_ptr<AsyncPusher> newAsyncPusher(std::unique_ptr<CloudPusher> cp) {
  return std::make_unique<AsyncPusher>(std::move(cp), AsyncPusherOptions{});
}

}  // namespace tallo::cloudpush

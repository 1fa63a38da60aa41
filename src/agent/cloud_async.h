// The queue in front of the cloud pusher: the event loop hands over snapshots without ever
// waiting, and one background thread pushes them, re-sends before the phone's copy goes stale
// (keepalive check every 90 s) and re-reports when the private LAN endpoints change (address
// check every 2 s).
//
// Thread-safety: submit and stop may be called from any thread; the pusher itself is touched
// only by the task thread (or, for a pusher made without a thread, by its one caller).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "agent/cloud.h"
#include "agent/snapshot_sink.h"

namespace tallo::agent {

struct AsyncPusherOptions {
  std::chrono::steady_clock::duration keepalive_check = std::chrono::seconds(90);
  std::chrono::steady_clock::duration address_check = std::chrono::seconds(2);
  // The time handed to each push and keepalive decision.
  std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
  // False: no thread is started and the caller drives the inputs with on*() (tests).
  bool start_task = true;
};

class asyncPusher : public SnapshotSink {
 public:
  asyncPusher(std::unique_ptr<cloudPusher> cp, AsyncPusherOptions options);
  // Stops the task. A task still inside a push is left to finish on its own (it owns what it
  // uses); otherwise the thread is joined.
  ~asyncPusher() override;
  asyncPusher(const asyncPusher&) = delete;
  asyncPusher& operator=(const asyncPusher&) = delete;

  // Makes `snapshot` the pending one and wakes the task; never waits on the network. Several
  // submits before the task wakes collapse into one push of the newest snapshot.
  void submit(std::vector<canonical::Slot> snapshot) override;
  // Tells the task to end after the push in progress, if any; returns at once. Idempotent.
  void stop();
  // Waits up to `limit` for the task to end after stop; true when it has ended.
  bool waitStopped(std::chrono::milliseconds limit);

  // The task's reaction to each input. The task thread calls them; anyone else may call them
  // only on a pusher made with start_task = false.
  // A queued wake token: takes the pending snapshot and pushes it. False when no token was queued.
  bool onWake();
  // Address check: once started, re-reports the latest snapshot when the endpoints changed.
  void onAddressCheck();
  // Keepalive check: once started, re-sends the latest snapshot when a keepalive is due.
  void onKeepaliveCheck();

 private:
  struct Shared;
  static void run(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Starts the pusher task for the serve command with the standard timers.
std::unique_ptr<asyncPusher> newAsyncPusher(std::unique_ptr<cloudPusher> cp);

}  // namespace tallo::agent

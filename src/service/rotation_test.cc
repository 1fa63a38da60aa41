/*
 * Tests RotationWatcher against FakeKeys, an in-memory keystore whose mark, material and failures
 * each test sets while running the io_context in bounded slices. The watcher checks every 10 ms
 * and retries after 200 ms. Results are read from the fake's load count and from the materials the
 * apply callback collected. TearDown releases any held load before stopping, so no loader thread
 * is left waiting.
 */
#include "service/internal/rotation.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace tallo::service {
namespace {

using namespace std::chrono_literals;

// Material derived from a secret filled with one byte value. MaterialOf(1) matches both the fake's
// initial material and the watcher's starting material, and the tests compare materials by their
// fill.
pairing::Material MaterialOf(uint8_t fill) {
  pairing::Secret secret;
  std::ranges::fill(secret.Span(), fill);
  return pairing::Derive(secret).value();
}

// The keystore as the watcher sees it: a mark and the material behind it, with loads counted
// and, when asked, held until released. The state is shared with the loads, which may outlive
// the test on their own thread.
class FakeKeys {
 public:
  KeySource Source(std::string loaded_generation = "g1") {
    // Both lambdas capture the shared state rather than `this`, so a load detached by Stop still
    // has valid state after the test ends.
    return {.generation = [s = s_]() -> Result<std::string> {
              std::lock_guard lock(s->mu);
              // While a mark error is set, every read fails until the error is replaced.
              if (!s->mark_error.empty()) return Fail(s->mark_error);
              return s->mark;
            },
            .load = [s = s_]() -> Result<pairing::Material> {
              std::unique_lock lock(s->mu);
              // The load is counted before it waits, so a held load already shows in loads() while
              // it is blocked.
              ++s->loads;
              s->cv.notify_all();
              s->cv.wait(lock, [&] { return !s->hold; });
              if (!s->load_error.empty()) return Fail(s->load_error);
              // Each load returns a copy, so the stored material stays available for later loads.
              return s->material.Clone();
            },
            .loaded_generation = std::move(loaded_generation)};
  }
  void Rotate(std::string mark, pairing::Material material) {
    std::lock_guard lock(s_->mu);
    s_->mark = std::move(mark);
    s_->material = std::move(material);
  }
  void FailLoads(std::string error) {
    std::lock_guard lock(s_->mu);
    s_->load_error = std::move(error);
  }
  void FailMark(std::string error) {
    std::lock_guard lock(s_->mu);
    s_->mark_error = std::move(error);
  }
  void Hold(bool hold) {
    {
      std::lock_guard lock(s_->mu);
      s_->hold = hold;
    }
    // Notifying after the unlock wakes a held load, which then rechecks `hold` under the mutex.
    s_->cv.notify_all();
  }
  int loads() {
    std::lock_guard lock(s_->mu);
    return s_->loads;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string mark = "g1";
    std::string mark_error, load_error;
    pairing::Material material = MaterialOf(1);
    int loads = 0;
    bool hold = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class RotationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A held load is released first, so it can finish whether Stop joins or detaches it.
    keys_.Hold(false);
    if (watcher_) watcher_->Stop();
    // restart clears a stopped state left by an earlier run. The last run lets the cancelled wait
    // resume and the coroutine end.
    io_.restart();
    io_.run_for(100ms);
  }

  void StartWatching(std::string loaded_generation = "g1") {
    watcher_ = RotationWatcher::Start(
        io_, keys_.Source(std::move(loaded_generation)), MaterialOf(1),
        [this](const pairing::Material& m) { applied_.push_back(m.Clone()); },
        {.check = 10ms, .retry = 200ms});
  }

  // Runs the io_context until `done` holds (bounded).
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Each slice runs ready handlers for at most 5 ms before `done` is checked again.
      io_.run_for(5ms);
    }
    return true;
  }

  asio::io_context io_;
  FakeKeys keys_;
  std::shared_ptr<RotationWatcher> watcher_;
  std::vector<pairing::Material> applied_;
};

bool Same(const pairing::Material& a, const pairing::Material& b) {
  return a.klan == b.klan && a.relay_id == b.relay_id && a.sign_priv == b.sign_priv &&
         a.sign_pub == b.sign_pub;
}

TEST_F(RotationTest, ANewMarkLoadsAndAppliesTheNewMaterialOnce) {
  StartWatching();
  // About ten checks pass with the mark still at g1, equal to loaded_generation, so nothing is
  // loaded.
  io_.run_for(100ms);
  EXPECT_EQ(keys_.loads(), 0) << "an unchanged mark loads nothing";

  keys_.Rotate("g2", MaterialOf(2));
  ASSERT_TRUE(RunUntil([&] { return !applied_.empty(); }));
  EXPECT_TRUE(Same(applied_[0], MaterialOf(2)));
  // The extra time shows that the same mark is not loaded a second time.
  io_.run_for(100ms);
  EXPECT_EQ(keys_.loads(), 1);
  EXPECT_EQ(applied_.size(), 1u);

  // A new mark over the same material (say, the same secret stored again) changes nothing.
  keys_.Rotate("g3", MaterialOf(2));
  // The test waits on the load itself, because equal material produces no apply to wait for.
  ASSERT_TRUE(RunUntil([&] { return keys_.loads() == 2; }));
  io_.run_for(100ms);
  EXPECT_EQ(applied_.size(), 1u);
}

// The mark seen when the service loaded its secret may already be stale: the first check catches
// a rotation that happened in between.
TEST_F(RotationTest, ARotationDuringStartIsCaught) {
  keys_.Rotate("g2", MaterialOf(2));
  // The watcher starts believing g1 was loaded while the store already holds g2.
  StartWatching("g1");
  ASSERT_TRUE(RunUntil([&] { return !applied_.empty(); }));
  EXPECT_TRUE(Same(applied_[0], MaterialOf(2)));
}

TEST_F(RotationTest, AFailedLoadIsLoggedOnceAndTriedAgain) {
  StartWatching();
  // The error is set before the rotation, so the very first load of g2 fails.
  keys_.FailLoads("keystore: Secret Service: no session bus");
  keys_.Rotate("g2", MaterialOf(2));
  ::testing::internal::CaptureStderr();
  // A second load only happens after the 200 ms retry, so two loads mean the failed mark was tried
  // again.
  ASSERT_TRUE(RunUntil([&] { return keys_.loads() >= 2; }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line =
      "pairing secret was replaced but cannot be loaded (keystore: Secret Service: no session "
      "bus); keeping the current keys\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // The first and last occurrences coincide only when the line appears once.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once: " << log;
  EXPECT_TRUE(applied_.empty());

  // With the error cleared, the next retry of g2 succeeds and applies the material.
  keys_.FailLoads("");
  ASSERT_TRUE(RunUntil([&] { return !applied_.empty(); }));
  EXPECT_TRUE(Same(applied_[0], MaterialOf(2)));
}

TEST_F(RotationTest, AnUnreadableMarkIsLoggedOnce) {
  keys_.FailMark("keystore: /home/u/.tallo is a symbolic link");
  ::testing::internal::CaptureStderr();
  StartWatching();
  // About ten checks each read the failing mark, yet the line must be logged only once.
  io_.run_for(100ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line =
      "pairing secret: cannot read its rotation mark (keystore: /home/u/.tallo is a symbolic "
      "link); a rotation takes effect at the next start\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_EQ(keys_.loads(), 0);
}

// A keystore tool that takes its time holds neither the event loop nor the shutdown.
TEST_F(RotationTest, ASlowLoadBlocksNothing) {
  StartWatching();
  // Holding before the rotation makes the first load block inside the fake.
  keys_.Hold(true);
  keys_.Rotate("g2", MaterialOf(2));
  ASSERT_TRUE(RunUntil([&] { return keys_.loads() == 1; }));
  int ticks = 0;
  asio::steady_timer tick(io_);
  // A self-rearming 5 ms timer counts loop turns. Ten turns within 5 s show that the held load
  // leaves the loop running.
  std::function<void()> again = [&] {
    tick.expires_after(5ms);
    tick.async_wait([&](asio::error_code ec) {
      if (ec) return;
      ++ticks;
      again();
    });
  };
  again();
  EXPECT_TRUE(RunUntil([&] { return ticks >= 10; }, 5s)) << "the loop kept running";
  tick.cancel();
  EXPECT_TRUE(applied_.empty());
  const auto stop_started = std::chrono::steady_clock::now();
  // With the load still held, Stop must detach the loader rather than join it, which the 1 s bound
  // checks.
  watcher_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 1s);
  // The released thread finishes its write into the Load record it shares, and running the loop
  // shows that Watch, already stopped, applies nothing.
  keys_.Hold(false);
  io_.run_for(100ms);
  EXPECT_TRUE(applied_.empty()) << "nothing is applied after Stop";
}

}  // namespace
}  // namespace tallo::service

// Time as the window sees it, behind small seams so tests never wait: the wall clock (pairing
// codes expire at a Unix time), a sleep for background tasks, and a repeating tick.
#pragma once

#include <QDateTime>
#include <chrono>
#include <functional>
#include <memory>

class QTimer;

namespace tallo::app {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time. Thread-safe.
  virtual QDateTime now() const = 0;
  // Blocks the calling (background) thread for `duration` on a monotonic clock. Thread-safe.
  virtual void sleepFor(std::chrono::milliseconds duration) const = 0;
};

class SystemClock final : public Clock {
 public:
  QDateTime now() const override;
  void sleepFor(std::chrono::milliseconds duration) const override;
};

// A repeating timer on the UI thread.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Calls `onTick` every `period` until stop() or destruction; a second start replaces the first.
  virtual void start(std::chrono::milliseconds period, std::function<void()> onTick) = 0;
  virtual void stop() = 0;
};

// A Ticker on a precise QTimer of the current thread's event loop.
class TimerTicker final : public Ticker {
 public:
  TimerTicker();
  ~TimerTicker() override;
  void start(std::chrono::milliseconds period, std::function<void()> onTick) override;
  void stop() override;

 private:
  std::unique_ptr<QTimer> m_timer;
  std::function<void()> m_onTick;
};

}  // namespace tallo::app

/*
 * SystemClock reads the UTC wall time and blocks the calling thread. TimerTicker keeps one precise
 * QTimer whose timeouts call the callback last passed to start().
 */
#include "app/clock.h"

#include <QTimer>
#include <thread>

namespace tallo::app {

QDateTime SystemClock::now() const { return QDateTime::currentDateTimeUtc(); }

void SystemClock::sleepFor(std::chrono::milliseconds duration) const {
  // std::this_thread::sleep_for measures on the steady clock.
  std::this_thread::sleep_for(duration);
}

TimerTicker::TimerTicker() : m_timer(std::make_unique<QTimer>()) {
  m_timer->setTimerType(Qt::PreciseTimer);
  // The timer is the connection's context, so the slot goes away with the timer, which this object
  // owns.
  QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] {
    if (m_onTick) m_onTick();
  });
}

TimerTicker::~TimerTicker() = default;

void TimerTicker::start(std::chrono::milliseconds period, std::function<void()> onTick) {
  m_onTick = std::move(onTick);
  m_timer->start(period);
}

void TimerTicker::stop() { m_timer->stop(); }

}  // namespace tallo::app

#include "platform/async/clock.h"

namespace platform {

Clock::~Clock() = default;

qint64 Clock::wallMillis() const {
  // Floor division, so that times before the epoch round towards the past as well.
  const qint64 micros = wallMicros();
  return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

qint64 Clock::monotonicMillis() const { return monotonicMicros() / 1000; }

qint64 SystemClock::wallMicros() const {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

qint64 SystemClock::monotonicMicros() const {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {
Clock*& currentClock() {
  static SystemClock system;
  static Clock* current = &system;
  return current;
}
}  // namespace

Clock& clock() { return *currentClock(); }

ScopedClockOverride::ScopedClockOverride(Clock& clock) : previous_(currentClock()) { currentClock() = &clock; }

ScopedClockOverride::~ScopedClockOverride() { currentClock() = previous_; }

ManualClock::ManualClock(qint64 wallMicros, qint64 monotonicMicros) : wall_(wallMicros), monotonic_(monotonicMicros) {}

void ManualClock::advance(std::chrono::microseconds step) {
  wall_ += step.count();
  monotonic_ += step.count();
}

}  // namespace platform

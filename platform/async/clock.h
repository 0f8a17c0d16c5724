#pragma once

// The one injectable clock: wall-clock time (microseconds since the epoch) and a monotonic
// clock for elapsed time. Code reads clock(); tests install a ManualClock with
// ScopedClockOverride.

#include <QtGlobal>

#include <chrono>

namespace platform {

class Clock {
 public:
  virtual ~Clock();
  // Microseconds since 1970-01-01T00:00:00Z.
  virtual qint64 wallMicros() const = 0;
  qint64 wallMillis() const;
  // Microseconds on a clock that never goes backwards; only differences are meaningful.
  virtual qint64 monotonicMicros() const = 0;
  qint64 monotonicMillis() const;
};

// The system clocks (system_clock / steady_clock).
class SystemClock final : public Clock {
 public:
  qint64 wallMicros() const override;
  qint64 monotonicMicros() const override;
};

// The process-wide current clock: the system clock unless a test overrides it.
Clock& clock();

// Installs `clock` as the current clock for the lifetime of this object, then restores the
// previous one. Overrides nest; destroy them in reverse order. The clock must outlive this.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(Clock& clock);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  Clock* previous_;
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(qint64 wallMicros = 0, qint64 monotonicMicros = 0);
  qint64 wallMicros() const override { return wall_; }
  qint64 monotonicMicros() const override { return monotonic_; }
  // Sets the wall clock only (like a clock adjustment; the monotonic clock stays).
  void setWallMicros(qint64 micros) { wall_ = micros; }
  // Moves both clocks forward by `step`.
  void advance(std::chrono::microseconds step);

 private:
  qint64 wall_;
  qint64 monotonic_;
};

}  // namespace platform

#pragma once

// The one injectable clock: wall-clock time (microseconds since the epoch), a monotonic clock
// for elapsed time, and the scheduler behind every platform timer, sleep and time-out. Code
// reads clock(); tests install a ManualClock with ScopedClockOverride and move time with
// advance(), so that long limits pass without real waiting.
//
// Timers run on the event loop's thread only. A timer belongs to the clock that was current
// when it was started: it fires when that clock's monotonic time reaches its deadline, and it
// dies with that clock.

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace platform {

namespace detail {
class TimerQueue;
}

class Clock {
 public:
  Clock();
  virtual ~Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Microseconds since 1970-01-01T00:00:00Z.
  virtual qint64 wallMicros() const = 0;
  qint64 wallMillis() const;
  // Microseconds on a clock that never goes backwards; only differences are meaningful.
  virtual qint64 monotonicMicros() const = 0;
  qint64 monotonicMillis() const;

  // The timer queue of this clock (used by Timer; see timer.h for the interface to use).
  const std::shared_ptr<detail::TimerQueue>& timers() const { return timers_; }

 protected:
  // The earliest deadline is now `deadline` (monotonic micros): arrange for runDueTimers() to
  // run then. A clock that moves only when told to (ManualClock) does nothing here.
  virtual void wakeAt(qint64 deadline) = 0;
  // Runs every timer whose deadline has been reached, earliest first.
  void runDueTimers();

 private:
  friend class detail::TimerQueue;
  std::shared_ptr<detail::TimerQueue> timers_;
};

// The system clocks (system_clock / steady_clock); timers fire through a precise Qt timer.
class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  qint64 wallMicros() const override;
  qint64 monotonicMicros() const override;

 protected:
  void wakeAt(qint64 deadline) override;

 private:
  struct Waker;
  std::unique_ptr<Waker> waker_;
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
  // Moves both clocks forward by `step`, stopping at each timer deadline on the way and running
  // the timers due there (inside this call, earliest first; timers they start fire too when
  // due within the step). Work those timers post to the event loop runs later, as usual.
  void advance(std::chrono::microseconds step);
  // Moves both clocks forward by `step` without running any timer, as when the event loop is held
  // up: timers due meanwhile fire late, at the next advance() (advance(0) runs them now).
  void stall(std::chrono::microseconds step);
  // Timers started on this clock and not yet fired or stopped.
  std::size_t pendingTimers() const;

 protected:
  void wakeAt(qint64) override {}

 private:
  qint64 wall_;
  qint64 monotonic_;
};

// Elapsed time on the current clock's monotonic time, from construction or restart(): budgets
// and deadlines measured this way move with a ManualClock like the timers do.
class Stopwatch {
 public:
  Stopwatch() : start_(clock().monotonicMicros()) {}
  std::chrono::microseconds elapsed() const { return std::chrono::microseconds(clock().monotonicMicros() - start_); }
  void restart() { start_ = clock().monotonicMicros(); }

 private:
  qint64 start_;
};

namespace detail {

// Deadline-ordered timers of one clock. A timer already due when it is added fires on the next
// turn of the event loop, never inside add().
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  explicit TimerQueue(Clock& owner) : owner_(&owner) {}
  // Returns the timer's id; (deadline, id) names it for cancel().
  quint64 add(qint64 deadline, std::function<void()> callback);
  void cancel(qint64 deadline, quint64 id);
  std::size_t size() const { return byDeadline_.size(); }
  qint64 now() const { return owner_->monotonicMicros(); }
  // The earliest deadline; only meaningful when size() > 0.
  qint64 nextDeadline() const { return byDeadline_.begin()->first.first; }
  // Runs the earliest timer if its deadline is at or before `limit`; false when none is.
  bool runOneDueBy(qint64 limit);
  void runDue();
  void detachOwner() { owner_ = nullptr; }

 private:
  Clock* owner_;
  quint64 nextId_ = 1;
  bool duePosted_ = false;
  std::map<std::pair<qint64, quint64>, std::function<void()>> byDeadline_;
};

}  // namespace detail

}  // namespace platform

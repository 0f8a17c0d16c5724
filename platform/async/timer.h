#pragma once

// Timers and sleeps on the current clock (clock.h): real time by default, a ManualClock's time
// in tests.
//
//   Timer heartbeat;                                        // a member of its owner
//   heartbeat.startPeriodic(kHeartbeatInterval.get(), [this] { sendPing(); });
//   co_await sleepFor(50ms);
//
// - A callback runs on the event loop, never inside start(); a zero or negative delay fires on
//   the next turn. A throwing callback is reported to the uncaught-error sink.
// - Destroying the Timer or calling stop() (also from inside its own callback) ends it; a
//   stopped timer never fires. Starting again replaces what was scheduled.
// - A periodic timer's ticks keep to their grid (deadline + interval); after a stall it fires
//   once and goes on one interval later.

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

class Timer {
 public:
  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Fires once, `delay` from now.
  void start(std::chrono::milliseconds delay, std::function<void()> callback);
  // Fires every `interval` (at least 1 ms), the first time one interval from now.
  void startPeriodic(std::chrono::milliseconds interval, std::function<void()> callback);
  void stop();
  bool isActive() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Resumes the calling coroutine `duration` from now (a zero or negative one: on the next turn).
QCoro::Task<void> sleepFor(std::chrono::milliseconds duration);

}  // namespace platform

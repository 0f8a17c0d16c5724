/*
 * Timers that register one entry at a time in the current clock's queue. The Timer owns a shared
 * state; the queue's callback holds it only weakly and calls fire(), which re-arms a periodic
 * timer before running the user's callback. sleepFor() joins such a timer to a SharedResult.
 */
#include "platform/async/timer.h"

#include "platform/async/clock.h"
#include "platform/async/shared_result.h"

#include <algorithm>
#include <utility>

namespace platform {

struct Timer::State : std::enable_shared_from_this<State> {
  std::weak_ptr<detail::TimerQueue> queue;
  quint64 id = 0;
  qint64 deadline = 0;
  qint64 interval = 0;  // micros; 0 for a single shot
  std::function<void()> callback;

  void cancel() {
    if (id == 0) return;
    // The queue takes the deadline together with the id, so the deadline must stay unchanged while
    // an entry is scheduled.
    if (auto q = queue.lock()) q->cancel(deadline, id);
    id = 0;
  }

  void schedule(const std::shared_ptr<detail::TimerQueue>& q) {
    queue = q;
    id = q->add(deadline, [weak = weak_from_this()] {
      if (auto state = weak.lock()) state->fire();
    });
  }

  void fire() {
    auto keep = shared_from_this();  // the callback may destroy the Timer
    id = 0;
    std::function<void()> run = callback;  // a copy: the callback may restart the timer
    // Re-armed before the callback runs, so a stop() inside it cancels the next tick.
    if (interval > 0) {
      if (auto q = queue.lock()) {
        deadline += interval;
        // With interval 100 and deadline 1000, firing at 1350 gives 1100, already past, so the
        // next tick is 1450.
        if (deadline <= q->now()) deadline = q->now() + interval;
        schedule(q);
      }
    }
    if (run) run();
  }
};

Timer::Timer() : state_(std::make_shared<State>()) {}

Timer::~Timer() { state_->cancel(); }

void Timer::start(std::chrono::milliseconds delay, std::function<void()> callback) {
  state_->cancel();
  const auto& queue = clock().timers();
  state_->callback = std::move(callback);
  state_->interval = 0;
  state_->deadline = queue->now() + std::max<qint64>(0, std::chrono::microseconds(delay).count());
  state_->schedule(queue);
}

void Timer::startPeriodic(std::chrono::milliseconds interval, std::function<void()> callback) {
  state_->cancel();
  const auto& queue = clock().timers();
  state_->callback = std::move(callback);
  // The floor of 1000 microseconds also keeps the interval above 0, which would mean a single
  // shot.
  state_->interval = std::max<qint64>(1000, std::chrono::microseconds(interval).count());
  state_->deadline = queue->now() + state_->interval;
  state_->schedule(queue);
}

void Timer::stop() { state_->cancel(); }

bool Timer::isActive() const { return state_->id != 0; }

QCoro::Task<void> sleepFor(std::chrono::milliseconds duration) {
  SharedResult<void> woken;
  Timer timer;  // dies with this frame: a destroyed sleeper is never resumed
  timer.start(duration, [&woken] { woken.complete(); });
  co_await woken.wait();
}

}  // namespace platform

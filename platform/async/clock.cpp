#include "platform/async/clock.h"

#include "platform/async/next_turn.h"
#include "platform/async/uncaught_error.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace platform {

// ---- timer queue ----

namespace detail {

quint64 TimerQueue::add(qint64 deadline, std::function<void()> callback) {
  const quint64 id = nextId_++;
  const bool earliest = byDeadline_.empty() || deadline < nextDeadline();
  byDeadline_.emplace(std::make_pair(deadline, id), std::move(callback));
  if (owner_ == nullptr) return id;
  if (deadline <= now()) {
    // Already due: on the next turn, like a zero-delay timer.
    if (!duePosted_) {
      duePosted_ = true;
      postToNextTurn([weak = weak_from_this()] {
        if (auto queue = weak.lock()) {
          queue->duePosted_ = false;
          queue->runDue();
        }
      });
    }
  } else if (earliest) {
    owner_->wakeAt(deadline);
  }
  return id;
}

void TimerQueue::cancel(qint64 deadline, quint64 id) { byDeadline_.erase(std::make_pair(deadline, id)); }

bool TimerQueue::runOneDueBy(qint64 limit) {
  if (byDeadline_.empty() || nextDeadline() > limit) return false;
  auto first = byDeadline_.begin();
  std::function<void()> callback = std::move(first->second);
  byDeadline_.erase(first);
  try {
    callback();
  } catch (...) {
    reportUncaughtError(QStringLiteral("timer"), std::current_exception());
  }
  return true;
}

void TimerQueue::runDue() {
  if (owner_ == nullptr) return;
  auto keep = shared_from_this();
  // Timers started by these callbacks that are already due fire in this round as well.
  while (owner_ != nullptr && runOneDueBy(now())) {
  }
  if (owner_ != nullptr && !byDeadline_.empty()) owner_->wakeAt(nextDeadline());
}

}  // namespace detail

// ---- clock ----

Clock::Clock() : timers_(std::make_shared<detail::TimerQueue>(*this)) {}

Clock::~Clock() { timers_->detachOwner(); }

qint64 Clock::wallMillis() const {
  // Floor division, so that times before the epoch round towards the past as well.
  const qint64 micros = wallMicros();
  return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

qint64 Clock::monotonicMillis() const { return monotonicMicros() / 1000; }

void Clock::runDueTimers() { timers_->runDue(); }

// One precise single-shot Qt timer, re-armed for the earliest deadline. It lives under the
// application object, so it goes when the application goes.
struct SystemClock::Waker {
  QPointer<QTimer> timer;
};

SystemClock::SystemClock() : waker_(std::make_unique<Waker>()) {}

SystemClock::~SystemClock() {
  if (waker_->timer) delete waker_->timer.data();
}

qint64 SystemClock::wallMicros() const {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

qint64 SystemClock::monotonicMicros() const {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::wakeAt(qint64 deadline) {
  if (!waker_->timer) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;  // no event loop: nothing can fire
    auto* timer = new QTimer(app);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [this] { runDueTimers(); });
    waker_->timer = timer;
  }
  // Whole milliseconds, rounded up: a timer never fires before its deadline (an early wake-up
  // would only re-arm, but costs a turn).
  const qint64 wait = std::max<qint64>(0, (deadline - monotonicMicros() + 999) / 1000);
  QTimer* timer = waker_->timer;
  if (timer->isActive() && timer->remainingTime() <= wait) return;
  timer->start(static_cast<int>(std::min<qint64>(wait, std::numeric_limits<int>::max())));
}

namespace {
Clock*& currentClock() {
  static SystemClock* system = new SystemClock();  // never destroyed: timers may outlive statics
  static Clock* current = system;
  return current;
}
}  // namespace

Clock& clock() { return *currentClock(); }

ScopedClockOverride::ScopedClockOverride(Clock& clock) : previous_(currentClock()) { currentClock() = &clock; }

ScopedClockOverride::~ScopedClockOverride() { currentClock() = previous_; }

ManualClock::ManualClock(qint64 wallMicros, qint64 monotonicMicros) : wall_(wallMicros), monotonic_(monotonicMicros) {}

void ManualClock::advance(std::chrono::microseconds step) {
  const qint64 target = monotonic_ + std::max<qint64>(0, step.count());
  auto queue = timers();
  while (queue->size() > 0 && queue->nextDeadline() <= target) {
    const qint64 at = std::max(monotonic_, queue->nextDeadline());
    wall_ += at - monotonic_;
    monotonic_ = at;
    queue->runOneDueBy(monotonic_);
  }
  wall_ += target - monotonic_;
  monotonic_ = target;
}

void ManualClock::stall(std::chrono::microseconds step) {
  const qint64 by = std::max<qint64>(0, step.count());
  wall_ += by;
  monotonic_ += by;
}

std::size_t ManualClock::pendingTimers() const { return timers()->size(); }

}  // namespace platform

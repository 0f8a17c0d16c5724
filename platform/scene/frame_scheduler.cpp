/*
 * Gathers callbacks and runs them in frames started by a single-shot timer on the event loop.
 * Registering a callback starts the timer if it is idle; when it fires, the frame callbacks run,
 * and the after-frame ones move to a second queue that a posted low-priority event empties. Both
 * stages swap their container out before iterating, so callbacks may register others while they
 * run.
 */
#include "platform/scene/frame_scheduler.h"

#include "platform/async/uncaught_error.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <exception>

namespace platform::scene {
namespace {

const QEvent::Type kPostFrameEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

QElapsedTimer& monotonic() {
  // Started by the first call, so times count from then and carry no calendar meaning.
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return timer;
}

template <typename F>
void guarded(const char* context, F&& call) {
  try {
    call();
  } catch (...) {
    reportUncaughtError(QString::fromLatin1(context), std::current_exception());
  }
}

}  // namespace

FrameScheduler& FrameScheduler::instance() {
  // Becomes null when the application object deletes the scheduler, so a later call makes a new
  // one instead of using a dangling pointer.
  static QPointer<FrameScheduler> scheduler;
  if (scheduler.isNull()) scheduler = new FrameScheduler(QCoreApplication::instance());
  return *scheduler;
}

FrameScheduler::FrameScheduler(QObject* parent) : QObject(parent), timer_(new QTimer(this)) {
  timer_->setSingleShot(true);
  timer_->setTimerType(Qt::PreciseTimer);
  connect(timer_, &QTimer::timeout, this, &FrameScheduler::runFrame);
}

std::chrono::microseconds FrameScheduler::now() const {
  return std::chrono::microseconds(monotonic().nsecsElapsed() / 1000);
}

std::uint64_t FrameScheduler::scheduleFrameCallback(FrameCallback callback) {
  const std::uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(callback));
  scheduleFrame();
  return id;
}

void FrameScheduler::cancelFrameCallback(std::uint64_t id) {
  // An id that already ran or was never given out erases nothing.
  callbacks_.erase(id);
  // Nothing left to run: the frame is not needed.
  if (callbacks_.empty() && postFrame_.empty()) timer_->stop();
}

void FrameScheduler::addPostFrameCallback(std::function<void()> callback) {
  postFrame_.push_back(std::move(callback));
  if (!inFrame_) scheduleFrame();  // one added by a frame callback runs after that frame
}

bool FrameScheduler::frameScheduled() const { return timer_->isActive(); }

void FrameScheduler::scheduleFrame() {
  if (timer_->isActive()) return;
  using namespace std::chrono;
  // Before the first frame the full 16 ms are waited. Later, 5 ms after the last frame's start
  // leaves 11 ms, and 40 ms after it leaves none.
  auto wait = duration_cast<milliseconds>(kFrameInterval);
  if (lastFrameStart_.count() >= 0) {
    const auto since = duration_cast<milliseconds>(now() - lastFrameStart_);
    wait = since >= kFrameInterval ? milliseconds(0) : kFrameInterval - since;
  }
  timer_->start(wait);
}

void FrameScheduler::runFrame() {
  lastFrameStart_ = now();
  ++frameCount_;
  // Callbacks registered while this frame runs belong to the next one.
  std::map<std::uint64_t, FrameCallback> due;
  // Leaves an empty map behind, so a callback that registers itself again waits for the next frame
  // instead of extending this loop.
  due.swap(callbacks_);
  inFrame_ = true;
  for (auto& entry : due) guarded("frame callback", [&] { entry.second(lastFrameStart_); });
  inFrame_ = false;
  // Widgets post their layout and update requests while the callbacks run; a low-priority event
  // posted now is delivered after them.
  for (auto& callback : postFrame_) postFrameDue_.push_back(std::move(callback));
  postFrame_.clear();
  // One event serves the whole queue, so another is not posted while one is still on its way.
  if (!postFrameDue_.empty() && !postFramePosted_) {
    postFramePosted_ = true;
    QCoreApplication::postEvent(this, new QEvent(kPostFrameEvent), Qt::LowEventPriority);
  }
}

bool FrameScheduler::event(QEvent* event) {
  if (event->type() != kPostFrameEvent) return QObject::event(event);
  runPostFrame();
  return true;
}

void FrameScheduler::runPostFrame() {
  // Cleared before the callbacks run, so that a frame running later can post its own event.
  postFramePosted_ = false;
  std::vector<std::function<void()>> due;
  due.swap(postFrameDue_);
  for (auto& callback : due) guarded("after-frame callback", [&] { callback(); });
}

}  // namespace platform::scene

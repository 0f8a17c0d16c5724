/*
 * Keeps an animation callback running by registering one frame callback at a time, each tick
 * asking for the next. The clock below measures on its own, from the platform's monotonic time.
 */
#include "platform/scene/frame_ticker.h"

#include "platform/async/clock.h"

namespace platform::scene {

FrameTicker::FrameTicker(TickCallback onTick)
    : onTick_(std::move(onTick)), self_(std::make_shared<FrameTicker*>(this)) {}

FrameTicker::~FrameTicker() { stop(); }

void FrameTicker::start() {
  if (active_) return;
  active_ = true;
  // Negative means no tick yet: the first one sets it, so that tick reports an elapsed time of 0.
  startTime_ = std::chrono::microseconds(-1);
  scheduleTick();
}

void FrameTicker::stop() {
  active_ = false;
  if (pending_ != 0) FrameScheduler::instance().cancelFrameCallback(pending_);
  pending_ = 0;
}

void FrameTicker::scheduleTick() {
  std::weak_ptr<FrameTicker*> weak = self_;
  pending_ = FrameScheduler::instance().scheduleFrameCallback([weak](std::chrono::microseconds frameTime) {
    if (auto self = weak.lock()) (*self)->tick(frameTime);
  });
}

void FrameTicker::tick(std::chrono::microseconds frameTime) {
  pending_ = 0;
  // A frame already under way has taken its callbacks out of the scheduler, where cancelling no
  // longer reaches them, so a ticker stopped during it is turned away here.
  if (!active_) return;
  if (startTime_.count() < 0) startTime_ = frameTime;
  // Ask for the next frame first: the callback may stop the ticker (or destroy it).
  scheduleTick();
  ++ticks_;
  const TickCallback callback = onTick_;  // the ticker may be destroyed inside
  callback(frameTime - startTime_);
}

void SceneClock::start() {
  startMicros_ = lastMicros_ = platform::clock().monotonicMicros();
  elapsed_ = 0;
  running_ = true;
}

void SceneClock::stop() {
  // Adds the time since the last reading before the clock stops.
  getElapsedTime();
  running_ = false;
}

double SceneClock::getDelta() {
  if (!running_) {
    start();
    return 0;
  }
  const qint64 now = platform::clock().monotonicMicros();
  const double delta = double(now - lastMicros_) / 1e6;
  lastMicros_ = now;
  // getElapsedTime() also passes through here, so it shortens what the next getDelta() returns.
  elapsed_ += delta;
  return delta;
}

double SceneClock::getElapsedTime() {
  getDelta();
  return elapsed_;
}

}  // namespace platform::scene

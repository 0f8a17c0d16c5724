#pragma once

// A ticker on the frame scheduler: while active it asks for every frame and calls its callback
// once per frame with the time since it was started. Stopping or destroying it cancels the
// frame it waits for.

#include "platform/scene/frame_scheduler.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform::scene {

class FrameTicker {
 public:
  using TickCallback = std::function<void(std::chrono::microseconds elapsed)>;

  explicit FrameTicker(TickCallback onTick);
  ~FrameTicker();
  FrameTicker(const FrameTicker&) = delete;
  FrameTicker& operator=(const FrameTicker&) = delete;

  // Starts ticking from the next frame; does nothing while active.
  void start();
  void stop();
  bool isActive() const noexcept { return active_; }
  // Ticks delivered since construction.
  std::uint64_t tickCount() const noexcept { return ticks_; }

 private:
  void scheduleTick();
  void tick(std::chrono::microseconds frameTime);

  TickCallback onTick_;
  bool active_ = false;
  std::uint64_t pending_ = 0;  // id of the frame callback waited for, 0 for none
  std::chrono::microseconds startTime_{-1};
  std::uint64_t ticks_ = 0;
  // Frame callbacks hold this weakly, so a ticker that is gone is never called.
  std::shared_ptr<FrameTicker*> self_;
};

// Seconds between calls, for animation (the scene's clock). Reads the platform's monotonic clock,
// so tests can step it. A clock that is not running starts at its next getDelta(), which gives 0.
class SceneClock {
 public:
  // Starts measuring now (elapsed time from zero).
  void start();
  void stop();
  bool running() const noexcept { return running_; }
  // Seconds since the last getDelta() (or since start).
  double getDelta();
  // Seconds since start (including the time of a running measurement).
  double getElapsedTime();

 private:
  bool running_ = false;
  qint64 startMicros_ = 0;
  qint64 lastMicros_ = 0;
  double elapsed_ = 0;
};

}  // namespace platform::scene

#pragma once

// The process's one frame scheduler for the 3D views. A frame runs only when something asked
// for one: the scheduler then fires a precise 16 ms timer, measured from the start of the
// previous frame, and runs
//   1. the frame callbacks registered for that frame (tickers), each once, with the frame's time;
//   2. then, once the layout and the paint that the frame callbacks caused have run (the
//      after-frame callbacks are posted at low priority behind the widgets' layout and update
//      requests), the after-frame callbacks registered before or during that frame.
// A callback that throws is reported to the uncaught-error sink; the others still run.
// Everything runs on the UI event loop.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class QTimer;

namespace platform::scene {

class FrameScheduler : public QObject {
  Q_OBJECT
 public:
  using FrameCallback = std::function<void(std::chrono::microseconds frameTime)>;
  static constexpr std::chrono::milliseconds kFrameInterval{16};

  // The process's scheduler (created on first use, owned by the application object).
  static FrameScheduler& instance();

  // Runs `callback` once at the next frame; the id cancels it. Schedules that frame.
  std::uint64_t scheduleFrameCallback(FrameCallback callback);
  void cancelFrameCallback(std::uint64_t id);
  // Runs `callback` once after the next frame, after its layout and paint. Schedules that frame.
  void addPostFrameCallback(std::function<void()> callback);

  bool frameScheduled() const;
  // Frames run so far.
  std::uint64_t frameCount() const noexcept { return frameCount_; }
  // Monotonic time of the scheduler: what frame callbacks receive.
  std::chrono::microseconds now() const;

 protected:
  bool event(QEvent* event) override;

 private:
  explicit FrameScheduler(QObject* parent);
  void scheduleFrame();
  void runFrame();
  void runPostFrame();

  QTimer* timer_;
  std::map<std::uint64_t, FrameCallback> callbacks_;  // in registration order (ids only grow)
  std::vector<std::function<void()>> postFrame_;      // waiting for the next frame
  std::vector<std::function<void()>> postFrameDue_;   // their frame ran; waiting for its paint
  std::uint64_t nextId_ = 1;
  std::uint64_t frameCount_ = 0;
  std::chrono::microseconds lastFrameStart_{-1};
  bool postFramePosted_ = false;
  bool inFrame_ = false;
};

}  // namespace platform::scene

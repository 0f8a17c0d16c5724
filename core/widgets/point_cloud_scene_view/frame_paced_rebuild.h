#pragma once

// Runs a rebuild at most once per frame of the 3D views, however often it is asked for. A page
// whose 3D view follows a fast stream (the arm's end-effector pose at several hundred updates a
// second) asks for its overlay frames to be rebuilt on every update; the rebuild then runs once,
// at the next frame of the process's frame scheduler (platform/scene/frame_scheduler.h), with
// whatever the stream holds by then, and that frame draws it.
//
//   FramePacedRebuild overlays([this] { applyOverlayFrames(); });
//   listener->listen(container, activeEndEffectorPoseProvider, [&](const auto&) { overlays.request(); });
//
// A request while one is waiting changes nothing. `flush` runs a waiting rebuild at once (a full
// refresh of the page that rebuilds the overlays anyway). Destroying it drops a waiting rebuild.
// Everything runs on the UI event loop.

#include <QPointer>

#include <cstdint>
#include <functional>
#include <optional>

namespace platform::scene {
class FrameScheduler;
}

namespace core {

class FramePacedRebuild {
 public:
  explicit FramePacedRebuild(std::function<void()> rebuild);
  ~FramePacedRebuild();
  FramePacedRebuild(const FramePacedRebuild&) = delete;
  FramePacedRebuild& operator=(const FramePacedRebuild&) = delete;

  // One rebuild at the next frame.
  void request();
  // A waiting rebuild runs now; nothing when none waits.
  void flush();
  // Drops a waiting rebuild.
  void cancel();
  bool pending() const { return pending_.has_value(); }
  // Rebuilds run so far (through `request` or `flush`).
  std::uint64_t rebuildCount() const { return rebuilds_; }

 private:
  void run();

  std::function<void()> rebuild_;
  QPointer<platform::scene::FrameScheduler> scheduler_;
  std::optional<std::uint64_t> pending_;  // the frame callback's id
  std::uint64_t rebuilds_ = 0;
};

}  // namespace core

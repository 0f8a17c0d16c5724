#include "core/widgets/point_cloud_scene_view/frame_paced_rebuild.h"

#include "platform/scene/frame_scheduler.h"

#include <utility>

namespace core {

FramePacedRebuild::FramePacedRebuild(std::function<void()> rebuild)
    : rebuild_(std::move(rebuild)), scheduler_(&platform::scene::FrameScheduler::instance()) {}

FramePacedRebuild::~FramePacedRebuild() { cancel(); }

void FramePacedRebuild::request() {
  if (pending_ || !scheduler_) return;
  // The callback runs inside the scheduler's frame, while this object lives: the destructor
  // cancels it first.
  pending_ = scheduler_->scheduleFrameCallback([this](std::chrono::microseconds) {
    pending_.reset();
    run();
  });
}

void FramePacedRebuild::flush() {
  if (!pending_) return;
  cancel();
  run();
}

void FramePacedRebuild::cancel() {
  if (!pending_) return;
  if (scheduler_) scheduler_->cancelFrameCallback(*pending_);
  pending_.reset();
}

void FramePacedRebuild::run() {
  ++rebuilds_;
  rebuild_();
}

}  // namespace core

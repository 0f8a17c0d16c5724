#pragma once

// When a point-cloud view has settled: its host set up, nothing loading, syncing, resizing or
// drawing, and its ticker stopped. Shared by the view's tests and the pages that embed it.

#include "core/scene/linux_arm_viewer.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view_state.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/scene_viewer.h"

namespace core::testing {

inline bool pointCloudViewIdle(PointCloudSceneViewState& state) {
  platform::scene::SceneViewer* viewer = state._viewer ? &state._viewer->viewer() : nullptr;
  return viewer && viewer->ticker() && !state.buildScheduled() && !state._reloadInFlight && !state._armLoadInFlight &&
         !state._sceneSyncScheduled && !state._rendererResizeScheduled && !viewer->ticker()->isActive() &&
         state._sceneRender && !state._sceneRender->needsRender() && !state._sceneRender->busy();
}

}  // namespace core::testing

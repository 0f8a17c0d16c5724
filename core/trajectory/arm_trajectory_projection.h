#pragma once

// The tool-tip path of a joint trajectory for the 3D arm view: a snapshot of the loaded model's
// kinematic chain (taken on the UI loop), the frames packed into one flat array on the loop in
// chunks that let input and rendering go on, and forward kinematics for every frame on a
// background worker. All of it in the scene graph's single-precision maths, in scene
// coordinates (metres, y up).

#include "core/trajectory/joint_trajectory_document.h"
#include "platform/scene/bounds.h"
#include "platform/scene/scene_math.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace platform::scene {
class SceneNode;
}

namespace core {

// The tool tip in the frame of the tool node (the node of joint 6).
inline constexpr platform::scene::Vector3 kArmToolTipOffset{0.03756246f, 0.02827643f, 0.0f};

// One link of a captured chain.
struct TrajectoryChainNode {
  int jointNumber = 0;  // 1..6, or 0 for a fixed link
  // A fixed link's local transform; a joint's output, rewritten for every frame.
  platform::scene::Matrix4 matrix;
  // A joint's local transform at capture time; the frame's angle replaces one Euler component.
  platform::scene::Vector3 position;
  platform::scene::Euler rotation;
  platform::scene::Quaternion quaternion;
  platform::scene::Vector3 scale{1, 1, 1};

  // The local matrix for the frame that starts at `offset` in the flat array `frames`. A joint
  // turns about y (joints 1 and 4), x (6) or z (2, 3, 5), joint 3 negated; its quaternion is
  // recomputed only when its angle changed since the last frame.
  const platform::scene::Matrix4& matrixForFrame(const double* frames, std::size_t offset);
};

// The chain from the scene's root down to the tool node, as copies only, so it may travel to a
// worker.
struct ArmTrajectoryKinematics {
  std::vector<TrajectoryChainNode> nodes;

  // Walks from `toolNode` up to the root: a node of `jointNodes` (joint number -> node) whose
  // matrix updates automatically becomes a joint, every other node a fixed link frozen now.
  static ArmTrajectoryKinematics capture(platform::scene::SceneNode& toolNode,
                                         const std::map<int, platform::scene::SceneNode*>& jointNodes);
};

struct ArmTrajectoryProjection {
  std::vector<float> positions;  // x, y, z of the tool tip per frame
  std::vector<float> colors;     // r, g, b per frame: green at the first frame to red at the last
  platform::scene::Box3 boundingBox;
  platform::scene::Sphere boundingSphere;
};

// The projection of `frames` (radians, six values used per frame), or none when there are
// fewer than two frames or `isCurrent` turned false at one of its checks: once before packing,
// before each chunk of 4096 frames (with one pass through the event loop between chunks) and
// before the worker starts. `isCurrent` is called on the caller's loop only. A frame of fewer
// than six values fails the projection (std::invalid_argument).
QCoro::Task<std::optional<ArmTrajectoryProjection>> projectArmTrajectory(ArmTrajectoryKinematics kinematics,
                                                                         JointFramesPtr frames,
                                                                         std::function<bool()> isCurrent);

// Forward kinematics of packed frames (six values per frame); what the worker runs.
ArmTrajectoryProjection projectPackedFrames(ArmTrajectoryKinematics kinematics, const std::vector<double>& frames);

inline constexpr std::size_t kTrajectoryPackChunk = 4096;

}  // namespace core

#pragma once

// The live arm view's markers and picking: coordinate-axes markers (the VR target frame and the
// calibrated camera frame), the pose records that key their redraws, and the joint under a tap.

#include "core/models/calibration_result.h"
#include "core/providers/pose.h"
#include "core/scene/calibration_camera_frame.h"
#include "platform/providers/async_value.h"
#include "platform/scene/scene_math.h"
#include "platform/text/json.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace platform::scene {
class Group;
class PerspectiveCamera;
class SceneNode;
}  // namespace platform::scene

namespace core {

// A pose as a scene input and change key: (qw, qx, qy, qz, x, y, z).
struct ArmPoseRecord {
  double qw = 1, qx = 0, qy = 0, qz = 0, x = 0, y = 0, z = 0;
  bool operator==(const ArmPoseRecord&) const = default;
};

// The last pose sent from a VR controller ({"x", "y", "z", "qx", "qy", "qz", "qw"}, base frame)
// as a record; none when the map is none or its "x" or "qw" is missing or null. Other missing
// values read 0.
std::optional<ArmPoseRecord> vrFrameInput(const std::optional<platform::ordered_json>& lastSentPose);
std::optional<ArmPoseRecord> feedbackPoseInput(const std::optional<Pose>& pose);

// Three unlit cylinders of length `length` and radius `radius` along +X (0x8B0000), +Y (0x00FF00)
// and +Z (0x00008B), drawn without depth test.
void addThickAxes(platform::scene::Group& group, float length, float radius);
void addSingleAxis(platform::scene::Group& group, platform::scene::Vector3 axis, std::uint32_t colour, float length,
                   float radius);

// Hidden marker groups: the VR target (axes 0.05 m with a white translucent 0.03 m sphere) and
// the calibrated camera frame (axes 0.04 m).
std::shared_ptr<platform::scene::Group> makeVrFrameMarker();
std::shared_ptr<platform::scene::Group> makeCalibrationFrameMarker();

// Shows the VR marker at the record (base frame, converted to the scene), or hides it.
void placeVrFrameMarker(platform::scene::SceneNode& marker, const std::optional<ArmPoseRecord>& record);
// Shows the camera frame at its display pose (scene frame), or hides it.
void placeCalibrationFrameMarker(platform::scene::SceneNode& marker,
                                 const std::optional<CalibrationCameraFrameTransform>& transform);

// What the calibrated camera frame is drawn from: the end-effector pose and the applied hand-eye
// matrix, both present while the frame is switched on; none otherwise (also while the result
// loads, failed, or has no matrix). A change of it redraws the frame.
struct CalibrationFrameInput {
  Pose pose;
  std::vector<std::vector<double>> matrix;
  bool operator==(const CalibrationFrameInput&) const = default;
};
std::optional<CalibrationFrameInput> calibrationFrameInput(
    bool shown, const std::optional<Pose>& pose,
    const platform::AsyncValue<std::optional<CalibrationResult>>& result);
// Shows the camera frame for the input, or hides it (no input, or a matrix that gives none).
void applyCalibrationFrame(platform::scene::SceneNode& marker, const std::optional<CalibrationFrameInput>& input);

// The joint (1..6) under the normalised device point: the nearest hit on the joint nodes and
// their descendants (hidden halos included) whose nearest bound ancestor is a joint node (searched
// in the given order); none for the background or an unbound part.
std::optional<int> pickJointAt(platform::scene::PerspectiveCamera& camera,
                               const std::vector<std::pair<int, platform::scene::SceneNode*>>& jointNodes,
                               platform::scene::Vector2 ndc);

}  // namespace core

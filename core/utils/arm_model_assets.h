#pragma once

// Which 3D arm model shows an arm, and how its gripper and mount pose it: the model asset for a
// device configuration, the gripper's jaw nodes and travel, the jaw opening of a gripper motor
// position, and the turn of the whole model for a side mount. Shared by the 3D arm view, the
// point-cloud view and the assembly page.

#include "core/models/device_config.h"

#include <QString>

#include <optional>

namespace core {

// A unit direction in a jaw node's local frame.
struct GripperAxis {
  double x = 0;
  double y = 0;
  double z = 0;

  bool operator==(const GripperAxis&) const = default;
};

// The visual parameters of one gripper model.
struct GripperVisualSpec {
  QString assetPath;      // the model asset that contains this gripper
  QString leftJawNode;    // name of the left jaw node in that model
  QString rightJawNode;
  GripperAxis leftJawAxis;   // direction in which the left jaw opens
  GripperAxis rightJawAxis;
  double jawTravel = 0;   // metres of jaw displacement at full opening

  bool operator==(const GripperVisualSpec&) const = default;
};

// The asset of the arm without a gripper.
inline constexpr char kPlainArmModelAssetPath[] = "packages/kestrix_gui_core/assets/models/arm.glb";
inline constexpr double kGripperJawTravelMeters = 0.04;

// The visual parameters of the first gripper model (arm_K5) and of every later one (arm_K5L).
const GripperVisualSpec& standardGripperVisualSpec();
const GripperVisualSpec& compactGripperVisualSpec();

// None unless the end effector is the gripper and a gripper model is set.
std::optional<GripperVisualSpec> gripperVisualSpecForDeviceConfig(const DeviceConfig& config);

// The gripper spec's asset, else the plain arm.
QString resolveArmModelAssetPath(const DeviceConfig& config);

// Jaw opening in [0, 1]: 0 without a gripper, a gripper model or a position (a position that is
// not a number counts as none); else the configuration's opening of that position, clamped.
double gripperOpenFractionFromPosition(const DeviceConfig& config, std::optional<double> position);

// Jaw displacement in metres: 0 without a gripper spec, else the open fraction × 0.04.
double gripperJawTravelMetersFromPosition(const DeviceConfig& config, std::optional<double> position);

// How the whole model is turned for the arm's mount: about the scene's X axis (radians); the
// other three components are zero for every mount, and the model stays at the origin.
struct ArmMountVisualPose {
  double rotationX = 0;
  double rotationY = 0;
  double rotationZ = 0;
  double offset = 0;

  bool operator==(const ArmMountVisualPose&) const = default;
};

// Upright: no turn. Side mount: +π/2 for the right arm slot, −π/2 for the left one.
ArmMountVisualPose armMountVisualPoseForDeviceConfig(const DeviceConfig& config);

}  // namespace core

/*
 * Turns a device configuration into what the 3D arm is drawn with: a model asset, the jaw
 * displacement and the turn of the whole model. gripperVisualSpecForDeviceConfig makes the choice
 * of gripper, and the asset path and the jaw travel both depend on it, so an arm without a gripper
 * gets the plain model and zero travel. A motor position passes through the configuration's own
 * conversion and a clamp before it is scaled to metres.
 */
#include "core/utils/arm_model_assets.h"

#include <algorithm>
#include <cmath>

namespace core {

namespace {

// The two grippers differ only in their asset: both models must name their jaw nodes G_L and G_R
// and open them along opposite z directions.
GripperVisualSpec makeSpec(const char* assetPath) {
  return GripperVisualSpec{QString::fromLatin1(assetPath), QStringLiteral("G_L"), QStringLiteral("G_R"),
                           GripperAxis{0, 0, -1}, GripperAxis{0, 0, 1}, kGripperJawTravelMeters};
}

}  // namespace

const GripperVisualSpec& standardGripperVisualSpec() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const GripperVisualSpec spec = makeSpec("packages/kestrix_gui_core/assets/models/arm_K5.glb");
  return spec;
}

const GripperVisualSpec& compactGripperVisualSpec() {
  static const GripperVisualSpec spec = makeSpec("packages/kestrix_gui_core/assets/models/arm_K5L.glb");
  return spec;
}

std::optional<GripperVisualSpec> gripperVisualSpecForDeviceConfig(const DeviceConfig& config) {
  if (config.endEffectorType != EndEffectorType::gripper || !config.gripperModel) return std::nullopt;
  // The first model has its own asset; every later one is drawn with the compact gripper.
  return *config.gripperModel == GripperModel::standardParallel ? standardGripperVisualSpec()
                                                                 : compactGripperVisualSpec();
}

QString resolveArmModelAssetPath(const DeviceConfig& config) {
  const auto spec = gripperVisualSpecForDeviceConfig(config);
  return spec ? spec->assetPath : QString::fromLatin1(kPlainArmModelAssetPath);
}

double gripperOpenFractionFromPosition(const DeviceConfig& config, std::optional<double> position) {
  if (config.endEffectorType != EndEffectorType::gripper || !config.gripperModel) return 0.0;
  // NaN is caught here and again after the conversion, because std::clamp would return it
  // unchanged.
  if (!position || std::isnan(*position)) return 0.0;
  const double fraction = config.gripperPositionToPercent(*position);
  if (std::isnan(fraction)) return 0.0;
  return std::clamp(fraction, 0.0, 1.0);
}

double gripperJawTravelMetersFromPosition(const DeviceConfig& config, std::optional<double> position) {
  if (!gripperVisualSpecForDeviceConfig(config)) return 0.0;
  // Half open gives 0.5 × 0.04 = 0.02 m.
  return gripperOpenFractionFromPosition(config, position) * kGripperJawTravelMeters;
}

ArmMountVisualPose armMountVisualPoseForDeviceConfig(const DeviceConfig& config) {
  ArmMountVisualPose pose;
  if (config.mountMode == MountMode::side) pose.rotationX = config.armSlot == ArmSlot::right ? M_PI / 2 : -M_PI / 2;
  return pose;
}

}  // namespace core

// Choosing the arm model, the gripper's jaw travel and the mount turn from a device configuration.

#include "core/utils/arm_model_assets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace core;

namespace {

DeviceConfig config(EndEffectorType type, std::optional<GripperModel> model, MountMode mount = MountMode::upright,
                    ArmSlot slot = ArmSlot::left) {
  DeviceConfig c;
  c.endEffectorType = type;
  c.gripperModel = model;
  c.mountMode = mount;
  c.armSlot = slot;
  return c;
}

TEST(ArmModelAssetsTest, ModelAndGripperFollowTheEndEffector) {
  const QString plain = QStringLiteral("packages/kestrix_gui_core/assets/models/arm.glb");
  const QString k5 = QStringLiteral("packages/kestrix_gui_core/assets/models/arm_K5.glb");
  const QString k5l = QStringLiteral("packages/kestrix_gui_core/assets/models/arm_K5L.glb");
  struct Case {
    const char* name;
    DeviceConfig config;
    QString asset;
    bool hasSpec;
  } cases[] = {
      {"no end effector", config(EndEffectorType::none, std::nullopt), plain, false},
      {"gripper without model", config(EndEffectorType::gripper, std::nullopt), plain, false},
      {"first gripper model", config(EndEffectorType::gripper, GripperModel::standardParallel), k5, true},
      {"later gripper model", config(EndEffectorType::gripper, GripperModel::compactParallel), k5l, true},
      {"screwdriver", config(EndEffectorType::screwdriver, std::nullopt), plain, false},
      {"screwdriver with a stale gripper model", config(EndEffectorType::screwdriver, GripperModel::compactParallel),
       plain, false},
      {"custom end effector", config(EndEffectorType::custom4310, std::nullopt), plain, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveArmModelAssetPath(c.config), c.asset) << c.name;
    const auto spec = gripperVisualSpecForDeviceConfig(c.config);
    ASSERT_EQ(spec.has_value(), c.hasSpec) << c.name;
    if (!spec) continue;
    EXPECT_EQ(spec->assetPath, c.asset) << c.name;
    EXPECT_EQ(spec->leftJawNode, "G_L") << c.name;
    EXPECT_EQ(spec->rightJawNode, "G_R") << c.name;
    EXPECT_EQ(spec->leftJawAxis, (GripperAxis{0, 0, -1})) << c.name;
    EXPECT_EQ(spec->rightJawAxis, (GripperAxis{0, 0, 1})) << c.name;
    EXPECT_EQ(spec->jawTravel, 0.04) << c.name;
  }
}

TEST(ArmModelAssetsTest, JawOpeningFollowsTheGripperPosition) {
  // Both gripper models run from 0.01 (fully open) to 2.2 (closed).
  const DeviceConfig k5 = config(EndEffectorType::gripper, GripperModel::standardParallel);
  const DeviceConfig k5l = config(EndEffectorType::gripper, GripperModel::compactParallel);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    DeviceConfig config;
    std::optional<double> position;
    double fraction;
    double travel;  // metres
  } cases[] = {
      {"fully open", k5, 0.01, 1.0, 0.04},
      {"closed", k5, 2.2, 0.0, 0.0},
      {"half open", k5l, 1.105, 0.5, 0.02},
      {"beyond open is clamped", k5, -3.0, 1.0, 0.04},
      {"beyond closed is clamped", k5l, 9.0, 0.0, 0.0},
      {"no position", k5, std::nullopt, 0.0, 0.0},
      {"position not a number", k5, nan, 0.0, 0.0},
      {"gripper without model", config(EndEffectorType::gripper, std::nullopt), 0.01, 0.0, 0.0},
      {"screwdriver", config(EndEffectorType::screwdriver, std::nullopt), 0.01, 0.0, 0.0},
      {"no end effector", config(EndEffectorType::none, std::nullopt), 0.5, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(gripperOpenFractionFromPosition(c.config, c.position), c.fraction, 1e-12) << c.name;
    EXPECT_NEAR(gripperJawTravelMetersFromPosition(c.config, c.position), c.travel, 1e-12) << c.name;
  }
}

TEST(ArmModelAssetsTest, SideMountTurnsTheModelTowardsItsSlot) {
  struct Case {
    MountMode mount;
    ArmSlot slot;
    double rotationX;
  } cases[] = {
      {MountMode::upright, ArmSlot::left, 0.0},
      {MountMode::upright, ArmSlot::right, 0.0},
      {MountMode::side, ArmSlot::right, M_PI / 2},
      {MountMode::side, ArmSlot::left, -M_PI / 2},
  };
  for (const Case& c : cases) {
    const ArmMountVisualPose pose =
        armMountVisualPoseForDeviceConfig(config(EndEffectorType::none, std::nullopt, c.mount, c.slot));
    EXPECT_EQ(pose, (ArmMountVisualPose{c.rotationX, 0, 0, 0})) << int(c.mount) << " " << int(c.slot);
  }
}

}  // namespace

/*
 * Pins the text and number forms of the arm enums: names read from text, wire spellings, debug
 * names, labels and codes. The slot, model, mount and end effector readers match a name exactly
 * and return a default for unknown text, so a caller cannot tell a bad value from the default.
 */
#include "core/models/arm_enums.h"

#include <gtest/gtest.h>

namespace {

using namespace core;

TEST(ArmEnums, ReadersCompareNamesExactlyAndFallBack) {
  EXPECT_EQ(armSlotFromName(QStringLiteral("right")), ArmSlot::right);
  // Case matters: "Right" is not recognised and gives left, the same result as missing text.
  EXPECT_EQ(armSlotFromName(QStringLiteral("Right")), ArmSlot::left);
  EXPECT_EQ(armSlotFromName(std::nullopt), ArmSlot::left);
  EXPECT_EQ(armModelFromName(QStringLiteral("v3")), ArmModel::v3);
  EXPECT_EQ(armModelFromName(QStringLiteral("V3")), ArmModel::v4);
  EXPECT_EQ(mountModeFromName(QStringLiteral("side")), MountMode::side);
  EXPECT_EQ(mountModeFromName(QStringLiteral("")), MountMode::upright);
  EXPECT_EQ(endEffectorTypeFromName(QStringLiteral("custom4340")), EndEffectorType::custom4340);
  EXPECT_EQ(endEffectorTypeFromName(QStringLiteral("drill")), EndEffectorType::none);
  EXPECT_EQ(gripperModelFromName(QStringLiteral("compactParallel")), GripperModel::compactParallel);
  // The gripper reader has no default and returns an empty optional. "K5" is a display label, not
  // a name, so it must not be read as one.
  EXPECT_FALSE(gripperModelFromName(QStringLiteral("K5")).has_value());
}

TEST(ArmEnums, CameraModeWireForms) {
  struct Case {
    std::optional<QString> text;
    CameraConnectionMode mode;
  };
  // "Connected" with a capital ends in auto detection, while "connected" is matched.
  const Case cases[] = {
      {QStringLiteral("auto_detect"), CameraConnectionMode::autoDetect},
      {QStringLiteral("AUTO"), CameraConnectionMode::autoDetect},
      {std::nullopt, CameraConnectionMode::autoDetect},
      {QStringLiteral("Connected"), CameraConnectionMode::autoDetect},
      {QStringLiteral("connected"), CameraConnectionMode::connected},
      {QStringLiteral("disconnected"), CameraConnectionMode::disconnected},
  };
  for (const auto& c : cases) EXPECT_EQ(cameraConnectionModeFromWire(c.text), c.mode) << c.text.value_or("<none>").toStdString();
  // The written form differs from the enumerator's name but is a spelling that the reader accepts.
  EXPECT_EQ(wireCode(CameraConnectionMode::autoDetect), QStringLiteral("auto_detect"));
  EXPECT_EQ(wireCode(CameraConnectionMode::disconnected), QStringLiteral("disconnected"));
}

TEST(ArmEnums, NamesLabelsAndCodes) {
  EXPECT_EQ(debugName(ArmSlot::left), QStringLiteral("ArmSlot.left"));
  EXPECT_EQ(debugName(EndEffectorType::custom4310), QStringLiteral("EndEffectorType.custom4310"));
  EXPECT_EQ(debugName(ArmConnectionPhase::stateSyncing), QStringLiteral("ArmConnectionPhase.stateSyncing"));
  EXPECT_EQ(name(GripperModel::standardParallel), QStringLiteral("standardParallel"));
  EXPECT_EQ(displayLabel(GripperModel::standardParallel), QStringLiteral("K5"));
  EXPECT_EQ(displayLabel(GripperModel::compactParallel), QStringLiteral("K5L"));
  // Pinned as plain numbers, so renumbering the modes fails here.
  EXPECT_EQ(code(ArmControlMode::dynamic), 1);
  EXPECT_EQ(code(ArmControlMode::precise), 4);
}

}  // namespace

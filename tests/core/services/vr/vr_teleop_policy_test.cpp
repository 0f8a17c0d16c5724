// The pose arithmetic of VR teleoperation and the trigger policy of the end effector.

#include "core/services/vr/vr_gripper_teleop_policy.h"
#include "core/services/vr/vr_hand_mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace {

using core::VrEndEffectorTeleopTarget;
using core::VrGripperTeleopPolicy;
using Json = platform::ordered_json;

const double kH = std::sqrt(0.5);  // cos 45° = sin 45°

struct Q {
  double w, x, y, z;
};
// The scalar part w goes first, in Q as well as in the arguments of vrPoseMap; aggregate values
// such as Q{0, 0, 1, 0} depend on that order.
Json pose(double x, double y, double z, Q q) { return core::vrPoseMap(x, y, z, q.w, q.x, q.y, q.z); }

// The position is the recorded one plus the hand's step since its zero: 0.4 + (1.1 - 1.0) = 0.5 in
// the second row. The orientation is q_hand ⊗ q_zeroHand⁻¹ ⊗ q_zeroEef. Quaternion products depend
// on their order, so the rows use turns about different axes, where a swapped factor changes a
// sign.
TEST(VrHandMappingTest, TargetComposition) {
  const Q identity{1, 0, 0, 0};
  // A turn by an angle about an axis has the cosine of half the angle in w and the sine of half
  // the angle on that axis, so 90° puts kH in both places.
  const Q aboutX{kH, kH, 0, 0};
  const Q aboutY{kH, 0, kH, 0};
  const Q aboutZ{kH, 0, 0, kH};
  struct Row {
    const char* name;
    Json hand;
    Json zeroHand;
    Json zeroEef;
    Json target;
  };
  const std::vector<Row> rows = {
      {"hand at its zero: the recorded pose", pose(0.1, 0.2, 0.3, aboutY), pose(0.1, 0.2, 0.3, aboutY),
       pose(0.4, -0.1, 0.5, aboutX), pose(0.4, -0.1, 0.5, aboutX)},
      {"0.1 m along x: 0.1 m along the base x", pose(1.1, 0.2, 0.3, identity), pose(1.0, 0.2, 0.3, identity),
       pose(0.4, -0.1, 0.5, aboutX), pose(0.5, -0.1, 0.5, aboutX)},
      // The hand's turn acts on the left of the recorded orientation (in the base frame), (w, x, y, z):
      // Rz(90°) ⊗ Rx(90°) = (0.5, 0.5, 0.5, 0.5); the other order gives (0.5, 0.5, -0.5, 0.5).
      {"90° about z on an end effector turned about x", pose(0, 0, 0, aboutZ), pose(0, 0, 0, identity),
       pose(0.3, 0, 0.2, aboutX), pose(0.3, 0, 0.2, Q{0.5, 0.5, 0.5, 0.5})},
      // Rx(90°) ⊗ Rz(90°) = (0.5, 0.5, -0.5, 0.5), the other order (0.5, 0.5, 0.5, 0.5); a position
      // step is not turned.
      {"90° about x on an end effector turned about z", pose(0, 0.05, 0, aboutX), pose(0, 0, 0, identity),
       pose(0.3, 0, 0.2, aboutZ), pose(0.3, 0.05, 0.2, Q{0.5, 0.5, -0.5, 0.5})},
      // From a zero at 90° about y to 180° about y: 90° about y since the zero.
      {"90° about y since a turned zero", pose(0, 0, 0, Q{0, 0, 1, 0}), pose(0, 0, 0, aboutY), pose(0.3, 0, 0.2, identity),
       pose(0.3, 0, 0.2, aboutY)},
      // Zero at Rx(90°), hand at Rz(90°) ⊗ Rx(90°): the turn since the zero is Rz(90°) exactly;
      // q_zeroHand⁻¹ on the left would give another turn.
      {"the zero's turn is taken off on the right", pose(0, 0, 0, Q{0.5, 0.5, 0.5, 0.5}), pose(0, 0, 0, aboutX),
       pose(0.3, 0, 0.2, identity), pose(0.3, 0, 0.2, aboutZ)},
  };
  for (const Row& row : rows) {
    const Json got = core::vrRelativeTargetPose(row.hand, row.zeroHand, row.zeroEef);
    for (const char* key : {"x", "y", "z", "qw", "qx", "qy", "qz"}) {
      // A whole number stored as an integer would still pass the comparison below, so the float
      // type is checked on its own. The fatal form ends the test at the first key with the wrong
      // type, before its value is read.
      ASSERT_TRUE(got[key].is_number_float()) << row.name << " " << key;
      // The tolerance absorbs rounding, as 1.1 - 1.0 is not exactly 0.1 in binary. Components are
      // compared with their signs, so the negated quaternion would fail here although it describes
      // the same rotation.
      EXPECT_NEAR(got[key].get<double>(), row.target[key].get<double>(), 1e-12) << row.name << " " << key;
    }
  }
}

// Missing position parts and qx, qy, qz become 0 and a missing qw becomes 1, so a hand without
// orientation counts as unturned. Keys that are not part of a pose, such as "side", are dropped.
TEST(VrHandMappingTest, HandPoseMapsTakeTheirDefaultsAndStayFloats) {
  EXPECT_EQ(core::vrHandPoseMap(Json{{"side", "left"}, {"x", 1}, {"qz", 0.5}}), core::vrPoseMap(1.0, 0, 0, 1, 0, 0, 0.5));
  // Json treats the integer 1 and the float 1.0 as equal, so the comparison above cannot show a
  // missed conversion; the stored type has to be asked for.
  EXPECT_TRUE(core::vrHandPoseMap(Json{{"x", 1}})["x"].is_number_float());
  // Not renormalised: a quaternion of length 2 stays so.
  const Json doubled = core::vrRelativeTargetPose(pose(0, 0, 0, Q{2, 0, 0, 0}), pose(0, 0, 0, Q{1, 0, 0, 0}),
                                                  pose(0, 0, 0, Q{1, 0, 0, 0}));
  EXPECT_EQ(doubled["qw"], 2.0);
}

// The speed limit is set for every type of end effector, though only the screwdriver rows depend
// on it. Without a model argument gripperModel stays empty, which is how the tests build a gripper
// that cannot be driven.
core::DeviceConfig config(core::EndEffectorType type, std::optional<core::GripperModel> model = std::nullopt,
                          double maxVelocity = 6.0) {
  core::DeviceConfig out;
  out.endEffectorType = type;
  out.gripperModel = model;
  out.screwdriverConfig.maxVelocity = maxVelocity;
  return out;
}

// A gripper is a target only when a model is set, while the screwdriver needs none. Custom motors
// and a missing end effector give none even with teleoperation enabled.
TEST(VrGripperTeleopPolicyTest, ActiveTarget) {
  using core::EndEffectorType;
  struct Row {
    core::DeviceConfig config;
    bool enabled;
    VrEndEffectorTeleopTarget target;
  };
  const std::vector<Row> rows = {
      {config(EndEffectorType::gripper, core::GripperModel::standardParallel), true, VrEndEffectorTeleopTarget::gripper},
      {config(EndEffectorType::gripper, core::GripperModel::compactParallel), false, VrEndEffectorTeleopTarget::none},
      {config(EndEffectorType::gripper), true, VrEndEffectorTeleopTarget::none},
      {config(EndEffectorType::screwdriver), true, VrEndEffectorTeleopTarget::screwdriver},
      {config(EndEffectorType::custom4310), true, VrEndEffectorTeleopTarget::none},
      {config(EndEffectorType::custom4340), true, VrEndEffectorTeleopTarget::none},
      {config(EndEffectorType::none), true, VrEndEffectorTeleopTarget::none},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(VrGripperTeleopPolicy::activeTarget(row.config, row.enabled), row.target)
        << core::name(row.config.endEffectorType).toStdString() << " " << row.enabled;
  }
  EXPECT_EQ(core::debugName(VrEndEffectorTeleopTarget::screwdriver), "VrEndEffectorTeleopTarget.screwdriver");
}

TEST(VrGripperTeleopPolicyTest, TriggerCurves) {
  struct Row {
    double trigger;
    double opening;
    double speed;  // with a largest speed of 6.0
  };
  const std::vector<Row> rows = {
      {0.0, 1.0, 0.0},     {0.25, 0.6464, 1.5}, {0.5, 0.40540, 3.0}, {0.75, 0.1941, 4.5},
      {1.0, 0.0, 6.0},     {-0.3, 1.0, 0.0},    {1.7, 0.0, 6.0},     {std::nan(""), 1.0, 0.0},
  };
  const core::DeviceConfig screwdriver = config(core::EndEffectorType::screwdriver);
  for (const Row& row : rows) {
    // The openings in the table are rounded, hence the tolerance of 5e-5; 0.64645 against 0.6464
    // just fits.
    EXPECT_NEAR(VrGripperTeleopPolicy::triggerToGripperPercent(row.trigger), row.opening, 5e-5) << row.trigger;
    EXPECT_DOUBLE_EQ(VrGripperTeleopPolicy::triggerToScrewdriverVelocity(screwdriver, row.trigger), row.speed) << row.trigger;
  }
  // The tolerance in the loop would accept a tiny leftover opening, so the closed end is checked
  // exactly.
  EXPECT_EQ(VrGripperTeleopPolicy::triggerToGripperPercent(1.0), 0.0) << "fully pulled closes exactly";
}

// The gripper command carries a motor position worked out by the device configuration, and the
// screwdriver command a speed with an enable flag. An end effector that cannot be driven yields no
// command at all.
TEST(VrGripperTeleopPolicyTest, Commands) {
  const core::DeviceConfig gripper = config(core::EndEffectorType::gripper, core::GripperModel::standardParallel);
  const core::DeviceConfig screwdriver = config(core::EndEffectorType::screwdriver, std::nullopt, 6.0);
  struct Row {
    const char* name;
    core::DeviceConfig config;
    double trigger;
    std::optional<Json> command;
  };
  // The 1e-6 limit applies to the speed, not to the trigger. A trigger of 1e-7 gives 6e-7, which
  // is sent as exactly 0.0 with enable off; 2e-7 gives 1.2e-6, which is above the limit and is
  // sent as it is.
  const std::vector<Row> rows = {
      {"gripper released", gripper, 0.0, Json{{"type", "set_gripper"}, {"target_pos", gripper.gripperPercentToPosition(1.0)}}},
      {"gripper halfway", gripper, 0.5,
       Json{{"type", "set_gripper"}, {"target_pos", gripper.gripperPercentToPosition(1.0 - std::pow(0.5, 0.75))}}},
      {"screwdriver halfway", screwdriver, 0.5, Json{{"type", "set_screwdriver"}, {"target_vel", 3.0}, {"enable", true}}},
      {"screwdriver released", screwdriver, 0.0, Json{{"type", "set_screwdriver"}, {"target_vel", 0.0}, {"enable", false}}},
      {"screwdriver within 1e-6", screwdriver, 1e-7, Json{{"type", "set_screwdriver"}, {"target_vel", 0.0}, {"enable", false}}},
      {"screwdriver just above 1e-6", screwdriver, 2e-7,
       Json{{"type", "set_screwdriver"}, {"target_vel", 2e-7 * 6.0}, {"enable", true}}},
      {"gripper without model", config(core::EndEffectorType::gripper), 0.5, std::nullopt},
      {"custom motor", config(core::EndEffectorType::custom4310), 0.5, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(VrGripperTeleopPolicy::buildCommand(row.config, row.trigger), row.command) << row.name;
  }
  // If both ends of the stroke mapped to one position, the gripper rows above would pass with any
  // opening, so the two must differ.
  EXPECT_NE(gripper.gripperPercentToPosition(1.0), gripper.gripperPercentToPosition(0.0)) << "a stroke to move along";
  // The tracked value has the unit of the end effector: the opening from 0 to 1 for a gripper, the
  // speed for a screwdriver (0.5 * 6.0 = 3.0). When teleoperation is disabled there is no value,
  // even with the trigger half pulled.
  EXPECT_EQ(VrGripperTeleopPolicy::trackingValueForTrigger(gripper, true, 0.0), 1.0);
  EXPECT_EQ(VrGripperTeleopPolicy::trackingValueForTrigger(screwdriver, true, 0.5), 3.0);
  EXPECT_EQ(VrGripperTeleopPolicy::trackingValueForTrigger(screwdriver, false, 0.5), std::nullopt);
}

// Times are in microseconds. A command goes out when the last time or the last value is missing,
// when the value has changed by more than 1e-6, or when 50 000 µs have passed since the last one.
// A held trigger thus repeats at a limited rate, while a change does not wait.
TEST(VrGripperTeleopPolicyTest, TheRepeatRule) {
  struct Row {
    const char* name;
    std::optional<qint64> lastAt;
    std::optional<double> lastValue;
    qint64 now;
    double value;
    bool send;
  };
  // A last time of 0 is a real time and not a sign for "never"; the "no value" row sends because
  // of its missing value. The 50 ms limit is inclusive: a gap of 49 999 is held back and 50 000 is
  // sent. A change of 2e-6 goes out after a single microsecond.
  const std::vector<Row> rows = {
      {"nothing sent yet", std::nullopt, std::nullopt, 0, 0.5, true},
      {"no time", std::nullopt, 0.5, 10, 0.5, true},
      {"no value", 0, std::nullopt, 10, 0.5, true},
      {"unchanged after 49.999 ms", 1000, 0.5, 1000 + 49999, 0.5, false},
      {"unchanged after 50 ms", 1000, 0.5, 1000 + 50000, 0.5, true},
      {"within 1e-6 counts as unchanged", 1000, 0.5, 1001, 0.5 + 9e-7, false},
      {"changed at once", 1000, 0.5, 1001, 0.5 + 2e-6, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(VrGripperTeleopPolicy::shouldSend(row.lastAt, row.lastValue, row.now, row.value), row.send) << row.name;
  }
}

}  // namespace

/*
 * Checks the rules a command must pass before it is sent, using validateArmCommand on JSON
 * commands, and the neighbouring helpers that build motion limits and check completion targets.
 * The validator reports a refusal as an optional reason, while the limit builder and the
 * completion checks throw ArmCommandException, so the tests read results in two ways. Most cases
 * sit on both sides of a boundary, so moving a limit by one step shows up as a failed row.
 */
#include "core/services/arm_command/arm_command_result.h"
#include "core/services/arm_command/arm_command_validation.h"
#include "core/services/arm_command/arm_state_completion_target.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using Json = platform::ordered_json;

struct Row {
  std::string command;  // JSON text
  const char* reason;   // "" when the command passes
};

// A fragment without outer braces: rows put the type before it and any extra key after it, so the
// extra key is the only thing that can make the move fail.
const char* const kMove = R"("target": {"type": "JOINT", "q_rad": [0,0,0,0,0,0]}, "requirements": {})";

TEST(ArmCommandValidationTest, AppliesTheRulesOfEachCommandType) {
  // Rules differ by command type, so a row proves nothing about another type. A max_vel of -3
  // passes on move_once, but enable_hold takes 40 and refuses 40.0001, 0 and -1. A null max_acc
  // passes on enable_hold, yet a null target_vel is refused on set_gripper. A seq of 1.0 is fine
  // in first_target, while stream_update refuses 2.0. Order shows as well: the CARTESIAN move with
  // a zero duration must report its target, not the duration.
  const Row rows[] = {
      {R"({"type": 5})", "invalid_command_type"},
      {R"({"type": ""})", "invalid_command_type"},
      {R"({"type": "MOVE_ONCE"})", "invalid_command_type"},
      {R"({})", "invalid_command_type"},
      {R"({"type": "get_status"})", ""},
      {R"({"type": "get_status", "x": 1})", "invalid_command_payload"},
      {R"({"type": "disable", "enable": false})", "invalid_command_payload"},
      {R"({"type": "cancel_operation", "operation_id": {}})", ""},
      {R"({"type": "cancel_operation"})", "invalid_command_payload"},
      {R"({"type": "get_operation", "operation_id": "1"})", "invalid_command_payload"},
      {R"({"type": "get_request_outcome", "request_id": "abc"})", ""},
      {R"({"type": "get_request_outcome", "request_id": 3})", "invalid_command_payload"},
      {std::string(R"({"type": "move_once", )") + kMove + "}", ""},
      {std::string(R"({"type": "move_once", )") + kMove + R"(, "_frozen_anchor_id": "a"})", "invalid_command_payload"},
      {std::string(R"({"type": "move_once", )") + kMove + R"(, "max_duration_ns": 0})", "invalid_command_payload"},
      {std::string(R"({"type": "move_once", )") + kMove + R"(, "max_duration_ns": 1.5})", "invalid_command_payload"},
      {std::string(R"({"type": "move_once", )") + kMove + R"(, "max_duration_ns": 1})", ""},
      {std::string(R"({"type": "move_once", )") + kMove + R"(, "max_vel": -3, "limits_contract": "x"})", ""},
      {R"({"type": "move_once", "target": {"type": "CARTESIAN"}, "requirements": {}, "max_duration_ns": 0})",
       "invalid_motion_target"},
      {R"({"type": "move_once", "target": {"type": "POSE"}})", "invalid_motion_target"},
      {R"({"type": "move_once", "target": [], "requirements": {}})", "invalid_motion_target"},
      {R"({"type": "enable_hold", "max_vel": 40})", ""},
      {R"({"type": "enable_hold", "max_vel": 40.0001})", "motion_limit_out_of_range"},
      {R"({"type": "enable_hold", "max_vel": 0})", "motion_limit_out_of_range"},
      {R"({"type": "enable_hold", "max_vel": -1})", "motion_limit_out_of_range"},
      {R"({"type": "enable_hold", "max_vel": "5"})", "motion_limit_out_of_range"},
      {R"({"type": "enable_hold", "max_acc": null})", ""},
      {R"({"type": "start_gravity_compensation", "max_acc": 160, "max_jerk": 200})", ""},
      {R"({"type": "start_gravity_compensation", "max_jerk": 200.5})", "motion_limit_out_of_range"},
      {R"({"type": "enable_hold", "max_omega": 1})", "invalid_command_payload"},
      {R"({"type": "start_stream", "target_type": "JOINT", "first_target": {"seq": 1, "target": {}}})", ""},
      {R"({"type": "start_stream", "target_type": "JOINT", "first_target": {"seq": 1.0, "target": {}}})", ""},
      {R"({"type": "start_stream", "target_type": "JOINT", "first_target": {"seq": 2, "target": {}}})",
       "invalid_stream_target"},
      {R"({"type": "start_stream", "target_type": "JOINTS", "first_target": {"seq": 1, "target": {}}})",
       "invalid_stream_target"},
      {R"({"type": "start_stream", "target_type": "POSE", "first_target": {"seq": 1, "target": {}}, "_frozen_anchor_id": "a"})",
       ""},
      {R"({"type": "stream_update", "operation_id": {}, "seq": 2, "target": {}})", ""},
      {R"({"type": "stream_update", "operation_id": {}, "seq": 1, "target": {}})", "invalid_stream_target"},
      {R"({"type": "stream_update", "operation_id": {}, "seq": 2.0, "target": {}})", "invalid_stream_target"},
      {R"({"type": "stream_update", "operation_id": {}, "seq": 2, "target": {}, "bogus": 1})", "invalid_command_payload"},
      {R"({"type": "set_gripper", "target_pos": 0.5})", ""},
      {R"({"type": "set_gripper", "target_pos": 0.5, "target_vel": null})", "invalid_end_effector_target"},
      {R"({"type": "set_gripper"})", "invalid_end_effector_target"},
      {R"({"type": "set_screwdriver", "enable": false})", ""},
      {R"({"type": "set_screwdriver", "target_vel": -40})", "invalid_end_effector_target"},
      {R"({"type": "set_screwdriver", "target_vel": -40, "enable": true})", ""},
      {R"({"type": "set_screwdriver", "target_vel": 41, "enable": true})", "invalid_end_effector_target"},
      {R"({"type": "set_gripper_torque", "set_zero": true, "enable": false, "target_tau": 0.0})", ""},
      {R"({"type": "set_gripper_torque", "set_zero": true, "enable": false, "target_tau": 0.1})",
       "invalid_end_effector_target"},
      {R"({"type": "set_gripper_torque", "set_zero": true, "target_tau": 0})", "invalid_command_payload"},
      {R"({"type": "set_gripper_torque", "enable": true, "set_zero": 1, "target_tau": 0})", "invalid_command_payload"},
      {R"({"type": "set_gripper_torque", "enable": false})", ""},
      {R"({"type": "set_gripper_torque", "enable": true})", "invalid_end_effector_target"},
      {R"({"type": "set_gripper_torque", "enable": true, "target_tau": 0.4})", ""},
  };
  for (const Row& row : rows) {
    const auto reason = core::validateArmCommand(Json::parse(row.command));
    // A passing command returns no reason; value_or turns that into an empty string so it can be
    // compared with the table's "".
    EXPECT_EQ(reason.value_or(QString()), QString::fromUtf8(row.reason)) << row.command;
  }
}

// A map holding a value `depth` levels down (the command itself is at depth 0).
Json nestedAt(int depth, Json leaf) {
  Json value = std::move(leaf);
  // Wraps the leaf in depth - 1 arrays: nestedAt(1) adds none and nestedAt(15) adds 14.
  // Json::array makes a one-element list explicitly, so the braces cannot be read as a copy of the
  // value.
  for (int i = 1; i < depth; ++i) value = Json::array({value});
  // Everything around "x" is a valid joint move, which leaves the nested value as the only
  // possible cause of a refusal.
  return Json{{"type", "move_once"}, {"target", {{"type", "JOINT"}, {"x", value}}}, {"requirements", Json::object()}};
}

TEST(ArmCommandValidationTest, BoundsTheShapeOfTheWholeCommand) {
  // "target" is depth 1, its "x" depth 2, so nestedAt(n) puts the leaf at depth n + 1.
  EXPECT_FALSE(core::validateArmCommand(nestedAt(15, nullptr)));
  // Fifteen arrays below "x" at depth 2 put the leaf at depth 17, one past the deepest level
  // allowed.
  EXPECT_EQ(core::validateArmCommand(nestedAt(16, nullptr)), QStringLiteral("invalid_command_payload"));
  // The same boundary without a command around it: the second argument is the depth at which the
  // value sits.
  EXPECT_TRUE(core::_isJsonSafeCommandValue(Json(nullptr), 16));
  EXPECT_FALSE(core::_isJsonSafeCommandValue(Json(nullptr), 17));

  Json command = nestedAt(1, Json::array());
  command["target"]["x"] = Json::array();
  for (int i = 0; i < 10'000; ++i) command["target"]["x"].push_back(i);
  EXPECT_FALSE(core::validateArmCommand(command));
  // The 10,001st item. The list one shorter has just passed, so its length alone causes the
  // refusal.
  command["target"]["x"].push_back(1);
  EXPECT_EQ(core::validateArmCommand(command), QStringLiteral("invalid_command_payload"));

  // Replaces the oversized list, so the command is valid again before the limit on map entries is
  // tried: 1,000 keys pass and "extra" makes 1,001.
  command["target"]["x"] = Json::object();
  for (int i = 0; i < 1'000; ++i) command["target"]["x"][std::to_string(i)] = i;
  EXPECT_FALSE(core::validateArmCommand(command));
  command["target"]["x"]["extra"] = 1;
  EXPECT_EQ(core::validateArmCommand(command), QStringLiteral("invalid_command_payload"));

  // JSON text has no way to write these numbers, so they are set in code. Placing the bad one
  // after 1.0 makes the validator look past the first element.
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    command["target"]["x"] = Json::array({1.0, bad});
    EXPECT_EQ(core::validateArmCommand(command), QStringLiteral("invalid_command_payload"));
  }
}

// A connection with the limits contract that buildTfMotionLimits accepts; the limits themselves
// vary by test, down to an empty map.
core::ArmConnection tfConnection(Json limits) {
  core::ArmConnection c;
  c.tfLimitsContract = QStringLiteral("kestrix.tf_limits.v1");
  c.cartesianLimits = std::move(limits);
  return c;
}

const Json kConfigured = {{"max_vel", 0.4},   {"max_acc", 2},     {"max_jerk", 10},
                          {"max_omega", 1.5}, {"max_alpha", 6.0}, {"max_beta", 30}};

TEST(ArmCommandValidationTest, TellsWhetherACommandCarriesMotionLimits) {
  // Presence of the key is what counts, so a null limit still answers true, while limits_contract
  // alone is not a limit.
  EXPECT_TRUE(core::hasTfLimits(Json{{"max_beta", nullptr}}));
  EXPECT_FALSE(core::hasTfLimits(Json{{"limits_contract", "x"}}));
}

TEST(ArmCommandValidationTest, BuildsMotionLimitsForPoseTargets) {
  const core::SpeedParameters speed{0.3, 0.6, 0.9};
  // Plan mode 0 takes its limits from the speed parameters. With the precise flag only max_vel is
  // sent; without it, max_acc and max_jerk follow. The configured angular limits appear in
  // neither.
  EXPECT_EQ(core::buildTfMotionLimits(tfConnection(kConfigured), speed, 0, true),
            (Json{{"limits_contract", "kestrix.tf_limits.v1"}, {"max_vel", 0.3}}));
  EXPECT_EQ(core::buildTfMotionLimits(tfConnection(kConfigured), speed, 0),
            (Json{{"limits_contract", "kestrix.tf_limits.v1"}, {"max_vel", 0.3}, {"max_acc", 0.6}, {"max_jerk", 0.9}}));
  const Json cartesian = core::buildTfMotionLimits(tfConnection(kConfigured), speed, 1);
  // Plan mode 1 scales the configured limits instead of using the speed parameters: a quarter of
  // 0.4 is 0.1, and a quarter of 30 is 7.5.
  EXPECT_DOUBLE_EQ(cartesian["max_vel"].get<double>(), 0.1);
  EXPECT_DOUBLE_EQ(cartesian["max_beta"].get<double>(), 7.5);

  struct Failure {
    core::ArmConnection connection;
    int planMode;
    bool precise;
    const char* reason;
  };
  core::ArmConnection noContract = tfConnection(kConfigured);
  noContract.tfLimitsContract = QStringLiteral("kestrix.tf_limits.v2");
  // The first row also has the bad plan mode 2, so it pins the order: the contract is checked
  // before the mode. The precise flag, accepted with mode 0 above, is refused with mode 1, which
  // also needs configured limits to scale.
  const Failure failures[] = {
      {noContract, 2, false, "tf_limits_capability_missing"},
      {tfConnection(kConfigured), 2, false, "invalid_pose_plan_mode"},
      {tfConnection(kConfigured), 1, true, "tf_requires_dynamic"},
      {tfConnection(Json::object()), 1, false, "tf_limits_configuration_missing"},
  };
  for (const Failure& f : failures) {
    try {
      core::buildTfMotionLimits(f.connection, speed, f.planMode, f.precise);
      ADD_FAILURE() << f.reason;
    } catch (const core::ArmCommandException& e) {
      EXPECT_EQ(e.reason(), QString::fromUtf8(f.reason));
    }
  }
  // 0.25 has an exact binary form, so looking it up as a double does not depend on rounding.
  EXPECT_EQ(core::kCartesianLimitProfiles().at(0.25), QStringLiteral("配置上限的 25%"));
}

TEST(ArmCommandValidationTest, ChecksCompletionTargets) {
  struct Case {
    const char* name;
    // Applied to a fresh default target, which is itself valid, so a refusal can come only from
    // this one change.
    std::function<void(core::ArmStateCompletionTarget&)> edit;
    bool valid;
  };
  // Bounds are inclusive: joint 2 passes at exactly 125 degrees, about 2.18 rad. The first four
  // pose values are the quaternion and the last three the position; a norm of 1.04 is tolerated
  // and 1.06 is not. NaN needs its own row because it compares false with everything, so a plain
  // test for values at or below zero would let it through.
  const Case cases[] = {
      {"defaults", [](auto&) {}, true},
      {"zero tolerance", [](auto& t) { t.jointTolerance = 0.0; }, false},
      {"NaN tolerance", [](auto& t) { t.velocityTolerance = std::nan(""); }, false},
      {"infinite tolerance", [](auto& t) { t.gripperTolerance = INFINITY; }, false},
      {"joint 7", [](auto& t) { t.joints[7] = 0.0; }, false},
      {"joint 5 at 1.6 rad", [](auto& t) { t.joints[5] = 1.6; }, false},
      {"joint 2 at its bound", [](auto& t) { t.joints[2] = 125 * 0.017453292519943295; }, true},
      {"quaternion of norm 1.06", [](auto& t) { t.pose = std::array<double, 7>{1.06, 0, 0, 0, 0, 0, 0}; }, false},
      {"quaternion of norm 1.04", [](auto& t) { t.pose = std::array<double, 7>{1.04, 0, 0, 0, 0.1, 0, 0}; }, true},
      {"position not finite", [](auto& t) { t.pose = std::array<double, 7>{1, 0, 0, 0, 0, NAN, 0}; }, false},
      {"gripper not finite", [](auto& t) { t.gripperPosition = INFINITY; }, false},
  };
  for (const Case& c : cases) {
    core::ArmStateCompletionTarget target;
    c.edit(target);
    bool valid = true;
    try {
      core::_validateCompletionTarget(target);
    } catch (const core::ArmCommandException& e) {
      valid = false;
      EXPECT_EQ(e.reason(), QStringLiteral("invalid_completion_target")) << c.name;
    }
    EXPECT_EQ(valid, c.valid) << c.name;
  }
  // A timeout must be positive; one millisecond is the smallest step above the refused zero in
  // this unit.
  EXPECT_THROW(core::_validateCompletionTimeout(std::chrono::milliseconds(0)), core::ArmCommandException);
  EXPECT_NO_THROW(core::_validateCompletionTimeout(std::chrono::milliseconds(1)));
}

}  // namespace

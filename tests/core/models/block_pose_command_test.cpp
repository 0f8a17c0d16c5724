/*
 * Checks the path of a pose from a block's parameter map to the command sent for it, and the way a
 * recorded pose is put back into such a map. Reading fills in defaults, checks the numbers, scales
 * the quaternion to unit length and then checks the plan mode. Building the command adds the tool
 * id and speed scale, which have checks of their own. Failures at any of these steps are
 * FormatExceptions, and their messages are compared in full.
 */
#include "core/models/block_pose_command.h"
#include "model_test_util.h"

#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace core;
using platform::ordered_json;

// The pose as text ("x y z | qw qx qy qz | mode"), or the format error.
std::string poseOrMessage(const ordered_json& params) {
  // Returning the error text as a normal result lets one table hold both accepted and refused
  // maps. The dumps print floating point numbers with a decimal point, so an input of 1 has to
  // show up as 1.0.
  try {
    const BlockPoseCommand p = BlockPoseCommand::fromDocumentParams(params);
    return ordered_json::array({p.x, p.y, p.z}).dump() + " " + ordered_json::array({p.qw, p.qx, p.qy, p.qz}).dump() +
           " " + name(p.planMode).toStdString();
  } catch (const platform::FormatException& e) {
    return e.what();
  }
}

TEST(BlockPoseCommand, ReadsParameterMaps) {
  // JSON text has no infinity, but a tree built in code can hold one, so the reader must check for
  // it.
  const double inf = std::numeric_limits<double>::infinity();
  // A missing key and a null both give the default. The quaternion (0, 3, 4, 0) has length 5 and
  // becomes (0, 0.6, 0.8, 0). Four parts of 1e-10 give a length of 2e-10, which is refused as
  // zero, and 1e200 is refused too, its square being beyond the range of a double.
  struct Case {
    ordered_json params;
    std::string result;
  } cases[] = {
      {ordered_json::object(), "[0.0,0.0,0.2] [1.0,0.0,0.0,0.0] joint"},
      {ordered_json{{"x", nullptr}, {"planMode", nullptr}, {"other", "x"}}, "[0.0,0.0,0.2] [1.0,0.0,0.0,0.0] joint"},
      {ordered_json{{"x", 1}, {"y", -2}, {"z", 0.5}, {"planMode", "cartesian"}}, "[1.0,-2.0,0.5] [1.0,0.0,0.0,0.0] cartesian"},
      {ordered_json{{"qw", 2}}, "[0.0,0.0,0.2] [1.0,0.0,0.0,0.0] joint"},
      {ordered_json{{"qw", 0}, {"qx", 3}, {"qy", 4}}, "[0.0,0.0,0.2] [0.0,0.6,0.8,0.0] joint"},
      {ordered_json{{"qw", 0}, {"qx", 0}, {"qy", 0}, {"qz", 0}}, "位姿四元数必须是有限的非零向量"},
      {ordered_json{{"qw", 1e-10}, {"qx", 1e-10}, {"qy", 1e-10}, {"qz", 1e-10}}, "位姿四元数必须是有限的非零向量"},
      {ordered_json{{"qw", 1e200}, {"qx", 1e200}}, "位姿四元数必须是有限的非零向量"},
      {ordered_json{{"x", "0.1"}}, "x 必须是有限数值"},
      {ordered_json{{"z", true}}, "z 必须是有限数值"},
      {ordered_json{{"qy", inf}}, "qy 必须是有限数值"},
      // The numbers are read before the plan mode.
      {ordered_json{{"planMode", "Cartesian"}, {"qz", "0"}}, "qz 必须是有限数值"},
      {ordered_json{{"planMode", "Cartesian"}}, "未知的位姿规划模式: Cartesian"},
      {ordered_json{{"planMode", 1}}, "未知的位姿规划模式: 1"},
      {ordered_json{{"planMode", ""}}, "未知的位姿规划模式: "},
  };
  for (const Case& c : cases) EXPECT_EQ(poseOrMessage(c.params), c.result) << c.params.dump();
}

TEST(BlockPoseCommand, BuildsTheMoveOnceCommandForBothPlanModes) {
  const BlockPoseCommand joint =
      BlockPoseCommand::fromDocumentParams(ordered_json{{"x", 0.25}, {"y", -0.1}, {"z", 0.3}, {"qw", 2}});
  // The command lists the quaternion with w last, so the input qw of 2 appears as a final 1.0
  // after scaling.
  EXPECT_EQ(joint.toMoveOnceCommand(QStringLiteral("gripper_tcp"), 0.5, 4).dump(),
            R"({"type":"move_once","target":{"type":"POSE","frame":"base","tool_id":"gripper_tcp","position_m":[0.25,-0.1,0.3],"orientation_xyzw":[0.0,0.0,0.0,1.0]},"requirements":{"path":"JOINT","mode":4,"speed_scale":0.5}})");
  EXPECT_EQ(joint.toMoveOnceCommand(QStringLiteral("t"), 1.0).at("requirements").dump(),
            R"({"path":"JOINT","mode":1,"speed_scale":1.0})");

  const BlockPoseCommand cartesian =
      BlockPoseCommand::fromDocumentParams(ordered_json{{"x", 1}, {"planMode", "cartesian"}});
  // A Cartesian path is written with mode 1 even when the caller asks for 4.
  for (const int controlMode : {1, 4}) {
    // A tool id of one space is accepted here; the test below has the empty one refused.
    const ordered_json command = cartesian.toMoveOnceCommand(QStringLiteral(" "), 0.25, controlMode);
    EXPECT_EQ(command.at("requirements").dump(), R"({"path":"CARTESIAN","mode":1,"speed_scale":0.25})");
    EXPECT_TRUE(command.at("target").at("position_m")[0].is_number_float());
    EXPECT_TRUE(command.at("requirements").at("mode").is_number_integer());
  }
}

TEST(BlockPoseCommand, RefusesAnEmptyToolIdBeforeTheSpeedScale) {
  const BlockPoseCommand pose = BlockPoseCommand::fromDocumentParams(ordered_json::object());
  const auto message = [&](const QString& tool, double scale) {
    return thrownMessage<platform::FormatException>([&] { pose.toMoveOnceCommand(tool, scale); });
  };
  EXPECT_EQ(message(QString(), 0.5), "设备未发布有效 tool_id");
  // Both arguments are bad here, and the tool id must be the one reported.
  EXPECT_EQ(message(QString(), 0.0), "设备未发布有效 tool_id");
  // The range excludes 0 and includes 1. NaN compares false with any number, so a check written as
  // "refuse if below or above" would let it through.
  for (const double scale : {0.0, -0.5, 1.0000001, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(message(QStringLiteral("t"), scale), "运动速度比例必须在 (0, 1] 范围内") << scale;
  }
}

TEST(BlockPoseCommand, RecordedPoseReplacesOnlyTheSevenNumbers) {
  const ordered_json params{{"planMode", "cartesian"}, {"x", 9}, {"note", "keep"}};
  // An existing x keeps its place in the map, missing keys are appended, and unrelated entries
  // stay. The quaternion is scaled on the way, so qz 2.0 is stored as 1.0.
  const ordered_json out = recordedBlockPoseParams(params, 0.1, 0.2, 0.3, 0.0, 0.0, 0.0, 2.0);
  EXPECT_EQ(out.dump(),
            R"({"planMode":"cartesian","x":0.1,"note":"keep","y":0.2,"z":0.3,"qw":0.0,"qx":0.0,"qy":0.0,"qz":1.0})");
  EXPECT_EQ(params.at("x"), 9);  // the caller's map is left alone
  const auto message = [](const ordered_json& p, double x, double qw) {
    return thrownMessage<platform::FormatException>([&] { recordedBlockPoseParams(p, x, 0, 0, qw, 0, 0, 0); });
  };
  EXPECT_EQ(message(params, std::nan(""), 1), "X 位置必须是有限数值");
  EXPECT_EQ(message(params, 0, 0), "位姿四元数必须是有限的非零向量");
  // The plan mode already in the map is checked as well, although the recording does not change
  // it.
  EXPECT_EQ(message(ordered_json{{"planMode", "CARTESIAN"}}, 0, 1), "未知的位姿规划模式: CARTESIAN");
  EXPECT_EQ(thrownMessage<platform::FormatException>(
                [] { recordedBlockPoseParams(ordered_json::object(), 0, std::numeric_limits<double>::infinity(), 0, 1, 0, 0, 0); }),
            "Y 位置必须是有限数值");
  // No plan mode is added to a map that had none.
  EXPECT_EQ(recordedBlockPoseParams(ordered_json::object(), 0, 0, 0, 1, 0, 0, 0).dump(),
            R"({"x":0.0,"y":0.0,"z":0.0,"qw":1.0,"qx":0.0,"qy":0.0,"qz":0.0})");
}

}  // namespace

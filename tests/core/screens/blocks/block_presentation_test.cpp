// How a block shows in every view: its description line from its parameters, the step numbers,
// the palette's groups, the ids of new blocks and the trajectory a playTrajectory block selects.

#include "core/screens/blocks/block_presentation.h"
#include "core/screens/blocks/block_programming_screen_state.h"
#include "core/screens/blocks/block_properties_panel.h"

#include "platform/text/json.h"

#include <gtest/gtest.h>

namespace {

using core::Block;
using core::BlockType;
using Json = platform::ordered_json;

// Each row builds a block from its type and parameters and compares the description with a
// literal. The empty objects show the values used for absent parameters. The numeric rows fix how
// values are cut: 0.29 opens to 28% because 0.29 * 100 is just under 29 in a double and the
// fraction is dropped, while a wait of 0.25 s is rounded up to 0.3.
TEST(BlockPresentationTest, DescriptionsFollowTheParameters) {
  struct Case {
    BlockType type;
    Json params;
    const char* description;
  } cases[] = {
      {BlockType::moveJoint, Json::object(), "J1 → 0.000 rad"},
      {BlockType::moveJoint, Json{{"jointId", 2}, {"position", 0.5}}, "J2 → 0.500 rad"},
      {BlockType::moveJoint, Json{{"jointId", 3}, {"position", -1.23456}}, "J3 → -1.235 rad"},
      {BlockType::moveJoint,
       Json{{"jointId", 4}, {"position", 0.2}, {"allJoints", {{"1", 0.1}, {"2", 0.1}, {"3", 0.1}, {"4", 0.1}, {"5", 0.1}, {"6", 0.1}}}},
       "联动姿态: 6 关节"},
      {BlockType::moveToPose, Json{{"x", 0.18}, {"y", 0.0}, {"z", 0.11}}, "X:0.18 Y:0.0 Z:0.11 (JOINT)"},
      {BlockType::moveToPose, Json{{"x", 1}, {"y", -0.25}, {"z", 0.2}, {"planMode", "cartesian"}},
       "X:1.0 Y:-0.25 Z:0.2 (CARTESIAN)"},
      {BlockType::gripper, Json::object(), "开合度: 50%"},
      {BlockType::gripper, Json{{"position", 0.29}}, "开合度: 28%"},
      {BlockType::gripper, Json{{"position", 0.999}}, "开合度: 99%"},
      {BlockType::wait, Json::object(), "1.0秒"},
      {BlockType::wait, Json{{"seconds", 0.8}}, "0.8秒"},
      {BlockType::wait, Json{{"seconds", 0.25}}, "0.3秒"},
      {BlockType::zeroGravity, Json::object(), "进入零重力示教模式"},
      {BlockType::backToZero, Json::object(), "所有关节归零"},
      {BlockType::backToInitial, Json::object(), "返回初始位置"},
      {BlockType::setSpeed, Json::object(), "速度: normal"},
      {BlockType::setSpeed, Json{{"mode", "safe"}}, "速度: safe"},
      {BlockType::playTrajectory, Json::object(), "播放: 未选择"},
      {BlockType::playTrajectory, Json{{"trajectoryName", "pick"}, {"trajectoryIndex", 0}}, "播放: pick"},
  };
  for (const Case& c : cases) {
    // The id plays no part in the description, so one id serves for the whole table. The literal
    // holds UTF-8 bytes and has to be decoded before the comparison.
    const Block block(QStringLiteral("b"), c.type, c.params);
    EXPECT_EQ(core::blockDescription(block), QString::fromUtf8(c.description)) << c.params.dump();
  }
}

// The palette is flattened to one line per group, so a changed title, a renamed block, another
// order or a block moved to a different group shows up in a single comparison.
TEST(BlockPresentationTest, LabelsGroupsAndStepNumbers) {
  QStringList palette;
  for (const core::BlockPaletteGroup& group : core::blockPaletteGroups()) {
    QStringList members;
    for (BlockType type : group.types) members << core::blockDisplayName(type);
    palette << group.title + QStringLiteral(": ") + members.join(QStringLiteral(", "));
  }
  EXPECT_EQ(palette, (QStringList{QStringLiteral("运动控制: 关节移动, 位姿移动, 返回零位, 返回初始"),
                                  QStringLiteral("末端与示教: 夹爪控制, 零重力模式, 播放轨迹"),
                                  QStringLiteral("流程与参数: 等待延时, 速度模式")}));
  // The argument is the zero-based index and the number shown is one more, padded to two digits: 0
  // gives 01, 9 gives 10, and 99 simply grows to 100.
  EXPECT_EQ(core::blockStepNumber(0), QStringLiteral("01"));
  EXPECT_EQ(core::blockStepNumber(9), QStringLiteral("10"));
  EXPECT_EQ(core::blockStepNumber(99), QStringLiteral("100"));
}

// Mended: a block added within the same millisecond as another gets the next free number.
TEST(BlockPresentationTest, NewBlockIdsNeverRepeat) {
  // The ids leave a gap at 1002, which tells a search for the next free number apart from taking
  // the highest id plus one.
  const std::vector<Block> blocks{Block(QStringLiteral("1000"), BlockType::wait), Block(QStringLiteral("1001"), BlockType::wait),
                                  Block(QStringLiteral("1003"), BlockType::wait)};
  EXPECT_EQ(core::nextBlockId({}, 1000), QStringLiteral("1000"));
  EXPECT_EQ(core::nextBlockId(blocks, 999), QStringLiteral("999"));
  // 1000 and 1001 are taken, so the search stops at 1002. The call above it keeps 999, although
  // higher ids exist, because that number is free.
  EXPECT_EQ(core::nextBlockId(blocks, 1000), QStringLiteral("1002"));
  EXPECT_EQ(core::nextBlockId(blocks, 1003), QStringLiteral("1004"));
}

TEST(BlockPresentationTest, TheSelectedTrajectoryByIndexThenByName) {
  // The lookup needs just the names and their positions, b at 0 and a at 1, so the entries carry
  // no trajectory.
  const std::vector<core::JointTrajectoryEntry> library{{QStringLiteral("b"), nullptr}, {QStringLiteral("a"), nullptr}};
  struct Case {
    Json params;
    std::optional<int> selected;
  } cases[] = {
      {Json{{"trajectoryIndex", 3}, {"trajectoryName", "a"}}, 1},   // the index fell out: found by name
      {Json{{"trajectoryIndex", 0}, {"trajectoryName", "a"}}, 0},   // an index in range wins
      {Json{{"trajectoryIndex", -1}, {"trajectoryName", ""}}, std::nullopt},
      {Json{{"trajectoryIndex", 1.0}, {"trajectoryName", "zz"}}, std::nullopt},  // not an integer
      {Json{{"trajectoryName", "b"}}, 0},
  };
  // Index 3 lies outside the two entries, so the name a decides and gives 1; index 0 is in range
  // and wins although its entry is called b. The value 1.0 is a JSON float and is not taken as an
  // index, and as no entry is called zz, nothing is selected.
  for (const Case& c : cases) EXPECT_EQ(core::_resolveSelectedTrajectoryIndex(c.params, library), c.selected) << c.params.dump();
}

}  // namespace

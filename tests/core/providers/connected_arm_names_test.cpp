// How connected arms are told apart: each arm once in the list, and the name that sets an arm
// apart from another connected arm of the same name (two single-arm controllers call their arm
// alike), in a table; the log's full name.

#include "core/providers/connected_arm_names.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// The default arm id is the same for each arm built here, as with two controllers that name their
// arm alike; the serial is what differs.
ArmConnection arm(const char* serial, ArmSlot slot, const char* displayName, const char* armId = "left_arm") {
  ArmConnection a;
  a.serial = QString::fromUtf8(serial);
  a.slot = slot;
  a.displayName = QString::fromUtf8(displayName);
  a.armId = QString::fromUtf8(armId);
  return a;
}

// Four map entries give three arms: first stands in both maps but is listed once, while sideOnly
// has no arm id and comes from the slot map, after those with an id. It shares the right side with
// second, and neither may be dropped for that.
TEST(ConnectedArmNamesTest, EachConnectedArmIsListedOnceByArmIdThenBySide) {
  const ArmConnection first = arm("SIMARM0001", ArmSlot::left, "Sim Left");
  const ArmConnection second = arm("OTHERARM0001", ArmSlot::right, "Sim Left", "left_arm@OTHERARM0001");
  const ArmConnection sideOnly = arm("LEGACY01", ArmSlot::right, "Old", "");
  const std::vector<ArmConnection> listed = connectedArmList(
      ByArmId<ArmConnection>{{first.armId, first}, {second.armId, second}},
      BySlot<ArmConnection>{{ArmSlot::left, first}, {ArmSlot::right, sideOnly}});
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].serial, first.serial);
  EXPECT_EQ(listed[1].serial, second.serial);
  EXPECT_EQ(listed[2].serial, sideOnly.serial);
}

TEST(ConnectedArmNamesTest, AnArmWhoseNameAnotherSharesIsToldApart) {
  const ArmConnection left = arm("SIMARM0001", ArmSlot::left, "Sim Left");
  const ArmConnection right = arm("OTHERARM0001", ArmSlot::right, "Sim Left");
  const ArmConnection other = arm("SIMARM0002", ArmSlot::right, "Sim Right");
  const ArmConnection sameSide = arm("THIRD0001", ArmSlot::left, "Sim Left");
  ArmConnection unnamed = arm("NONAME01", ArmSlot::left, "  ");
  unnamed.remoteDisplayName = QStringLiteral("Bench arm");
  struct Row {
    const char* name;
    ArmConnection arm;
    // Includes the arm being named, which must not count as another arm of the same name.
    std::vector<ArmConnection> connected;
    const char* shown;
  };
  // The side is added when it is enough to tell the arms apart; with both on the left the serial
  // takes its place. A blank display name gives way to the controller's name.
  const Row rows[] = {
      {"alone", left, {left}, "Sim Left"},
      {"names differ", left, {left, other}, "Sim Left"},
      {"name shared, sides differ (left)", left, {left, right}, "Sim Left · 左臂"},
      {"name shared, sides differ (right)", right, {left, right}, "Sim Left · 右臂"},
      {"name shared in the same side", left, {left, sameSide}, "Sim Left · SIMARM0001"},
      {"no display name: the controller's name", unnamed, {unnamed, left}, "Bench arm"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(distinctArmName(row.arm, row.connected), QString::fromUtf8(row.shown));
  }
  // With neither name set, the serial is the last resort.
  EXPECT_EQ(armOwnName(arm("SIMARM0009", ArmSlot::left, "")), QStringLiteral("SIMARM0009"));
  // The log name takes no list of connected arms, so side and serial are given without knowing of
  // a clash.
  EXPECT_EQ(armLogName(right), QStringLiteral("Sim Left（右臂，序列号 OTHERARM0001）"));
}

}  // namespace
}  // namespace core

// A side holds one arm: which connected arm holds a side for an arm of another serial, and the
// refusal's text, which names that arm and says what to do.

#include "core/services/discovery/arm_side_claim.h"

#include <gtest/gtest.h>

namespace core {
namespace {

ArmConnection arm(const char* serial, ArmSlot slot, const char* armId) {
  ArmConnection a;
  a.serial = QString::fromUtf8(serial);
  a.slot = slot;
  a.displayName = QStringLiteral("Sim Left");
  a.armId = QString::fromUtf8(armId);
  return a;
}

TEST(ArmSideClaimTest, TheArmOfAnotherSerialInTheSideHoldsIt) {
  const ArmConnection first = arm("SIMARM0001", ArmSlot::left, "left_arm");
  const ArmConnection right = arm("OTHERARM0001", ArmSlot::right, "left_arm@OTHERARM0001");
  const ByArmId<ArmConnection> byArmId{{first.armId, first}, {right.armId, right}};
  // (An arm known by arm id only: its side entry went astray, it still holds its side.)
  const BySlot<ArmConnection> bySlot{{ArmSlot::right, right}};
  struct Row {
    const char* name;
    ArmSlot side;
    const char* serial;
    const char* holder;  // none: free
  };
  const Row rows[] = {
      {"another controller's left_arm in the left side", ArmSlot::left, "THIRD0001", "SIMARM0001"},
      {"the right side", ArmSlot::right, "THIRD0001", "OTHERARM0001"},
      {"the arm itself does not hold its side against itself", ArmSlot::left, "SIMARM0001", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<ArmConnection> holder = armHoldingSide(byArmId, bySlot, row.side, QString::fromUtf8(row.serial));
    if (row.holder == nullptr) {
      EXPECT_FALSE(holder.has_value());
    } else {
      ASSERT_TRUE(holder.has_value());
      EXPECT_EQ(holder->serial, QString::fromUtf8(row.holder));
    }
  }
  EXPECT_FALSE(armHoldingSide({}, {}, ArmSlot::left, QStringLiteral("THIRD0001")).has_value());
}

TEST(ArmSideClaimTest, TheRefusalNamesTheHolderAndTheWayOut) {
  const ArmConnection holder = arm("SIMARM0001", ArmSlot::left, "left_arm");
  const QString serial = QStringLiteral("OTHERARM0001");
  EXPECT_EQ(armSideTakenText(holder, ArmSlot::left, serial, true),
            QStringLiteral("左臂已被 Sim Left（序列号 SIMARM0001）占用，序列号 OTHERARM0001 的机械臂不能再连接到左臂。"
                           "请在这台机械臂的“设备配置”中把“机械臂位置”改为“右臂”，保存后再连接。"));
  EXPECT_EQ(armSideTakenText(holder, ArmSlot::left, serial, false),
            QStringLiteral("左臂已被 Sim Left（序列号 SIMARM0001）占用，序列号 OTHERARM0001 的机械臂不能再连接到左臂。"
                           "右臂也已有机械臂连接，请先断开一台机械臂后再连接。"));
  EXPECT_EQ(armSideTakenText(arm("OTHERARM0001", ArmSlot::right, "left_arm@OTHERARM0001"), ArmSlot::right,
                             QStringLiteral("THIRD0001"), true),
            QStringLiteral("右臂已被 Sim Left（序列号 OTHERARM0001）占用，序列号 THIRD0001 的机械臂不能再连接到右臂。"
                           "请在这台机械臂的“设备配置”中把“机械臂位置”改为“左臂”，保存后再连接。"));
}

}  // namespace
}  // namespace core

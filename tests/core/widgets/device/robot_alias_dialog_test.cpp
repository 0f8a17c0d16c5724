// The rename dialog and the address choice, driven by their keys.

#include "core/widgets/device/robot_alias_dialog.h"

#include "core/widgets/design_test_support.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/testing/test_support.h"

#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using design_test::byKey;
using design_test::click;
using testing_support::runTask;
using testing_support::waitUntil;

// Both prompts are coroutines: a test starts one without awaiting it, finds its widgets by key,
// acts on them, and only then collects the answer with runTask(). Awaiting first would block,
// because the answer comes from the click or key press. std::nullopt means that the user backed
// out, while an empty string is a real answer that selects the default name. Before opening
// another dialog, the tests wait until the previous overlay has left the window.
class RobotAliasDialogTest : public ::testing::Test {
 protected:
  QLineEdit* field() { return byKey<QLineEdit>(window.get(), "discovery.name-input"); }
  bool closed() {
    return waitUntil([&] { return window->findChild<LumaverilDialogOverlay*>() == nullptr; });
  }

  LumaverilMotionOverride still{false};
  std::unique_ptr<QWidget> window = design_test::shownWindow();
};

TEST_F(RobotAliasDialogTest, EachWayOutAnswersItsName) {
  struct Case {
    const char* name;
    QString initial;
    // Null and empty differ here: QString() leaves the field as it opened, while "" clears it
    // before the button is pressed.
    QString typed;  // replaces the field's text unless null
    const char* button;
    std::optional<QString> answer;
  } cases[] = {
      {"save trims", "左臂", " 包装工位 ", "discovery.name.save", QString("包装工位")},
      {"save of an emptied field is the default name", "左臂", "", "discovery.name.save", QString("")},
      {"reset", "左臂", QString(), "discovery.name.reset", QString("")},
      {"cancel", "左臂", "右臂", "discovery.name.cancel", std::nullopt},
      {"save keeps what was there", "左臂", QString(), "discovery.name.save", QString("左臂")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = showRobotAliasDialog(window.get(), c.initial, c.initial, "SN-1");
    ASSERT_NE(field(), nullptr);
    EXPECT_EQ(field()->text(), c.initial);
    if (!c.typed.isNull()) field()->setText(c.typed);
    click(byKey(window.get(), QString::fromLatin1(c.button)));
    EXPECT_EQ(runTask(std::move(answer)), c.answer);
    EXPECT_TRUE(closed());
  }
}

TEST_F(RobotAliasDialogTest, ContentsFocusLimitAndTheBarrier) {
  auto answer = showRobotAliasDialog(window.get(), "", "SN-1", "SN-1");
  ASSERT_NE(field(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return field()->hasFocus(); }));
  // No name to go back from: no "恢复默认".
  EXPECT_EQ(byKey(window.get(), "discovery.name.reset"), nullptr);
  EXPECT_EQ(byKey<LumaverilLabel>(window.get(), "discovery.name.current")->text(), QStringLiteral("当前显示名称：SN-1"));
  EXPECT_EQ(field()->placeholderText(), QStringLiteral("例如：左臂、包装工位、测试机 1"));
  auto* counter = byKey<LumaverilLabel>(window.get(), "discovery.name.counter");
  EXPECT_EQ(counter->text(), "0/24");
  QTest::keyClicks(field(), QString(30, QChar('x')));
  // Of the 30 characters typed the first 24 stay, and the counter follows the kept text.
  EXPECT_EQ(field()->text(), QString(24, QChar('x')));
  EXPECT_EQ(counter->text(), "24/24");
  // A character of two units cut at the limit leaves nothing of itself behind.
  field()->setText(QString(23, QChar('x')) + QStringLiteral("🤖"));
  // The emoji takes two UTF-16 units, so the text is 25 units long; a plain cut at 24 would keep
  // half of it. The whole character goes, leaving 23.
  EXPECT_EQ(field()->text(), QString(23, QChar('x')));
  // Enter saves, as "保存" does.
  QTest::keyClick(field(), Qt::Key_Return);
  EXPECT_EQ(runTask(std::move(answer)), QString(23, QChar('x')));
  ASSERT_TRUE(closed());

  auto dismissed = showRobotAliasDialog(window.get(), "左臂", "", "SN-1");
  EXPECT_EQ(byKey(window.get(), "discovery.name.current"), nullptr);
  auto* overlay = window->findChild<LumaverilDialogOverlay*>();
  ASSERT_NE(overlay, nullptr);
  // The point lies in the overlay's corner, outside the dialog box, so the click lands on the
  // barrier and answers like a cancel.
  click(overlay, QPoint(4, 4));
  EXPECT_EQ(runTask(std::move(dismissed)), std::nullopt);
}

TEST_F(RobotAliasDialogTest, AddressChoice) {
  // No address and a single address are both settled without the user, so these calls can be run
  // at once with no click.
  EXPECT_EQ(runTask(chooseAddressForAction(window.get(), {}, "m", "t")), std::nullopt);
  EXPECT_EQ(runTask(chooseAddressForAction(window.get(), {"10.0.0.7"}, "m", "t")), QString("10.0.0.7"));
  EXPECT_EQ(window->findChild<LumaverilDialogOverlay*>(), nullptr);  // no dialog for one address

  auto picked = chooseAddressForAction(window.get(), {"10.0.0.7", "192.168.1.7"}, "检测到多个地址", "选择命名 IP");
  // Buttons are numbered from 0 in the order of the list, so index 1 is the second address.
  auto* second = byKey<LumaverilDialogButton>(window.get(), "discovery.address.1");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->label(), "192.168.1.7");
  EXPECT_EQ(byKey<LumaverilDialogButton>(window.get(), "discovery.address.0")->label(), "10.0.0.7");
  click(second);
  EXPECT_EQ(runTask(std::move(picked)), QString("192.168.1.7"));
  ASSERT_TRUE(closed());

  auto cancelled = chooseAddressForAction(window.get(), {"10.0.0.7", "192.168.1.7"}, "m", "t");
  click(byKey(window.get(), "discovery.address.cancel"));
  // Cancelling gives the same std::nullopt as an empty list, so a caller cannot tell the two apart
  // from the answer.
  EXPECT_EQ(runTask(std::move(cancelled)), std::nullopt);
}

}  // namespace

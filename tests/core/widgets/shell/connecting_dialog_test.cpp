/*
 * Drives two dialogs inside a real host window: a progress dialog tied to a lease, and a setup
 * question answered through a task. For the first, show() takes a lease token and opens an
 * overlay, further calls change the text in that same overlay, and dismiss() closes it as long as
 * its token is still the current one. For the second, each test starts the task, works the
 * controls it finds by key, and then runs the task to its end to read the answer. Both groups
 * count overlays through one helper, so a dialog that is already on its way out does not count as
 * open.
 */
#include "core/widgets/shell/connecting_dialog.h"
#include "core/widgets/design_test_support.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/device/single_arm_setup_dialog.h"
#include "platform/testing/test_support.h"

#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>

using core::ArmSetupConfiguration;
using design_test::byKey;
using design_test::click;
using testing_support::runTask;
using testing_support::waitUntil;

namespace {

// The search covers the whole widget tree below the window. An overlay that has begun to close can
// still be a child for a while, so it is skipped here.
int openOverlays(QWidget* window) {
  int open = 0;
  for (auto* overlay : window->findChildren<LumaverilDialogOverlay*>()) {
    if (!overlay->isClosing()) ++open;
  }
  return open;
}

class ConnectingDialogTest : public ::testing::Test {
 protected:
  QString shownMessage() const {
    auto* text = byKey<LumaverilParagraph>(window.get(), QStringLiteral("discovery.connecting.message"));
    return text != nullptr ? text->text() : QStringLiteral("<none>");
  }

  // Member order matters: the override is in force before the window is built and outlives it, and
  // the dialog's initialiser reads the window declared above it.
  LumaverilMotionOverride still{false};
  std::unique_ptr<QWidget> window = design_test::shownWindow();
  ConnectingDialog* dialog = new ConnectingDialog(window.get());
};

TEST_F(ConnectingDialogTest, TwoShowsGiveOneDialogWithTheSecondText) {
  EXPECT_EQ(dialog->message(), QStringLiteral("正在检查设备的有线和 Wi-Fi 地址..."));
  dialog->show(QStringLiteral("SIMARM0001"), QStringLiteral("SIMARM0001"));
  // Without a third argument show() replaces the initial text with this two-line one.
  EXPECT_EQ(shownMessage(), QStringLiteral("正在启动机械臂驱动进程\n通常需要 5-15 秒，请耐心等待"));
  auto* frame = byKey<LumaverilDialogFrame>(window.get(), QStringLiteral("discovery.connecting"));
  ASSERT_NE(frame, nullptr);
  // The name equals the serial number here, which gives the longer title; a name of its own, as in
  // the last check of this test, is shown as "正在连接 左臂".
  EXPECT_EQ(frame->frameOptions().title, QStringLiteral("正在连接机械臂 SIMARM0001"));
  EXPECT_EQ(frame->frameOptions().subtitle, QStringLiteral("序列号：SIMARM0001"));
  EXPECT_FALSE(frame->hasFooter());

  dialog->show(QStringLiteral("左臂"), QStringLiteral("SIMARM0001"), QStringLiteral("正在选择机械臂..."));
  EXPECT_EQ(openOverlays(window.get()), 1);
  EXPECT_EQ(shownMessage(), QStringLiteral("正在选择机械臂..."));
  // Still the first token: showing again while open reuses the lease and does not acquire another.
  EXPECT_EQ(dialog->token(), 1);

  dialog->updateMessage(QStringLiteral("正在等待机械臂状态..."));
  EXPECT_EQ(shownMessage(), QStringLiteral("正在等待机械臂状态..."));
  EXPECT_TRUE(window->grab().save(testing_support::artefactDir().filePath(QStringLiteral("connecting_dialog.png"))));

  // Neither the barrier nor Escape closes it.
  auto* overlay = window->findChild<LumaverilDialogOverlay*>();
  // A point in the overlay's corner, outside the centred frame, so the click lands on the barrier.
  click(overlay, QPoint(4, 4));
  QTest::keyClick(overlay, Qt::Key_Escape);
  EXPECT_FALSE(overlay->isClosing());

  dialog->dismiss();
  EXPECT_EQ(openOverlays(window.get()), 0);
  EXPECT_FALSE(dialog->lease().isActive());
  // Closed: the text no longer changes, and a second dismissal does nothing.
  dialog->updateMessage(QStringLiteral("迟到的进度"));
  // The message keeps the last text set while the dialog was open.
  EXPECT_EQ(dialog->message(), QStringLiteral("正在等待机械臂状态..."));
  dialog->dismiss();
  EXPECT_EQ(connectingDialogTitle(QStringLiteral("左臂"), QStringLiteral("SN")), QStringLiteral("正在连接 左臂"));
}

TEST_F(ConnectingDialogTest, ALateDismissalClosesNoNewerDialog) {
  dialog->show(QStringLiteral("A"), QStringLiteral("SN1"));
  const std::optional<int> first = dialog->token();
  ASSERT_TRUE(first.has_value());
  // Another dialog took the lease (a newer attempt): the old token is no longer current.
  const int newer = dialog->lease().acquire();
  // dismiss() works with the token from its own show(). That token has been overtaken, so the
  // overlay stays open and the newer holder keeps its lease.
  dialog->dismiss();
  EXPECT_EQ(openOverlays(window.get()), 1);  // nothing was closed
  EXPECT_EQ(dialog->lease().activeToken(), newer);
  EXPECT_TRUE(dialog->lease().release(newer));
}

TEST_F(ConnectingDialogTest, ARouteClosedElsewhereCompletesTheLease) {
  dialog->show(QStringLiteral("A"), QStringLiteral("SN1"));
  ASSERT_TRUE(dialog->lease().isActive());
  // The window goes: the dialog's route ends without a dismissal.
  auto* overlay = window->findChild<LumaverilDialogOverlay*>();
  delete overlay;
  // The lease may end on a later turn of the event loop, so the test waits for it and does not
  // check straight after the delete.
  ASSERT_TRUE(waitUntil([&] { return !dialog->lease().isActive(); }));
  EXPECT_FALSE(dialog->token().has_value());
  dialog->dismiss();  // nothing left to close
  // The next attempt opens a new dialog.
  dialog->show(QStringLiteral("A"), QStringLiteral("SN1"));
  // Token numbers go on counting across leases and do not restart at 1, so a token kept from the
  // ended attempt cannot match the new one.
  EXPECT_EQ(dialog->token(), 2);
  EXPECT_EQ(openOverlays(window.get()), 1);
  dialog->dismiss();
}

TEST_F(ConnectingDialogTest, NothingHappensWhileThePageIsNotMounted) {
  bool mounted = false;
  dialog->setPageChecks([&] { return mounted; }, [] { return false; });
  // The first page check answers false, so show() returns without a trace: no overlay, no lease,
  // and the text "x" is not even stored.
  dialog->show(QStringLiteral("A"), QStringLiteral("SN1"), QStringLiteral("x"));
  EXPECT_EQ(openOverlays(window.get()), 0);
  EXPECT_EQ(dialog->message(), QStringLiteral("正在检查设备的有线和 Wi-Fi 地址..."));
  EXPECT_FALSE(dialog->lease().isActive());
}

class SingleArmSetupDialogTest : public ::testing::Test {
 protected:
  // Finds the control anew on each call, because every chooseSingleArmSetup() builds its own
  // dialog.
  QComboBox* combo(const char* key) { return byKey<QComboBox>(window.get(), QString::fromLatin1(key)); }
  LumaverilDialogButton* button(const char* key) {
    return byKey<LumaverilDialogButton>(window.get(), QString::fromLatin1(key));
  }

  LumaverilMotionOverride still{false};
  std::unique_ptr<QWidget> window = design_test::shownWindow();
};

TEST_F(SingleArmSetupDialogTest, ContinueNeedsBothChoices) {
  struct Case {
    int model;  // index: V3, V4
    int mount;  // index: 正装, 左侧装, 右侧装
    // Expected model, mount and side. An upright arm still reports "left"; the two side mounts
    // share "side" and differ in the last field alone.
    ArmSetupConfiguration answer;
  } cases[] = {
      {0, 0, {"v3", "upright", "left"}},
      {1, 1, {"v4", "side", "left"}},
      {1, 2, {"v4", "side", "right"}},
  };
  for (const Case& c : cases) {
    // The dialog is already in the window when this call returns, so its controls can be looked up
    // before the task is run.
    auto task = chooseSingleArmSetup(window.get(), QStringLiteral("SIMARM0001"));
    QComboBox* model = combo("discovery.setup.model");
    QComboBox* mount = combo("discovery.setup.mount");
    LumaverilDialogButton* proceed = button("discovery.setup.continue");
    ASSERT_TRUE(model && mount && proceed);
    // Nothing is preselected, which is why the placeholder texts are visible and the button starts
    // disabled.
    EXPECT_EQ(model->currentIndex(), -1);
    EXPECT_EQ(model->placeholderText(), QStringLiteral("选择型号"));
    EXPECT_EQ(mount->placeholderText(), QStringLiteral("选择安装方向"));
    EXPECT_FALSE(proceed->isEnabled());
    model->setCurrentIndex(c.model);
    EXPECT_FALSE(proceed->isEnabled());
    click(proceed);  // disabled: no answer yet
    mount->setCurrentIndex(c.mount);
    EXPECT_TRUE(proceed->isEnabled());
    if (c.mount == 2) {
      EXPECT_TRUE(window->grab().save(testing_support::artefactDir().filePath(QStringLiteral("single_arm_setup_dialog.png"))));
    }
    click(proceed);
    EXPECT_EQ(runTask(std::move(task)), std::optional<ArmSetupConfiguration>(c.answer)) << c.model << "/" << c.mount;
    // Waits until the overlay is deleted, not merely closing. Otherwise the next round could find
    // the old dialog's combo boxes under the same keys.
    ASSERT_TRUE(waitUntil([&] { return openOverlays(window.get()) == 0 && !window->findChild<LumaverilDialogOverlay*>(); }));
  }
}

TEST_F(SingleArmSetupDialogTest, CancelAnswersNothing) {
  auto task = chooseSingleArmSetup(window.get(), QStringLiteral("SIMARM0001"));
  auto* frame = byKey<LumaverilDialogFrame>(window.get(), QStringLiteral("discovery.setup.dialog"));
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->frameOptions().title, QStringLiteral("选择当前机械臂配置"));
  // Both choices are made first, so the empty answer comes from the cancel button and not from an
  // incomplete form.
  combo("discovery.setup.model")->setCurrentIndex(1);
  combo("discovery.setup.mount")->setCurrentIndex(0);
  auto* cancel = button("discovery.setup.cancel");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->label(), QStringLiteral("取消"));
  click(cancel);
  EXPECT_EQ(runTask(std::move(task)), std::nullopt);
}

}  // namespace

// A stop-and-disable that the arm does not confirm, against the simulated controller in stepped
// time: the arm does not show itself disabled although its state is fresh, or its state frames
// have stopped. While it waits, the feedback banner says so all along (its retries included) in
// words that fit the case, and the joint page's controls and the VR switch look and report fenced;
// a VR stop over two arms names the arm that may still be enabled. Once the arm confirms, all of
// it goes.

#include "core/providers/connected_arm_names.h"
#include "core/screens/arm_command_feedback_banner.h"
#include "core/screens/joint/joint_control_screen.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/diagnostics/gui_snapshot.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "tests/core/screens/vr/vr_teleop_fixture.h"
#include "tests/support/widget_keys.h"

#include <QAbstractButton>
#include <QVBoxLayout>

namespace {

using namespace vr_test;
using core::ArmSlot;
using testing_support::byKey;
using testing_support::click;

// Whether the UI snapshot of `root` reports the control `id` enabled; none when it lists no such
// control.
std::optional<bool> reportedEnabled(QWidget* root, const std::string& id) {
  for (const auto& control : core::collectGuiSnapshot(root).value("controls", platform::ordered_json::array())) {
    if (control.value("id", std::string()) == id) return control.value("enabled", false);
  }
  return std::nullopt;
}

class StopDisablePendingTest : public VrTeleopFixture {
 protected:
  // The banner over the joint page, bound to the active arm, as the shell lays them out.
  void openBannerAndJointPage() {
    window = std::make_unique<QWidget>();
    window->resize(1400, 900);
    auto* layout = new QVBoxLayout(window.get());
    banner = new ArmCommandFeedbackBanner(container);
    layout->addWidget(banner);
    joints = new JointControlScreen(container, nullptr, false);
    layout->addWidget(joints, 1);
    window->show();
    ASSERT_TRUE(
        stepUntil([&] { return joints->state().binding().has_value() && joints->state().slidersInitialized(); }, 5s));
  }
  // The text of the banner's line `key` while it shows, else the empty text.
  QString bannerLine(const char* key) const {
    auto* label = byKey<LumaverilLabel>(banner, QString::fromLatin1(key));
    return label != nullptr && label->isVisibleTo(window.get()) ? label->text() : QString();
  }
  QAbstractButton* release() const { return byKey<QAbstractButton>(joints, QStringLiteral("joint.enable-release")); }
  // "Sim Left（左臂）"
  QString named(ArmSlot slot) {
    return core::armOwnName(*container.read(core::connectedArmsProvider).value(slot)) + QStringLiteral("（") +
           core::armSideWord(slot) + QStringLiteral("）");
  }

  std::unique_ptr<QWidget> window;
  ArmCommandFeedbackBanner* banner = nullptr;
  JointControlScreen* joints = nullptr;
};

TEST_F(StopDisablePendingTest, WhileTheArmDoesNotConfirmItIsSaidAllAlongInWordsThatFitAndTheControlsLookFenced) {
  struct Row {
    const char* name;
    std::function<void(bool)> fault;
    bool stateFresh;
    // Disables sent while the fault lasts: again and again while the state is fresh; once (over
    // the open link, from what is known) while no frame comes.
    std::size_t minDisables;
    std::size_t maxDisables;
  };
  const Row rows[] = {
      {"the arm does not show itself disabled", [&](bool on) { sim->setDisableNeverConfirms(0, on); }, true, 2, SIZE_MAX},
      {"its state frames stopped", [&](bool on) { sim->setFramesPaused(0, on); }, false, 1, 1},
  };
  ASSERT_NO_FATAL_FAILURE(connectArms(1));
  ASSERT_NO_FATAL_FAILURE(openBannerAndJointPage());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!joints->state().armActive()) {
      click(release());  // "使能"
      ASSERT_TRUE(stepUntil([&] { return armEnabled(0) && joints->state().armActive(); }, 5s));
    }
    row.fault(true);
    const std::size_t disablesBefore = sent("disable", 0).size();
    click(release());  // "释放": the page's stop-and-disable
    ASSERT_TRUE(stepUntil(
        [&] { return coordinator(0)->stopAndDisablePending() && coordinator(0)->stopAndDisableFailure(); }, 15s));
    const QString words = core::describeStopDisablePending(row.stateFresh);
    ASSERT_TRUE(stepUntil([&] { return bannerLine("fault.stop-disable") == words; }, 1s))
        << bannerLine("fault.stop-disable").toStdString();

    // Through two retries of the stop and disable: said at every step, the controls fenced.
    int steps = 0;
    int said = 0;
    int fenced = 0;
    stepUntil(
        [&] {
          ++steps;
          said += bannerLine("fault.stop-disable") == words ? 1 : 0;
          fenced += !release()->isEnabled() && reportedEnabled(joints, "key:joint.enable-release") == false ? 1 : 0;
          return false;
        },
        25s);
    EXPECT_EQ(said, steps) << "the banner said it at " << said << " of " << steps << " steps";
    EXPECT_EQ(fenced, steps) << "the release looked or reported open at " << steps - fenced << " steps";
    EXPECT_EQ(bannerLine("fault.command-error"), QString()) << "the attempts' own failures say no more";
    EXPECT_EQ(byKey<LumaverilParagraph>(joints, QStringLiteral("joint.enable-hint"))->text(),
              QStringLiteral("停止和失能尚未得到确认，确认前不能操作机械臂"));
    const std::size_t disables = sent("disable", 0).size() - disablesBefore;
    EXPECT_GE(disables, row.minDisables);
    EXPECT_LE(disables, row.maxDisables);

    // The arm takes the stop and disable: nothing of it is said or fenced any more.
    row.fault(false);
    ASSERT_TRUE(stepUntil([&] { return !coordinator(0)->stopAndDisablePending() && armDisabled(0); }, 30s));
    ASSERT_TRUE(stepUntil([&] { return bannerLine("fault.stop-disable").isEmpty() && release()->isEnabled(); }, 1s));
    EXPECT_EQ(reportedEnabled(joints, "key:joint.enable-release"), std::optional<bool>(true));
    EXPECT_EQ(release()->text(), QStringLiteral("使能"));
  }
}

TEST_F(StopDisablePendingTest, AVrStopOverTwoArmsNamesTheArmThatMayStillBeEnabledAndFencesTheSwitch) {
  ASSERT_NO_FATAL_FAILURE(connectArms(2));
  write(core::vrDualArmModeProvider, true);
  VRTeleoperationScreen* page = openPage();
  ASSERT_NO_FATAL_FAILURE(switchTo(true));
  sim->setDisableNeverConfirms(1, true);
  ASSERT_NO_FATAL_FAILURE(switchTo(false));
  ASSERT_TRUE(stepUntil([&] { return state().stopUnconfirmed() && coordinator(1)->stopAndDisablePending(); }, 5s));
  EXPECT_TRUE(armDisabled(0));
  EXPECT_TRUE(armEnabled(1));

  // The warning names the right arm alone, with what follows for it; switching on is fenced.
  auto* toggle = byKey<QAbstractButton>(page, QStringLiteral("vr.enable.switch"));
  ASSERT_TRUE(stepUntil([&] { return !toggle->isEnabled(); }, 1s));
  EXPECT_EQ(reportedEnabled(page, "key:vr.enable.switch"), std::optional<bool>(false));
  EXPECT_EQ(byKey(page, QStringLiteral("vr.stop.warning"))->property("text").toString(),
            QStringLiteral("VR 停止保持未得到设备确认：") + named(ArmSlot::right) +
                QStringLiteral("可能仍处于使能状态，请保持连接并检查机械臂状态。"));
  EXPECT_EQ(byKey(page, QStringLiteral("vr.stop.detail"))->property("text").toString(),
            QStringLiteral("VR 已结束。") + named(ArmSlot::right) +
                QStringLiteral("：状态反馈正常，但未显示已失能，正在自动再次停止并失能，直到得到确认。"));

  // The arm takes it: the warning goes and the switch is open again.
  sim->setDisableNeverConfirms(1, false);
  ASSERT_TRUE(stepUntil([&] { return !state().stopUnconfirmed() && armDisabled(1); }, 30s));
  ASSERT_TRUE(stepUntil([&] { return toggle->isEnabled(); }, 1s));
  EXPECT_FALSE(byKey(page, QStringLiteral("vr.stop.warning"))->isVisibleTo(page));
  EXPECT_EQ(reportedEnabled(page, "key:vr.enable.switch"), std::optional<bool>(true));
}

}  // namespace

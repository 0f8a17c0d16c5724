// The device-configuration dialog: the pending rule as a table, the dialog's fields and refusals
// driven by their keys, and saves against the simulated controller with the arm connected (a
// gain change stays local; a custom end effector is applied in a maintenance window and the arm
// comes back), not connected (stays pending) and losing its connection during the apply.

#include "core/screens/discovery/device_config_dialog.h"

#include "core/services/diagnostics/gui_snapshot.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/device/device_config_sections.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "tests/core/screens/sim_page_fixture.h"

#include <QDir>
#include <QFile>
#include <QLayout>
#include <QLineEdit>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

using core::CustomEndEffectorConfig;
using core::DeviceConfig;
using core::EndEffectorType;
using sim_page::SimPageTest;
using namespace std::chrono_literals;
using discovery_test::settle;
using screen_test::shownToast;
using testing_support::click;
using testing_support::waitUntil;

// Checks how the device-configuration dialog judges, stores and applies an arm's settings. The
// rule that marks an end effector as pending is tested alone as a table; the other tests drive the
// dialog on the real discovery page against the simulator. The dialog runs as a detached coroutine
// that raises a flag when it ends, so a flag still false means the dialog has not finished. Each
// of these tests calls start() first, then arranges the stored configuration or the connection it
// needs, and opens the dialog after that. Outcomes are read from the widgets, the stored
// configuration and the requests the simulator received.
DeviceConfig withType(EndEffectorType type, bool pending = false) {
  DeviceConfig config;
  config.endEffectorType = type;
  if (type == EndEffectorType::gripper) config.gripperModel = core::GripperModel::standardParallel;
  config.endEffectorConfigPending = pending;
  return config;
}

// The rows pin down that a change is pending when a custom end effector stands on either side and
// the type or its own settings differ, or when the stored configuration was pending already.
// Gripper to screwdriver is not pending, while custom4310 to none is, although nothing custom
// remains.
TEST(DeviceConfigPendingRule, Table) {
  const DeviceConfig gripper = withType(EndEffectorType::gripper);
  DeviceConfig gripperSofter = gripper;
  gripperSofter.gripperFeedforwardKp = 2;
  // Changes three fields at once that have nothing to do with the end effector, so a single row
  // shows that none of them makes it pending.
  DeviceConfig moved = gripper;
  moved.armSlot = core::ArmSlot::right;
  moved.cameraConnectionMode = core::CameraConnectionMode::disconnected;
  moved.developerMode = true;
  const DeviceConfig custom = withType(EndEffectorType::custom4310);
  DeviceConfig stronger = custom;
  stronger.customEndEffector.strength = 5;
  DeviceConfig longer = custom;
  longer.customEndEffector.strokeMax = 2.5;
  DeviceConfig shorter = custom;
  shorter.customEndEffector.strokeMin = 0.2;
  DeviceConfig customMoved = custom;
  customMoved.mountMode = core::MountMode::side;
  struct Row {
    const char* name;
    DeviceConfig stored;
    DeviceConfig next;
    bool pending;
  };
  // In the last two rows the next configuration has the same type as the stored one and its own
  // flag is false, so the true result can come only from the stored flag. A pending mark is not
  // lost by saving again.
  const Row rows[] = {
      {"gripper gain only", gripper, gripperSofter, false},
      {"slot, camera, developer", gripper, moved, false},
      {"gripper to screwdriver", gripper, withType(EndEffectorType::screwdriver), false},
      {"gripper to custom4310", gripper, custom, true},
      {"custom4310 to none", custom, withType(EndEffectorType::none), true},
      {"custom4310 to custom4340", custom, withType(EndEffectorType::custom4340), true},
      {"custom strength", custom, stronger, true},
      {"custom stroke max", custom, longer, true},
      {"custom stroke min", custom, shorter, true},
      {"custom unchanged, mount moved", custom, customMoved, false},
      {"already pending, unchanged", withType(EndEffectorType::custom4340, true), withType(EndEffectorType::custom4340), true},
      {"already pending, gripper", withType(EndEffectorType::gripper, true), gripper, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(core::isEndEffectorConfigPending(row.stored, row.next), row.pending) << row.name;
  }
}

class DeviceConfigDialogTest : public SimPageTest {
 public:
  // Opens the dialog for the simulated arm; `done` turns true when it has closed.
  std::shared_ptr<bool> open(std::optional<QString> ip = QStringLiteral("127.0.0.1")) {
    // Shared between the test and the coroutine, because the coroutine runs on after this function
    // has returned and may finish after the caller has let go of the flag.
    auto done = std::make_shared<bool>(false);
    platform::detach(
        [](QPointer<DiscoveryScreen> page, std::optional<QString> ip, QString serial, std::shared_ptr<bool> flag)
            -> QCoro::Task<void> {
          // The lambda takes everything as parameters and captures nothing. Parameters are copied
          // into the coroutine's frame, while captures would die with the temporary lambda at the
          // first suspension. The QPointer reads null if the page is gone before the call.
          if (page) co_await page->_showDeviceConfigDialog(QStringLiteral("测试臂"), ip, serial);
          *flag = true;
        }(QPointer<DiscoveryScreen>(page.get()), ip, serial(), done),
        QStringLiteral("test device configuration"));
    settle();
    // An EXPECT and not an ASSERT, since an ASSERT can only be used in a function that returns
    // void.
    EXPECT_TRUE(dialogOpen(QStringLiteral("settings.dialog")));
    return done;
  }
  void chooseType(EndEffectorType type) {
    // Picks the entry by the enum name stored as its data, so the choice does not depend on the
    // caption shown.
    screen_test::choose(inDialog<QComboBox>(QStringLiteral("settings.eef")), core::name(type), Qt::UserRole);
    settle();
  }
  void save() {
    click(inDialog(QStringLiteral("settings.save")));
    settle();
  }
  void type(const QString& key, const QString& text) {
    auto* field = inDialog<QLineEdit>(key);
    ASSERT_NE(field, nullptr) << key.toStdString();
    // With the old text selected, the first key replaces it. Otherwise "-13" would be typed into
    // the middle or the end of the "0.01" already there.
    field->selectAll();
    QTest::keyClicks(field, text);
    settle();
  }
  // The notice of the open dialog: shown over it (the window's own notices lie under its barrier).
  std::optional<screen_test::ShownToast> dialogToast() {
    for (auto* overlay : page->window()->findChildren<LumaverilDialogOverlay*>()) {
      if (overlay->isClosing()) continue;
      // Looks among the overlay's direct children, so a host nested deeper in the dialog is not
      // taken for the dialog's own.
      auto* host = overlay->findChild<LumaverilToastHost*>(QStringLiteral("lumaveril.toast.host"), Qt::FindDirectChildrenOnly);
      if (host != nullptr && host->current() != nullptr && !host->current()->isClosed()) {
        return screen_test::toastOf(*host->current());
      }
    }
    return std::nullopt;
  }
  // Counts the requests of one type that the simulator still has on record. Tests that connect the
  // arm first and want to see the dialog's requests alone clear the record before opening it.
  long count(const std::string& type) {
    const auto types = sim->controlRequestTypes();
    return std::count(types.begin(), types.end(), type);
  }
};

TEST_F(DeviceConfigDialogTest, AnUnknownSerialShowsTheDefaultConfiguration) {
  start();
  open();
  EXPECT_EQ(inDialog<QComboBox>(QStringLiteral("settings.eef"))->currentData().toString(), QStringLiteral("none"));
  EXPECT_EQ(inDialog<QComboBox>(QStringLiteral("settings.camera"))->currentData().toString(), QStringLiteral("autoDetect"));
  EXPECT_EQ(inDialog<QComboBox>(QStringLiteral("settings.slot"))->currentData().toString(), QStringLiteral("left"));
  EXPECT_EQ(inDialog<QComboBox>(QStringLiteral("settings.mount"))->currentData().toString(), QStringLiteral("upright"));
  // Found by its type alone, as no key is given for it.
  auto* model = inDialog<LumaverilSegmentedControl>(QString());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->current(), 1);  // V4
  EXPECT_FALSE(inDialog(QStringLiteral("settings.gripper"))->isVisible());
  // The two sections are absent in different ways: the gripper section exists but is hidden, while
  // the custom section is not created until a custom type is chosen. A visibility check on the
  // latter would go through a null pointer.
  EXPECT_EQ(inDialog(QStringLiteral("settings.custom")), nullptr);
  EXPECT_FALSE(inDialog(QStringLiteral("settings.admin-section"))->isVisible());
  EXPECT_FALSE(inDialog(QStringLiteral("settings.load-error"))->isVisible());
}

// The UI snapshot names each drop-down by its caption first, not by the value it shows alone.
TEST_F(DeviceConfigDialogTest, TheSnapshotNamesEachDropDownByItsCaption) {
  start();
  open();
  // The gripper model is one of the drop-downs looked up below, and its section is hidden for
  // other types.
  chooseType(EndEffectorType::gripper);
  const platform::ordered_json snapshot = core::collectGuiSnapshot(inDialog(QStringLiteral("settings.eef"))->window());
  const std::pair<const char*, const char*> captions[] = {
      {"key:settings.slot", "机械臂位置"}, {"key:settings.mount", "安装方式"},     {"key:settings.eef", "末端执行器"},
      {"key:settings.gripper-model", "夹爪型号"}, {"key:settings.camera", "末端相机"}, {"key:settings.developer", "开发者模式"},
  };
  for (const auto& [id, caption] : captions) {
    // Stays null when no control has the id, which the ASSERT below reports by name instead of
    // comparing an empty label.
    platform::ordered_json found;
    for (const auto& control : snapshot.value("controls", platform::ordered_json::array())) {
      if (control.value("id", std::string()) == id) found = control;
    }
    ASSERT_FALSE(found.is_null()) << id;
    // (A drop-down's label goes on with the value it shows.)
    EXPECT_EQ(QString::fromStdString(found.value("label", std::string())).section(u' ', 0, 0).toStdString(), caption) << id;
  }
}

// Whatever end effector is chosen, the dialog's rows keep one even spacing: a section that shows
// nothing leaves no gap behind.
TEST_F(DeviceConfigDialogTest, TheRowsKeepOneSpacingForEveryEndEffector) {
  start();
  open();
  // Ends on none again, so the spacing is also checked after sections have been shown and hidden,
  // not just in the fresh dialog.
  for (const EndEffectorType type : {EndEffectorType::none, EndEffectorType::custom4310, EndEffectorType::gripper,
                                     EndEffectorType::screwdriver, EndEffectorType::none}) {
    chooseType(type);
    QWidget* body = inDialog(QStringLiteral("settings.body"));
    ASSERT_NE(body, nullptr);
    std::vector<QRect> rows;
    for (QWidget* child : body->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      // A section without height is left out of the list, but a gap it still takes up is not: its
      // neighbours would then lie two spacings apart and fail the comparison below.
      if (child->isVisible() && child->height() > 0) rows.push_back(child->geometry());
    }
    // findChildren gives the order of the object tree, which need not be the order on screen.
    std::sort(rows.begin(), rows.end(), [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
    // Guards the loop below, which would pass without comparing anything if no rows were found.
    ASSERT_GE(rows.size(), 4u) << core::name(type).toStdString();
    for (std::size_t i = 1; i < rows.size(); ++i) {
      // QRect::bottom() is top + height - 1, hence the further 1. A row at top 0 with height 40
      // has bottom 39; if the next starts at 52, the gap is 52 - 39 - 1 = 12.
      EXPECT_EQ(rows[i].top() - rows[i - 1].bottom() - 1, body->layout()->spacing())
          << core::name(type).toStdString() << " row " << i;
    }
  }
}

TEST_F(DeviceConfigDialogTest, ASwitchOfTypeClearsTheGripperModelAndSaveAsksForIt) {
  start();
  // withType gives a gripper the standard parallel model, which is the entry at index 0 checked
  // after opening.
  setConfig(withType(EndEffectorType::gripper));
  const auto done = open();
  EXPECT_EQ(inDialog<QComboBox>(QStringLiteral("settings.gripper-model"))->currentIndex(), 0);
  chooseType(EndEffectorType::screwdriver);
  EXPECT_TRUE(inDialog(QStringLiteral("settings.screwdriver"))->isVisible());
  chooseType(EndEffectorType::gripper);
  // An index of -1 means that nothing is selected. Coming back to the gripper does not bring the
  // stored model back, so the operator has to choose it anew.
  EXPECT_EQ(inDialog<QComboBox>(QStringLiteral("settings.gripper-model"))->currentIndex(), -1);
  save();
  const auto toast = dialogToast();
  ASSERT_TRUE(toast.has_value());
  EXPECT_EQ(toast->message, QStringLiteral("请选择夹爪型号"));
  EXPECT_EQ(toast->tone, LumaverilTone::warning);
  EXPECT_TRUE(toast->key.startsWith(QStringLiteral("settings.gripper-notice.")));
  EXPECT_FALSE(*done);
  // The refused save wrote nothing: the store still has the model that the dialog itself has
  // dropped.
  EXPECT_EQ(storedConfig().gripperModel, core::GripperModel::standardParallel);
}

// Mended: a save that could not be written (a full disk) said so in a toast under the open
// dialog, so the operator saw nothing. It shows over the dialog, which stays open.
TEST_F(DeviceConfigDialogTest, ASaveThatCannotBeWrittenSaysSoOverTheDialog) {
  start();
  // The first load must be over before the folder takes the file's place, or the load would
  // already run into it and the test would no longer be about the save.
  testing_support::runTask(c().notifier(core::robotDeviceConfigsProvider)->firstLoadDone());
  const auto done = open();
  // A folder in the file's place: the file cannot be read again before the write, nor replaced.
  ASSERT_TRUE(QDir().mkpath(tempDir.filePath("kestrix_gui/robot_device_configs.json/inside")));
  chooseType(EndEffectorType::screwdriver);
  save();
  // The write is reported asynchronously, so the notice is waited for. The checks after it show
  // that the dialog neither finished nor closed.
  ASSERT_TRUE(waitUntil([&] { return dialogToast().has_value(); }));
  EXPECT_TRUE(dialogToast()->message.startsWith(QStringLiteral("本地设备配置读取或保存失败："))) << dialogToast()->message.toStdString();
  EXPECT_EQ(dialogToast()->tone, LumaverilTone::danger);
  EXPECT_FALSE(*done);
  EXPECT_TRUE(dialogOpen(QStringLiteral("settings.dialog")));
}

TEST_F(DeviceConfigDialogTest, InvalidStrokesKeepSaveWithoutEffect) {
  start();
  const auto done = open();
  chooseType(EndEffectorType::custom4310);
  ASSERT_NE(inDialog(QStringLiteral("settings.custom")), nullptr);
  EXPECT_EQ(inDialog<QLineEdit>(QStringLiteral("settings.custom.stroke-min"))->text(), QStringLiteral("0.01"));
  EXPECT_EQ(inDialog<QLineEdit>(QStringLiteral("settings.custom.stroke-max"))->text(), QStringLiteral("2.2"));
  struct Row {
    QString min;
    QString max;
  };
  // One row for each reason to refuse: a minimum above the maximum, a minimum too low, and text
  // that is not a number. As -12.5 is accepted further down with the same maximum of 2.2, the
  // lower limit lies between -13 and -12.5.
  const Row rows[] = {{QStringLiteral("2.2"), QStringLiteral("0.01")},
                      {QStringLiteral("-13"), QStringLiteral("2.2")},
                      {QStringLiteral("-"), QStringLiteral("2.2")}};
  for (const Row& row : rows) {
    type(QStringLiteral("settings.custom.stroke-min"), row.min);
    type(QStringLiteral("settings.custom.stroke-max"), row.max);
    EXPECT_TRUE(inDialog(QStringLiteral("settings.custom.invalid"))->isVisible()) << row.min.toStdString();
    save();
    EXPECT_FALSE(*done) << row.min.toStdString();
    // No configuration was stored in this test, so the type reads as the default none for as long
    // as no save goes through.
    EXPECT_EQ(storedConfig().endEffectorType, EndEffectorType::none) << row.min.toStdString();
  }
  // Only the minimum is typed again; the maximum keeps the 2.2 of the last row. The warning must
  // go away without a save.
  type(QStringLiteral("settings.custom.stroke-min"), QStringLiteral("-12.5"));
  EXPECT_FALSE(inDialog(QStringLiteral("settings.custom.invalid"))->isVisible());
}

TEST_F(DeviceConfigDialogTest, TheLoadErrorShowsAsAWarningInsetAndSaveStillWrites) {
  start();
  // The load has to finish first, so that its own result cannot overwrite the error set by hand on
  // the next line.
  testing_support::runTask(c().notifier(core::robotDeviceConfigsProvider)->firstLoadDone());
  c().notifier(core::robotDeviceConfigLoadErrorProvider).set(std::make_exception_ptr(std::runtime_error("denied")));
  const auto done = open();
  EXPECT_TRUE(inDialog(QStringLiteral("settings.load-error"))->isVisible());
  // Clearing and setting the error while the dialog is open shows that the inset follows the
  // provider and is not fixed at opening.
  c().notifier(core::robotDeviceConfigLoadErrorProvider).set(nullptr);
  settle();
  EXPECT_FALSE(inDialog(QStringLiteral("settings.load-error"))->isVisible());
  // Set again so that the save below happens with the error still standing.
  c().notifier(core::robotDeviceConfigLoadErrorProvider).set(std::make_exception_ptr(std::runtime_error("denied")));
  settle();
  click(inDialog(QStringLiteral("settings.developer")));
  settle();
  EXPECT_TRUE(inDialog(QStringLiteral("settings.admin-section"))->isVisible());
  save();
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  EXPECT_TRUE(storedConfig().developerMode);
}

TEST_F(DeviceConfigDialogTest, AnEntryThatCannotBeReadIsNamedAndTheOtherArmsKeepTheirs) {
  start();
  // This arm's stored entry is refused; another arm's beside it reads.
  ASSERT_TRUE(QDir().mkpath(tempDir.filePath("kestrix_gui")));
  const QString file = tempDir.filePath("kestrix_gui/robot_device_configs.json");
  {
    // The inner scope closes the file, which flushes it to disk before the provider reads it
    // again.
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QStringLiteral(R"({"%1":{"customEndEffector":{"strength":6,"stroke_min":0,"stroke_max":1}},)"
                             R"("OTHER":{"endEffectorType":"screwdriver"}})")
                  .arg(serial())
                  .toUtf8());
  }
  // Makes the provider load afresh, so that it takes in the file just written and not what it held
  // before.
  c().invalidate(core::robotDeviceConfigsProvider);
  testing_support::runTask(c().notifier(core::robotDeviceConfigsProvider)->firstLoadDone());
  EXPECT_EQ(c().notifier(core::robotDeviceConfigsProvider)->configForSerial(QStringLiteral("OTHER")).endEffectorType,
            EndEffectorType::screwdriver);

  const auto done = open();
  ASSERT_NE(inDialog(QStringLiteral("settings.load-error")), nullptr);
  EXPECT_TRUE(inDialog(QStringLiteral("settings.load-error"))->isVisible());
  EXPECT_EQ(inDialog<LumaverilParagraph>(QStringLiteral("settings.load-error.text"))->text(),
            QStringLiteral("以下机械臂的设备配置无法读取，已按默认值处理: ") + serial() +
                QStringLiteral("。保存时原配置文件会另存备份。"));
  chooseType(EndEffectorType::screwdriver);
  save();
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  // The new file holds both arms; the refused one is kept aside as it was.
  QFile written(file);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  const platform::ordered_json stored = platform::ordered_json::parse(written.readAll().toStdString());
  // Both arms must be in the new file. Writing out only the arm being edited would lose the other
  // one's screwdriver.
  EXPECT_EQ(stored.size(), 2u) << stored.dump();
  EXPECT_EQ(stored["OTHER"]["endEffectorType"], "screwdriver");
  EXPECT_EQ(stored[serial().toStdString()]["endEffectorType"], "screwdriver");
  // Exactly one copy is set aside for the one save.
  EXPECT_EQ(QDir(tempDir.filePath("kestrix_gui")).entryList({"*.unreadable-*"}, QDir::Files).size(), 1);
  EXPECT_TRUE(c().read(core::robotDeviceConfigUnreadableSerialsProvider).isEmpty());
}

// Mended: a file cut short was described at load as "请检查文件权限后重试保存", which points at
// permissions; the inset names what is wrong with the file.
TEST_F(DeviceConfigDialogTest, AFileCutShortIsSaidToBeCutShort) {
  start();
  ASSERT_TRUE(QDir().mkpath(tempDir.filePath("kestrix_gui")));
  {
    QFile out(tempDir.filePath("kestrix_gui/robot_device_configs.json"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The text stops inside a string value, so the JSON ends before its quotes and braces are
    // closed.
    out.write(R"({"OTHER":{"endEffectorType":"screwdr)");
  }
  c().invalidate(core::robotDeviceConfigsProvider);
  testing_support::runTask(c().notifier(core::robotDeviceConfigsProvider)->firstLoadDone());
  open();
  EXPECT_TRUE(inDialog(QStringLiteral("settings.load-error"))->isVisible());
  EXPECT_EQ(inDialog<LumaverilParagraph>(QStringLiteral("settings.load-error.text"))->text(),
            QStringLiteral("本地设备配置读取失败，原有记录尚未恢复：文件“robot_device_configs.json”不完整，内容在末尾中断。"
                           "保存时原配置文件会另存备份。"));
  // A picture to look at; nothing is compared with it.
  page->window()->grab().save(testing_support::artefactDir().filePath(QStringLiteral("device_config_dialog_cut_short.png")));
}

TEST_F(DeviceConfigDialogTest, AGainChangeOfAConnectedArmIsStoredWithoutSendingAnything) {
  start();
  setConfig(withType(EndEffectorType::gripper));
  connectArm();
  // Connecting sends control requests of its own, which would spoil the check below that the save
  // sent none.
  sim->clearControlRequestTypes();
  const auto done = open();
  inDialog<LumaverilSlider>(QStringLiteral("settings.gripper-parameter"))->setValue(2);
  settle();
  EXPECT_EQ(inDialog<LumaverilStatusPill>(QStringLiteral("settings.gripper-parameter.value"))->label(), QStringLiteral("力度 2"));
  save();
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  EXPECT_EQ(storedConfig().gripperFeedforwardKp, 2);
  EXPECT_FALSE(storedConfig().endEffectorConfigPending);
  EXPECT_TRUE(sim->controlRequestTypes().empty());
  // The arm is still listed as connected, so storing a gain did not take the link down either.
  EXPECT_TRUE(c().read(core::connectedArmInstancesProvider).contains(armId()));
}

TEST_F(DeviceConfigDialogTest, ACustomEndEffectorIsAppliedAndTheArmComesBack) {
  start();
  setConfig(withType(EndEffectorType::gripper));
  connectArm();
  // Kept for comparison, since after the apply the arm has the same id and only the connection
  // differs.
  const std::optional<core::ArmConnection> before = c().read(core::connectedArmInstancesProvider).value(armId());
  const auto done = open();
  chooseType(EndEffectorType::custom4310);
  save();
  ASSERT_TRUE(waitUntil([&] { return *done; }, 10s));
  // The arm is taken down and connected again with the new end effector.
  ASSERT_TRUE(waitUntil(
      [&] {
        // The status text alone would already hold for the old connection. The new one must differ
        // from it as well, which shows that the arm really was taken down and connected again.
        const auto now = c().read(core::connectedArmInstancesProvider).value(armId());
        return now && !(*now == *before) && c().read(core::connectionStatusProvider) == QStringLiteral("已连接");
      },
      15s));
  const DeviceConfig stored = storedConfig();
  EXPECT_EQ(stored.endEffectorType, EndEffectorType::custom4310);
  EXPECT_FALSE(stored.endEffectorConfigPending);
  // The gripper model stored at the start is dropped along with the gripper type.
  EXPECT_FALSE(stored.gripperModel.has_value());
  EXPECT_EQ(sim->arm(0).endEffectorConfig().value("type", ""), "custom");
  EXPECT_EQ(sim->arm(0).endEffectorConfig().value("model", ""), "DM4310");
  // One maintenance window and one configure request: the apply is not repeated when the arm comes
  // back.
  EXPECT_EQ(count("maintenance_begin"), 1);
  EXPECT_EQ(count("configure_end_effector"), 1);
  EXPECT_FALSE(sim->maintenanceActive());
  // The control connection is closed a little later than the dialog, so this is waited for and not
  // checked at once.
  ASSERT_TRUE(waitUntil([&] { return sim->controlConnectionCount() == 0; }));
  const auto status = c().read(core::armSessionStatusByArmIdProvider).value(armId());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->phase, core::ArmConnectionPhase::operational);
}

TEST_F(DeviceConfigDialogTest, ACustomChangeOfAnArmNotConnectedStaysPending) {
  start();
  setConfig(withType(EndEffectorType::gripper));
  const auto done = open();
  chooseType(EndEffectorType::custom4310);
  save();
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  EXPECT_EQ(storedConfig().endEffectorType, EndEffectorType::custom4310);
  EXPECT_TRUE(storedConfig().endEffectorConfigPending);
  // The arm was not connected in this test, so the record needs no clearing, and an empty one
  // shows that saving did not try to reach the controller.
  EXPECT_TRUE(sim->controlRequestTypes().empty());
}

TEST_F(DeviceConfigDialogTest, AConnectedArmWithoutProductProfileStaysPendingWithTheDialogOpen) {
  start();
  connectArm();
  // Neither the arm's own controller's profile nor the connected one is known.
  c().notifier(core::productProfileByArmIdProvider).set({});
  c().notifier(core::connectedProductProfileProvider).set(std::nullopt);
  sim->clearControlRequestTypes();
  const auto done = open();
  chooseType(EndEffectorType::custom4340);
  save();
  // That nothing is sent cannot be waited for as an event, so the loop is given extra rounds in
  // which a request could still go out.
  settle(20);
  EXPECT_FALSE(*done);
  // The choice is stored although it was not applied, so the pending mark keeps it from being
  // taken for the arm's real state.
  EXPECT_TRUE(storedConfig().endEffectorConfigPending);
  const auto toast = shownToast(page.get());  // at most the connect flow's own notice
  // The streamed message is evaluated only on failure, and the condition can fail only when there
  // is a toast, so the access is valid.
  EXPECT_TRUE(!toast || toast->message.startsWith(QStringLiteral("已连接"))) << toast->message.toStdString();
  EXPECT_TRUE(sim->controlRequestTypes().empty());
}

TEST_F(DeviceConfigDialogTest, LosingTheArmDuringTheApplyLeavesItPendingAndTheDialogOpen) {
  start();
  connectArm();
  sim->clearControlRequestTypes();
  // Holding the reply back for 800 ms opens a span in which the apply has been sent but not
  // answered, long enough to take the arm away in between.
  sim->delayReplies("configure_end_effector", 800ms);
  const auto done = open();
  chooseType(EndEffectorType::custom4310);
  save();
  // A count of 1 means that the controller has the request and is holding its reply, so the arm is
  // lost in the middle of the apply and not before it.
  ASSERT_TRUE(waitUntil([&] { return count("configure_end_effector") == 1; }, 10s));
  // The arm goes away while the controller takes its time.
  const core::RobotCommunicatorPtr link = c().read(core::communicatorByArmIdProvider).value(armId()).value_or(nullptr);
  // Takes the arm out of the connected map alone. Its communicator stays where it was, which the
  // last check of the test compares with the one remembered here.
  c().notifier(core::connectedArmInstancesProvider).set(c().read(core::connectedArmInstancesProvider).without(armId()));
  ASSERT_TRUE(waitUntil([&] { return sim->controlConnectionCount() == 0; }, 10s));  // the temporary link closed
  settle(10);
  EXPECT_FALSE(*done);
  EXPECT_TRUE(dialogOpen(QStringLiteral("settings.dialog")));
  EXPECT_TRUE(storedConfig().endEffectorConfigPending);
  EXPECT_EQ(count("select_sn"), 0);  // no reconnect
  // The maintenance window must be closed even though the apply was broken off, or the controller
  // would remain in maintenance.
  EXPECT_FALSE(sim->maintenanceActive());
  EXPECT_EQ(c().read(core::communicatorByArmIdProvider).value(armId()).value_or(nullptr), link);  // not torn down here
}

TEST_F(DeviceConfigDialogTest, ScreenshotsInBothThemes) {
  start();
  DeviceConfig config = withType(EndEffectorType::custom4340);
  // Developer mode and a custom type bring out sections that are hidden by default, so the
  // pictures show more of the dialog.
  config.developerMode = true;
  setConfig(config);
  open();
  for (const LumaverilBrightness brightness : {LumaverilBrightness::light, LumaverilBrightness::dark}) {
    LumaverilThemeMode::instance().setBrightness(brightness);
    settle();
    const QString name = brightness == LumaverilBrightness::light ? QStringLiteral("light") : QStringLiteral("dark");
    page->window()->grab().save(testing_support::artefactDir().filePath(QStringLiteral("device_config_dialog_") + name + QStringLiteral(".png")));
  }
  // The theme is one instance for the whole process, so it is set back to light for the tests that
  // run after this one.
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}

}  // namespace

// The neighbours the shell reads before their own services exist: display names, the camera
// preview state and the floating preview window state.

#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/camera/camera_preview_controller.h"
#include "core/services/camera/camera_preview_overlay_controller.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "platform/providers/providers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace core {
namespace {

// Pins down how the shell names a robot and which camera states it shows, first as plain functions
// over tables and then through a ProviderContainer. In the container tests,
// `selectedRobotProvider` is the input: writing a new map to it makes the preview controller and
// the overlay derive their states again. The tests then read those states back through their
// providers. Tables and containers are built inside the test that uses them, so no state passes
// between tests.
TEST(ResolveRobotDisplayNameTest, PrecedenceTable) {
  const QString sn = QStringLiteral("SN1");
  // `acknowledged` and `aliases` are maps by serial, while `remote` is the name for the serial
  // asked about, absent when nullopt.
  struct Case {
    const char* name;
    RobotNameMap acknowledged;
    RobotNameMap aliases;
    std::optional<QString> remote;
    QString expected;
  };
  // Precedence is acknowledged, remote, alias, serial, with names trimmed. A blank remote or alias
  // is passed over, but an acknowledged entry decides even when empty: with an empty acknowledged
  // name, the remote "旧名" and the alias "左臂" are both ignored and the serial "SN1" is shown.
  const Case cases[] = {
      {"nothing: the serial", {}, {}, std::nullopt, sn},
      {"alias trimmed", {}, {{sn, QStringLiteral("  左臂 ")}}, std::nullopt, QStringLiteral("左臂")},
      {"remote over alias", {}, {{sn, QStringLiteral("左臂")}}, QStringLiteral(" 包装 "), QStringLiteral("包装")},
      {"blank remote falls to alias", {}, {{sn, QStringLiteral("左臂")}}, QStringLiteral("  "), QStringLiteral("左臂")},
      {"blank alias falls to serial", {}, {{sn, QStringLiteral(" ")}}, std::nullopt, sn},
      {"alias of another serial", {}, {{QStringLiteral("SN2"), QStringLiteral("右臂")}}, std::nullopt, sn},
      {"acknowledged over remote", {{sn, QStringLiteral(" 测试机 ")}}, {}, QStringLiteral("旧名"),
       QStringLiteral("测试机")},
      {"acknowledged empty: cleared to the serial", {{sn, QString()}}, {{sn, QStringLiteral("左臂")}},
       QStringLiteral("旧名"), sn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveRobotDisplayName(c.acknowledged, c.aliases, c.remote, sn), c.expected) << c.name;
  }
}

TEST(ResolveRobotDisplayNameTest, NotifierResolvesOverTheCurrentMaps) {
  platform::ProviderContainer container;
  EXPECT_TRUE(container.read(robotAliasesProvider).empty());
  EXPECT_TRUE(container.read(acknowledgedRobotNamesProvider).empty());
  // Taken before the acknowledged name is set below, so the later call shows that the maps are
  // looked up per call and not kept from here.
  const auto aliases = container.notifier(robotAliasesProvider);
  EXPECT_EQ(aliases->displayNameFor(std::nullopt, QStringLiteral("SN1")), QStringLiteral("SN1"));
  container.notifier(acknowledgedRobotNamesProvider).set(RobotNameMap{{QStringLiteral("SN1"), QStringLiteral("左臂")}});
  // The acknowledged "左臂" beats the remote name passed in, the same precedence as in the table.
  EXPECT_EQ(aliases->displayNameFor(QStringLiteral("远端"), QStringLiteral("SN1")), QStringLiteral("左臂"));
}

// Gives a map entry by entry, used for the row without a camera_id, which `ids` would add.
TextMap robot(std::initializer_list<std::pair<QString, QString>> entries) { return TextMap(entries); }

TEST(CameraPreviewViewStateTest, InitialStateOfTheSelectedRobot) {
  struct Case {
    std::optional<TextMap> selected;
    CameraConnectionMode mode;
    QString status;
    bool canPreview;
  };
  const auto ids = [](const QString& mode) {
    TextMap map{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                {QStringLiteral("serial"), QStringLiteral("SN1")},
                {QStringLiteral("camera_id"), QStringLiteral("cam0")}};
    // A null mode leaves the key out altogether, which separates "not configured" from a value
    // that is present but unknown, such as "other".
    if (!mode.isNull()) map.emplace_back(QStringLiteral("camera_connection_mode"), mode);
    return map;
  };
  // A missing mode and an unknown one both mean automatic detection. The last row has the same
  // mode and status text but no camera_id, and that alone makes the preview impossible, so the
  // status text does not tell whether a preview can start.
  const Case cases[] = {
      {std::nullopt, CameraConnectionMode::autoDetect, QStringLiteral("请先连接机械臂后再查看末端画面"), false},
      {ids(QString()), CameraConnectionMode::autoDetect, QStringLiteral("正在检测末端相机并准备画面服务..."), true},
      {ids(QStringLiteral("other")), CameraConnectionMode::autoDetect,
       QStringLiteral("正在检测末端相机并准备画面服务..."), true},
      {ids(QStringLiteral("connected")), CameraConnectionMode::connected, QStringLiteral("正在准备末端画面服务..."),
       true},
      {ids(QStringLiteral("disconnected")), CameraConnectionMode::disconnected,
       QStringLiteral("当前设备配置为未连接末端相机"), false},
      {robot({{QStringLiteral("ip"), QStringLiteral("127.0.0.1")}, {QStringLiteral("serial"), QStringLiteral("SN1")}}),
       CameraConnectionMode::autoDetect, QStringLiteral("正在检测末端相机并准备画面服务..."), false},
  };
  for (const Case& c : cases) {
    const CameraPreviewViewState s = CameraPreviewViewState::initial(c.selected);
    EXPECT_EQ(s.cameraMode, c.mode) << c.status.toStdString();
    EXPECT_EQ(s.statusMessage, c.status);
    EXPECT_EQ(s.canPreview(), c.canPreview) << c.status.toStdString();
    // Optionals count as true when they hold a value, so this one check covers "no frame data yet"
    // and "nothing running". The initial state is not paused either; pausing is left to the
    // controller.
    EXPECT_FALSE(s.frameBytes || s.lastFrameReceivedAt || s.estimatedFps || s.paused || s.starting ||
                 s.requestInFlight);
  }
}

TEST(CameraPreviewViewStateTest, CopyWithClearsWinOverValues) {
  CameraPreviewViewState s = CameraPreviewViewState::initial(std::nullopt);
  // Fields not named in the argument keep their value, so the later copy starts from this frame,
  // time, rate and pause.
  s = s.copyWith({.frameBytes = QByteArray("jpg"), .lastFrameReceivedAt = 5, .estimatedFps = 25.0, .paused = true});
  EXPECT_EQ(s.frameBytes, QByteArray("jpg"));
  EXPECT_EQ(s.lastFrameReceivedAt, 5);
  EXPECT_TRUE(s.paused);
  const CameraPreviewViewState cleared =
      s.copyWith({.frameBytes = QByteArray("new"), .clearFrame = true, .clearEstimatedFps = true});
  // The same call passed "new" and clearFrame; the clear wins, and neither "new" nor the old "jpg"
  // remains.
  EXPECT_FALSE(cleared.frameBytes.has_value());
  EXPECT_FALSE(cleared.estimatedFps.has_value());
  // Clearing the frame leaves its time alone, so 5 is still there.
  EXPECT_EQ(cleared.lastFrameReceivedAt, 5);
}

TEST(CameraPreviewControllerTest, StartsOverOnlyWhenTheArmOrItsCameraChanges) {
  // Declared before the container so that it is destroyed after it, and the folder exists for as
  // long as the providers may use it.
  QTemporaryDir folder;
  platform::ProviderContainer container({applicationSupportFolderProvider.overrideWithValue(folder.path())});
  auto selected = container.notifier(selectedRobotProvider);
  int changes = 0;
  // `sub` keeps the subscription for the whole test. The callback writes to `changes`, which is
  // declared earlier and so outlives it.
  auto sub = container.listen(cameraPreviewControllerProvider, [&](const CameraPreviewViewState&) { ++changes; });
  EXPECT_EQ(container.read(cameraPreviewControllerProvider).statusMessage,
            QStringLiteral("请先连接机械臂后再查看末端画面"));
  TextMap map{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
              {QStringLiteral("serial"), QStringLiteral("SN1")},
              {QStringLiteral("camera_id"), QStringLiteral("cam0")}};
  selected.set(map);
  // The count after the arm is chosen is the baseline for the checks below. It is only required to
  // be at least 1, since one selection may publish more than one state.
  const int afterArm = changes;
  EXPECT_GE(afterArm, 1);
  EXPECT_EQ(container.read(cameraPreviewControllerProvider).cameraId, QStringLiteral("cam0"));
  // Nobody looks: paused at once.
  EXPECT_TRUE(container.read(cameraPreviewControllerProvider).paused);
  // Another key of the map: nothing.
  map.emplace_back(QStringLiteral("display_name"), QStringLiteral("左臂"));
  // The map now differs from the selected one, yet the count must stay equal: comparing whole maps
  // would restart the preview on a mere rename.
  selected.set(map);
  EXPECT_EQ(changes, afterArm);
  map.emplace_back(QStringLiteral("camera_connection_mode"), QStringLiteral("disconnected"));
  selected.set(map);
  // The connection mode does belong to the camera, so the same kind of edit starts the state over.
  EXPECT_GT(changes, afterArm);
  EXPECT_FALSE(container.read(cameraPreviewControllerProvider).canPreview());
  EXPECT_EQ(container.read(cameraPreviewControllerProvider).statusMessage, QStringLiteral("当前设备配置为未连接末端相机"));
}

TEST(CameraPreviewOverlayControllerTest, FollowsCameraAvailabilityAndKeepsTheOperatorsChoices) {
  QTemporaryDir folder;
  platform::ProviderContainer container({applicationSupportFolderProvider.overrideWithValue(folder.path())});
  // Reads the provider again on each call, so no check works on an old copy.
  const auto state = [&] { return container.read(cameraPreviewOverlayProvider); };
  EXPECT_EQ(state(), CameraPreviewOverlayState{});
  EXPECT_EQ(state().offset, QPointF(24.0, 120.0));
  EXPECT_EQ(state().sizeTier, CameraPreviewOverlaySizeTier::medium);
  auto overlay = container.notifier(cameraPreviewOverlayProvider);
  // The choices are made before any arm is selected, so they cannot depend on a camera being
  // there.
  overlay->show();
  overlay->setOffset(QPointF(300, 40));
  overlay->setSizeTier(CameraPreviewOverlaySizeTier::large);
  EXPECT_TRUE(state().enabled);
  // `enabled` is the operator's wish, while `isShown` also needs an available camera; here the
  // first holds without the second.
  EXPECT_FALSE(state().isShown());  // no arm

  // Per selected-robot map: whether the camera counts as available.
  struct Case {
    std::optional<TextMap> selected;
    bool available;
  };
  // A map without a mode counts as available, as do automatic detection and "connected". Of these
  // rows, "disconnected" and no arm at all give false.
  const Case cases[] = {
      {TextMap{{QStringLiteral("serial"), QStringLiteral("SN1")}}, true},
      {TextMap{{QStringLiteral("camera_connection_mode"), QStringLiteral("auto_detect")}}, true},
      {TextMap{{QStringLiteral("camera_connection_mode"), QStringLiteral("disconnected")}}, false},
      {TextMap{{QStringLiteral("camera_connection_mode"), QStringLiteral("connected")}}, true},
      {std::nullopt, false},
  };
  // One container serves all rows, so the availability has to go on and off again in both
  // directions while the choices set above survive each change.
  for (const Case& c : cases) {
    container.notifier(selectedRobotProvider).set(c.selected);
    EXPECT_EQ(state().cameraAvailable, c.available);
    // The operator's choices stay whatever the arm.
    EXPECT_TRUE(state().enabled);
    EXPECT_EQ(state().offset, QPointF(300, 40));
    EXPECT_EQ(state().sizeTier, CameraPreviewOverlaySizeTier::large);
  }
  overlay->hide();
  EXPECT_FALSE(state().enabled);
  // The text carries the type's name in front of the value, not just "small".
  EXPECT_EQ(textForm(CameraPreviewOverlaySizeTier::small), QStringLiteral("CameraPreviewOverlaySizeTier.small"));
}

}  // namespace
}  // namespace core

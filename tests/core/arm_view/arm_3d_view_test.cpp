// The 3D arm view as a page embeds it: a real widget offscreen, its viewer on the machine's
// Mesa (llvmpipe, surfaceless), models written by the tests, the providers it reads overridden
// by state holders the tests write.

#include "core/widgets/arm_3d/arm_3d_view.h"

#include "core/models/device_config.h"
#include "core/providers/arm_scene_providers.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/arm_3d/arm_3d_view_facet.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"
#include "core/scene/arm_stage_composition.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "core/widgets/arm_3d/scene_occlusion.h"
#include "platform/async/uncaught_error.h"
#include "platform/gpu/tessel_angle_bridge.h"
#include "platform/providers/provider_scope.h"
#include "platform/scene/frame_scheduler.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/lights.h"
#include "platform/scene/materials.h"
#include "platform/scene/orbit_controls.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_renderer.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_viewer.h"
#include "platform/system/dynamic_library.h"
#include "platform/testing/test_support.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"
#include "tessel_angle/desktop/angle/tessel_angle_texture.h"
#include "tests/core/arm_view/arm_model_fixture.h"
#include "tests/core/screens/screen_test_support.h"
#include "tests/support/golden_image.h"
#include "tests/tessel_angle/gpu_support.h"

#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

namespace core {
namespace {

using platform::scene::SceneViewer;
using testing_support::spinFor;
using testing_support::waitUntil;

// The fixture's overrides watch these three holders, so setting one through the container notifies
// the view just as a change of the real provider would.
const platform::StateProvider<JointStates> testJoints{JointStates{}};
const platform::StateProvider<std::optional<MotorState>> testGripper{std::optional<MotorState>{}};
const platform::StateProvider<DeviceConfig> testConfig{DeviceConfig{}};

// Only the listed joints get an entry, and fields other than the position keep their defaults. A
// call with {{2, 0.3}} therefore describes an arm that reports joint 2 alone.
JointStates joints(std::initializer_list<std::pair<int, double>> positions) {
  JointStates states;
  for (auto [joint, position] : positions) states[joint].position = position;
  return states;
}

// The end effector type is set along with the model because the model file depends on both: a
// screwdriver gets the plain arm.
DeviceConfig gripperConfig(GripperModel model) {
  DeviceConfig config;
  config.endEffectorType = EndEffectorType::gripper;
  config.gripperModel = model;
  return config;
}

// Each test writes the state holders, then waits for the view to follow. Views are built by
// makeView, awaited with setUp and idle, and inspected through the view's state object.
class Arm3DViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // The files carry the names the view asks for. The last argument becomes the model's root
    // name, by which a test can tell which file was really read.
    ASSERT_TRUE(testing::writeFile(dir.filePath("arm.glb"), testing::writeArmModelGlb(false, "plain")));
    ASSERT_TRUE(testing::writeFile(dir.filePath("arm_K5.glb"), testing::writeArmModelGlb(true, "k5")));
    ASSERT_TRUE(testing::writeFile(dir.filePath("arm_K5L.glb"), testing::writeArmModelGlb(true, "k5l")));
    // The theme mode is one object for the whole process, so it is put to light here and again in
    // TearDown; a test that ends in dark would otherwise change the next one.
    LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
  }
  void TearDown() override {
    // The producer count can only fall to zero once the view has let go of its viewer, so the view
    // is destroyed before the wait.
    view.reset();
    // Every viewer's GL work is released in its chain: no producer is left.
    EXPECT_TRUE(waitUntil([] { return LinuxArmViewer::sharedRegistry()->producerCount() == 0; }));
    LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
  }

  platform::ProviderContainer& container() { return scope.container(); }

  Arm3DViewParams params() {
    Arm3DViewParams p;
    const QString folder = dir.path();
    // Keeps only the file name of the logical path, so a request ending in models/arm_K5.glb opens
    // arm_K5.glb in the temporary folder. The folder is captured by value and does not tie the
    // function to the fixture.
    p.modelFile = [folder](const QString& logical) { return folder + "/" + QFileInfo(logical).fileName(); };
    return p;
  }

  void makeView(QSize size, Arm3DViewParams p) {
    // The new view is built before the assignment destroys the old one. A test that needs only one
    // alive at a time calls view.reset() first.
    view = std::make_unique<Arm3DView>(std::move(p));
    view->resize(size);
    view->show();
  }

  Arm3DViewState& state() { return view->state(); }
  // Null until the view has created its viewer. A retry or a change of model replaces the viewer,
  // so the pointer is fetched anew after each wait instead of being kept.
  SceneViewer* viewer() { return state()._viewer.get(); }

  // Not gtest's SetUp: this waits until the view's viewer is mounted and its frame callback is
  // registered. It also returns true at once if that already holds, so after a replacement the old
  // viewer's end must be awaited first.
  bool setUp() {
    return waitUntil([&] { return viewer() && viewer()->mounted() && state()._hasFrameCallback; }, std::chrono::seconds(20));
  }
  bool idle() {
    // Both conditions are needed: a stopped ticker with a render still wanted would start again,
    // and the render counts taken after this call would move.
    return waitUntil([&] { return viewer() && viewer()->ticker() && !viewer()->ticker()->isActive() && !state().renderNeeded(); },
                     std::chrono::seconds(10));
  }

  std::vector<QString> logMessages(AppLogLevel level) {
    std::vector<QString> messages;
    for (const auto& entry : container().read(appLogServiceProvider)->entries()) {
      if (entry.level == level) messages.push_back(entry.message);
    }
    return messages;
  }
  // Counts entries by the start of their message. A short prefix such as "build constraints="
  // counts all sizes together, while a full message counts one size only.
  int countLogs(const QString& prefix, AppLogLevel level = AppLogLevel::debug) {
    int n = 0;
    for (const auto& message : logMessages(level)) n += message.startsWith(prefix) ? 1 : 0;
    return n;
  }
  platform::scene::SceneNode* joint(int number) { return armJointNode(state()._jointNodes, number); }

  // Members are destroyed in reverse order: the view before the scope whose providers it reads,
  // and the scope before the folder with the model files.
  QTemporaryDir dir;
  platform::ProviderScope scope{{
      activeJointStatesProvider.overrideWith([](platform::Ref& ref) { return ref.watch(testJoints); }),
      activeGripperStateProvider.overrideWith([](platform::Ref& ref) { return ref.watch(testGripper); }),
      deviceConfigProvider.overrideWith([](platform::Ref& ref) { return ref.watch(testConfig); }),
  }};
  std::unique_ptr<Arm3DView> view;
};

TEST_F(Arm3DViewTest, WaitsForAUsableSizeThenCreatesItsViewerOnceAndLogsEachRealChangeOfSize) {
  // A width of 50 is still too small and 51 is enough, so this size and the later 51 sit on both
  // sides of the limit.
  makeView({50, 400}, params());
  ASSERT_TRUE(waitUntil([&] { return state().placeholderText() == QStringLiteral("等待 3D 视图尺寸就绪..."); }));
  view->resize(40, 400);
  spinFor(std::chrono::milliseconds(30));
  // The second unusable size adds no entry, and the newest message still names the first one, 50
  // by 400.
  EXPECT_EQ(countLogs("waiting for size constraints="), 1);
  EXPECT_EQ(viewer(), nullptr);
  EXPECT_EQ(logMessages(AppLogLevel::debug).back(), QStringLiteral("waiting for size constraints=50.0x400.0"));

  view->resize(51, 400);
  ASSERT_TRUE(waitUntil([&] { return viewer() != nullptr; }));
  // The build logs before it creates the viewer, hence hasViewer=false here and true in the entry
  // for 53.
  EXPECT_EQ(countLogs("build constraints=51.0x400.0 hasViewer=false setupError=none"), 1);
  EXPECT_EQ(state().placeholderText(), QStringLiteral("3D 视图加载中..."));
  view->resize(52, 401);
  spinFor(std::chrono::milliseconds(30));
  // 52 by 401 differs from the logged 51 by 400 by one pixel in each direction, which does not
  // count as a change.
  EXPECT_EQ(countLogs("build constraints="), 1);
  // The comparison is with the last logged size, not the last seen one: 53 is two away from 51 but
  // only one away from 52, and it is logged.
  view->resize(53, 400);
  ASSERT_TRUE(waitUntil([&] { return countLogs("build constraints=") == 2; }));
  EXPECT_EQ(countLogs("build constraints=53.0x400.0 hasViewer=true setupError=none"), 1);
  ASSERT_TRUE(setUp());
  EXPECT_EQ(state().placeholderText(), QString());
  // The viewer was created once, at the first usable size; the later resizes reached the existing
  // one.
  EXPECT_EQ(countLogs("createViewer size=51.0x400.0 pixelBufferFallback=false"), 1);
}

TEST_F(Arm3DViewTest, AnIdleArmCostsNoRendersAndAJointChangeRendersOnceAndPosesTheModel) {
  // The pose is set before the view exists, so it is part of the first picture and causes no extra
  // render after the baseline count.
  container().notifier(testJoints).set(joints({{1, 0.0}, {2, 0.0}, {3, 0.0}, {4, 0.0}, {5, 0.0}, {6, 0.0}}));
  makeView({640, 480}, params());
  ASSERT_TRUE(setUp());
  ASSERT_TRUE(idle());
  const std::uint64_t renders = state().renderCount;
  EXPECT_GE(renders, 1u);
  spinFor(std::chrono::milliseconds(150));
  EXPECT_EQ(state().renderCount, renders) << "nothing changed, nothing drawn";
  // Not only is no render made, no frame is even requested from the process-wide scheduler, so an
  // idle view does not wake the event loop for one.
  EXPECT_FALSE(platform::scene::FrameScheduler::instance().frameScheduled());
  EXPECT_EQ(state()._jointNodes.size(), 6u);
  EXPECT_EQ(state()._toolNode, joint(6));

  container().notifier(testJoints).set(joints({{1, 0.0}, {2, 0.0}, {3, 0.5}, {4, 0.0}, {5, 0.0}, {6, 0.2}}));
  // Two joints change in one set and must share one render. The wait is for exactly one more, and
  // the later check after 100 ms catches a second that comes late.
  ASSERT_TRUE(waitUntil([&] { return state().renderCount == renders + 1; }));
  ASSERT_TRUE(idle());
  spinFor(std::chrono::milliseconds(100));
  EXPECT_EQ(state().renderCount, renders + 1);
  // Axis and sign differ by joint: joint 3 turns about z against the reported angle, joint 6 about
  // x with it.
  EXPECT_FLOAT_EQ(joint(3)->rotation().z, -0.5f);
  EXPECT_FLOAT_EQ(joint(6)->rotation().x, 0.2f);

  // The same positions again (a new map, equal values) ask for nothing.
  container().notifier(testJoints).set(joints({{1, 0.0}, {2, 0.0}, {3, 0.5}, {4, 0.0}, {5, 0.0}, {6, 0.2}}));
  spinFor(std::chrono::milliseconds(100));
  EXPECT_EQ(state().renderCount, renders + 1);

  // What was drawn: the arm over the light theme's scene colour.
  const QImage frame = platform::TesselAngleBridge::instance()->lastFrame(viewer()->texture()->textureId);
  ASSERT_FALSE(frame.isNull());
  frame.save(testing_support::artefactDir().filePath("arm_3d_view_posed.png"));
  // A pixel near the corner lies outside the arm and shows the background, with a tolerance of 3
  // per channel for rendering differences.
  const QColor corner = frame.pixelColor(2, 2);
  EXPECT_NEAR(corner.red(), 0xF3, 3);
  EXPECT_NEAR(corner.blue(), 0xEE, 3);
  int armPixels = 0;
  for (int y = 0; y < frame.height(); y += 4) {
    for (int x = 0; x < frame.width(); x += 4) {
      const QColor c = frame.pixelColor(x, y);
      // The comparison binds tighter than the conditional, so each sample adds 1 or 0. A sample
      // counts as arm when its three channel distances from F3F2EE sum to more than 60. With every
      // fourth pixel in both directions, a 640 by 480 frame gives 160 x 120 = 19200 samples, of
      // which more than 40 must differ.
      armPixels += std::abs(c.red() - 0xF3) + std::abs(c.green() - 0xF2) + std::abs(c.blue() - 0xEE) > 60 ? 1 : 0;
    }
  }
  EXPECT_GT(armPixels, 40) << "the arm is drawn";
}

TEST_F(Arm3DViewTest, TheGripperOpensAlongItsAxesClampedAndOnlyInTheGripperModel) {
  DeviceConfig config = gripperConfig(GripperModel::standardParallel);
  // The configuration is in place before the view is made, so the gripper model is the first and
  // only one loaded, with no plain arm before it.
  container().notifier(testConfig).set(config);
  makeView({400, 300}, params());
  ASSERT_TRUE(setUp());
  EXPECT_EQ(state().loadedModelPaths, std::vector<QString>{QStringLiteral("packages/kestrix_gui_core/assets/models/arm_K5.glb")});
  ASSERT_NE(state()._leftJaw, nullptr);
  ASSERT_NE(state()._rightJaw, nullptr);
  EXPECT_FLOAT_EQ(state()._leftJaw->position.z, -0.01f) << "no gripper state: jaws at rest";
  // The stroke range holds the open position first and the closed one second; the pair swaps them
  // into the order used below.
  const auto [closed, open] = std::pair{config.gripperStrokeRange().second, config.gripperStrokeRange().first};
  MotorState gripper;
  // The left jaw runs from z = -0.01 closed to -0.05 open. Halfway the value is -0.01 - 0.04 / 2 =
  // -0.03. The second row lies a whole stroke past open and the fourth 1.0 past closed, and both
  // stay at the end they passed.
  const struct {
    double position;
    float left;
  } rows[] = {{open, -0.05f}, {open - (closed - open), -0.05f}, {closed, -0.01f}, {closed + 1.0, -0.01f},
              {(open + closed) / 2, -0.03f}};
  for (const auto& row : rows) {
    gripper.position = row.position;
    container().notifier(testGripper).set(gripper);
    ASSERT_TRUE(waitUntil([&] { return std::abs(state()._leftJaw->position.z - row.left) < 1e-5; })) << row.position;
    // The right jaw mirrors the left one: at the open end it is at +0.05 when the left is at
    // -0.05.
    EXPECT_NEAR(state()._rightJaw->position.z, -row.left, 1e-5);
    // The opening moves the jaw along z only; its y offset from the model file must survive.
    EXPECT_FLOAT_EQ(state()._leftJaw->position.y, 0.09f);
  }
}

TEST_F(Arm3DViewTest, AGripperModelChangeReloadsAfterTheFrameAndTwoChangesInOneFrameLoadOnlyTheLast) {
  makeView({400, 300}, params());
  ASSERT_TRUE(setUp());
  ASSERT_EQ(state().loadedModelPaths.size(), 1u);
  EXPECT_EQ(state().loadedModelPaths[0], QStringLiteral("packages/kestrix_gui_core/assets/models/arm.glb"));
  const SceneViewer* first = viewer();
  // The new viewer can take the old one's address: the old one is watched through a weak pointer.
  const std::weak_ptr<SceneViewer> replaced = state()._viewer;

  // Two builds within one frame, each with another gripper model.
  container().notifier(testConfig).set(gripperConfig(GripperModel::standardParallel));
  // Calling build directly runs it before the event loop can deliver a frame, which puts both
  // changes into the same one.
  state().build();
  container().notifier(testConfig).set(gripperConfig(GripperModel::compactParallel));
  state().build();
  // A build only notes that a reload is due. The viewer in use must outlast the builds of the
  // current frame.
  EXPECT_EQ(viewer(), first) << "replaced only after the frame";
  // Waiting for the old viewer to expire matters: until then setUp would be satisfied by the
  // viewer that is about to go.
  ASSERT_TRUE(waitUntil([&] { return viewer() && replaced.expired(); }));
  ASSERT_TRUE(setUp());
  // arm_K5.glb is absent: the request for it was overtaken by the second one before the frame
  // ended, so it was never loaded.
  EXPECT_EQ(state().loadedModelPaths,
            (std::vector<QString>{QStringLiteral("packages/kestrix_gui_core/assets/models/arm.glb"),
                                  QStringLiteral("packages/kestrix_gui_core/assets/models/arm_K5L.glb")}));
  EXPECT_EQ(countLogs("reloading model asset: packages/kestrix_gui_core/assets/models/arm_K5L.glb"), 1);
  EXPECT_EQ(countLogs("reloading model asset: "), 1);
  EXPECT_NE(state()._boundGripperSpec, std::nullopt);
  // The list above records what was asked for; the root's name shows that the K5L file's content
  // is what the scene now holds.
  EXPECT_EQ(state()._modelRoot->name, QStringLiteral("k5l"));

  // A screwdriver: the plain arm, no jaws bound.
  DeviceConfig screwdriver;
  screwdriver.endEffectorType = EndEffectorType::screwdriver;
  container().notifier(testConfig).set(screwdriver);
  // The third load marks the replacement, so the following setUp cannot be met by the K5L viewer.
  ASSERT_TRUE(waitUntil([&] { return state().loadedModelPaths.size() == 3; }));
  ASSERT_TRUE(setUp());
  EXPECT_EQ(state().loadedModelPaths.back(), QStringLiteral("packages/kestrix_gui_core/assets/models/arm.glb"));
  EXPECT_EQ(state()._boundGripperSpec, std::nullopt);
}

TEST_F(Arm3DViewTest, TheMountTurnsTheModelAQuarterTurnEitherWayAndBack) {
  makeView({400, 300}, params());
  ASSERT_TRUE(setUp());
  // Right side gives a quarter turn of about +1.5708 about x, left side the same negative, and
  // upright returns to zero. Every row needs another angle than the row before, so no wait is met
  // by a leftover turn.
  const struct {
    MountMode mount;
    ArmSlot slot;
    float rotation;
  } rows[] = {{MountMode::side, ArmSlot::right, std::numbers::pi_v<float> / 2},
              {MountMode::side, ArmSlot::left, -std::numbers::pi_v<float> / 2},
              {MountMode::upright, ArmSlot::left, 0.0f}};
  for (const auto& row : rows) {
    DeviceConfig config;
    config.mountMode = row.mount;
    config.armSlot = row.slot;
    // Read before the configuration changes, so a render made while the wait for the angle runs is
    // still counted.
    const std::uint64_t renders = state().renderCount;
    container().notifier(testConfig).set(config);
    ASSERT_TRUE(waitUntil([&] { return std::abs(state()._modelRoot->rotation().x - row.rotation) < 1e-6; }));
    // The mount only turns the model; its root stays at the origin.
    EXPECT_EQ(state()._modelRoot->position, platform::scene::Vector3());
    ASSERT_TRUE(waitUntil([&] { return state().renderCount > renders; })) << "the turn is drawn";
  }
}

TEST_F(Arm3DViewTest, AThemeSwitchReappliesTheStudioOnceAndDrawsTheDarkBackground) {
  makeView({400, 300}, params());
  ASSERT_TRUE(setUp());
  ASSERT_TRUE(idle());
  // The scene is kept across the switch because the theme is applied to the existing scene, not to
  // a new viewer.
  auto scene = viewer()->scene();
  // These light values are the starting point; without them the dark values below would not prove
  // that the switch changed anything.
  EXPECT_FALSE(state()._floorGlow->visible);
  EXPECT_FLOAT_EQ(state()._keyLight->intensity, 2.15f);
  EXPECT_FLOAT_EQ(scene->environmentIntensity, 1.15f);
  EXPECT_NE(scene->environment, nullptr);
  const std::uint64_t renders = state().renderCount;
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::dark);
  ASSERT_TRUE(waitUntil([&] { return state().renderCount > renders; }));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(state()._floorGlow->visible);
  EXPECT_FLOAT_EQ(state()._floorGlow->material->opacity, 0.42f);
  EXPECT_FLOAT_EQ(state()._contactShadow->material->opacity, 0.52f);
  EXPECT_FLOAT_EQ(state()._keyLight->intensity, 1.95f);
  EXPECT_FLOAT_EQ(scene->environmentIntensity, 1.05f);
  EXPECT_FLOAT_EQ(viewer()->renderer()->toneMappingExposure, 0.98f);
  EXPECT_EQ(state()._sceneBackground, 0x16191D);
  EXPECT_EQ(state()._haloColor, 0xDFAA70);
  // Halos exist per joint, and each has its own material, so all are checked for the new colour.
  // The cast relies on halo materials being unlit ones.
  for (const auto& [number, halos] : state()._jointHalos) {
    for (const auto& halo : halos) {
      EXPECT_EQ(static_cast<platform::scene::UnlitMaterial&>(*halo->material).color,
                platform::scene::Color::fromHex(0xDFAA70));
    }
  }
  // Once: a build with the same theme changes nothing.
  const std::uint64_t after = state().renderCount;
  // Forces a build without any change of input. If the studio were applied at every build, this
  // would ask for a render and the count would move.
  state().scheduleBuild();
  spinFor(std::chrono::milliseconds(80));
  EXPECT_EQ(state().renderCount, after);
  const QImage frame = platform::TesselAngleBridge::instance()->lastFrame(viewer()->texture()->textureId);
  // The background 16191D is checked in the drawn pixels too, since the state could hold the new
  // colour without it having been drawn.
  EXPECT_NEAR(frame.pixelColor(1, 1).red(), 0x16, 3);
  EXPECT_NEAR(frame.pixelColor(1, 1).blue(), 0x1D, 3);
}

// A render that keeps failing (frames that cannot be published, a texture that cannot take the
// view's new size): the GPU context's diagnostic shows the overlay and its toast once; the
// failures never reach the uncaught-error handler; equal failures are one log entry with their
// count; after three in a row the view stops rendering on that viewer, also when the scene
// changes again; "重新加载 3D" replaces the viewer.
TEST_F(Arm3DViewTest, AFailingFrameChannelShowsTheOverlayOnceStopsRenderingAfterThreeFailuresAndRetryReplacesTheViewer) {
  struct Row {
    const char* method;
    const char* code;
    const char* message;
    int criticalEntries;  // the GPU context reports a failed publish once, a failed resize each time
  };
  const Row rows[] = {
      {"textureFrameAvailable", "publish_frame", "原生 3D 帧发布通道异常", 1},
      {"resizeTexture", "resize_texture", "原生 3D 纹理尺寸更新失败", Arm3DViewState::kRenderFailureLimit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // The log outlives the view of the previous row, so it is emptied to let the counts below
    // start from zero.
    testing_support::runTask(container().read(appLogServiceProvider)->clear());
    int uncaught = 0;
    // Puts the previous handler back when the row's scope ends, also when an ASSERT returns early.
    // It is declared after the counter that its callback refers to, and so is destroyed before it.
    struct Handler {
      platform::UncaughtErrorHandler previous;
      ~Handler() { platform::setUncaughtErrorHandler(previous); }
    } handler{platform::setUncaughtErrorHandler([&](const QString&, std::exception_ptr) { ++uncaught; })};
    auto channel = std::make_shared<tessel_angle::testing::ScriptedChannel>();
    Arm3DViewParams p = params();
    p.channel = channel;
    makeView({400, 300}, p);
    // The channel works during the set-up; the failure is armed only once the view is idle, so it
    // hits a view that has already drawn.
    ASSERT_TRUE(setUp());
    ASSERT_TRUE(idle());
    const std::uint64_t renders = state().renderCount;
    channel->failures[QString::fromLatin1(row.method)] = [] { throw std::runtime_error("channel closed"); };
    // Each failure needs its own trigger: a texture resize is only asked for when the view's size
    // changes, while publishing fails on any new frame.
    if (QLatin1String(row.method) == QLatin1String("resizeTexture")) {
      view->resize(440, 320);
    } else {
      container().notifier(testJoints).set(joints({{2, 0.3}}));
    }
    // The overlay shows the message followed by the code in full-width brackets; the toast checked
    // below has the message with a prefix and no code.
    const QString shown = QString::fromUtf8(row.message) + QStringLiteral("（") + QString::fromLatin1(row.code) + QStringLiteral("）");
    ASSERT_TRUE(waitUntil([&] { return state()._nativeFailureMessage == shown; }));
    auto* message = view->findChild<QLabel*>(Arm3DView::kErrorMessageKey);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), shown);
    ASSERT_TRUE(waitUntil([&] { return screen_test::shownToast(view.get()).has_value(); }));
    EXPECT_EQ(screen_test::shownToast(view.get())->message, QStringLiteral("3D 渲染异常：") + QString::fromUtf8(row.message));
    EXPECT_EQ(screen_test::shownToast(view.get())->tone, LumaverilTone::danger);
    // Kept to compare by address later: the same toast object still being current means the
    // further failures did not put up a new one.
    auto* toast = LumaverilToastHost::of(view.get())->current();
    view->grab().save(testing_support::artefactDir().filePath(QStringLiteral("arm_3d_view_error_overlay_%1.png").arg(row.code)));

    // Three failed renders in a row, then the ticker stops and stays stopped.
    ASSERT_TRUE(waitUntil([&] { return !viewer()->ticker()->isActive(); }));
    // Failed renders count as renders, so the counter rises by exactly the limit and then stands
    // still.
    EXPECT_EQ(state().renderCount, renders + Arm3DViewState::kRenderFailureLimit);
    // A new pose would normally ask for a render. Here it must not, or each state change would
    // bring back the failing renders.
    container().notifier(testJoints).set(joints({{2, 0.6}}));
    spinFor(std::chrono::milliseconds(150));
    EXPECT_FALSE(viewer()->ticker()->isActive()) << "a stopped view is not woken";
    EXPECT_EQ(state().renderCount, renders + Arm3DViewState::kRenderFailureLimit);
    EXPECT_EQ(LumaverilToastHost::of(view.get())->current(), toast) << "shown once";
    EXPECT_EQ(uncaught, 0);
    // Checks the critical entries of the GPU context, which are separate from the view's own
    // "render failed" entry examined next.
    EXPECT_EQ(countLogs(QString::fromUtf8(row.message), AppLogLevel::critical), row.criticalEntries);
    const auto entries = container().read(appLogServiceProvider)->entries();
    std::vector<AppLogEntry> failures;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(failures),
                 [](const AppLogEntry& e) { return e.message.startsWith(QStringLiteral("render failed: ")); });
    ASSERT_EQ(failures.size(), 1u) << "equal failures are one entry";
    EXPECT_EQ(failures[0].level, AppLogLevel::error);
    EXPECT_EQ(failures[0].category, QStringLiteral("render.3d"));
    EXPECT_EQ(failures[0].message, QStringLiteral("render failed: channel closed"));
    // The single entry is updated as failures repeat: its count has reached 3 and it tells that
    // rendering stopped.
    EXPECT_EQ(failures[0].details.at(0), (std::pair{QStringLiteral("count"), QStringLiteral("3")}));
    EXPECT_EQ(failures[0].details.at(1), (std::pair{QStringLiteral("rendering_stopped"), QStringLiteral("true")}));

    // The failure is removed before the retry because the new viewer uses the same channel and
    // would fail again.
    channel->failures.clear();
    // The new viewer can take the old one's address: the old one is watched through a weak pointer.
    const std::weak_ptr<SceneViewer> broken = state()._viewer;
    auto* retry = view->findChild<QWidget*>(Arm3DView::kRetryKey);
    ASSERT_NE(retry, nullptr);
    QTest::mouseClick(retry, Qt::LeftButton);
    // The message is cleared within the click itself, whereas the overlay widget and the old
    // viewer go later and are waited for.
    EXPECT_EQ(state()._nativeFailureMessage, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return view->findChild<QWidget*>(Arm3DView::kErrorOverlayKey) == nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return viewer() && broken.expired(); }));
    EXPECT_EQ(state().placeholderText(), QStringLiteral("3D 视图加载中..."));
    view->grab().save(testing_support::artefactDir().filePath("arm_3d_view_loading.png"));
    const auto after = container().read(appLogServiceProvider)->entries();
    const auto retryEntry = std::find_if(after.begin(), after.end(), [](const AppLogEntry& e) {
      return e.message == QStringLiteral("用户请求重建 3D 渲染上下文");
    });
    ASSERT_NE(retryEntry, after.end());
    EXPECT_EQ(retryEntry->category, QStringLiteral("render.3d"));
    // Guards the access to the first detail, which must carry the failure code and not the shown
    // message.
    ASSERT_FALSE(retryEntry->details.empty());
    EXPECT_EQ(retryEntry->details[0].first, QStringLiteral("previous_error"));
    EXPECT_EQ(retryEntry->details[0].second, QString::fromLatin1(row.code));
    ASSERT_TRUE(setUp());
    ASSERT_TRUE(idle());
    EXPECT_EQ(uncaught, 0);
    // Ends this row's view while its channel is alive, and before the next row builds a view with
    // a new one.
    view.reset();
  }
}

TEST_F(Arm3DViewTest, AModelThatCannotBeReadShowsTheSetUpFailureAndNeverRenders) {
  Arm3DViewParams p = params();
  // Every request is answered with a path that does not exist, whichever model the view wants.
  p.modelFile = [folder = dir.path()](const QString&) { return folder + "/missing.glb"; };
  makeView({400, 300}, p);
  // The placeholder starts with the headline and a line break; the reason that follows varies, so
  // only the start is compared.
  ASSERT_TRUE(waitUntil([&] { return state().placeholderText().startsWith(QStringLiteral("3D 视图初始化失败\n")); },
                        std::chrono::seconds(20)));
  EXPECT_EQ(countLogs(QStringLiteral("setupScene failed: "), AppLogLevel::error), 1);
  view->grab().save(testing_support::artefactDir().filePath("arm_3d_view_setup_failed.png"));
  EXPECT_EQ(state().renderCount, 0u);
  // The viewer itself exists and is mounted, only the scene is incomplete. Its ticker has to stop
  // all the same, or it would run with nothing to draw.
  ASSERT_TRUE(waitUntil([&] { return viewer()->ticker() && !viewer()->ticker()->isActive(); }));
  EXPECT_EQ(state().renderCount, 0u);
}

// A machine without a usable EGL (here its library is missing): the viewer cannot set itself up.
// The view says so, as a failed set-up with its text, instead of loading for ever; its retry
// sets the view up once EGL can be loaded.
TEST_F(Arm3DViewTest, AViewerThatCannotSetItselfUpShowsTheSetUpFailureWithTheRetry) {
  // The EGL binding is shared by the process. If it were loaded already, the replaced opener would
  // not decide the outcome of this set-up.
  ASSERT_FALSE(tessel_angle::EGL::sharedBindingLoaded()) << "a GPU context of another test is still live";
  // The constructor installs an opener that fails and keeps the previous one. restore puts it back
  // and leaves the member empty, so the destructor acts only if the test ended before the explicit
  // restore.
  struct Opener {
    tessel_angle::EGL::LibraryOpener previous = tessel_angle::EGL::setLibraryOpener(
        [] { return platform::DynamicLibrary::open("libEGL-absent.so.1"); });
    void restore() { tessel_angle::EGL::setLibraryOpener(std::exchange(previous, {})); }
    ~Opener() {
      if (previous) restore();
    }
  } opener;
  makeView({400, 300}, params());
  ASSERT_TRUE(waitUntil([&] { return state().placeholderText().startsWith(QStringLiteral("3D 视图初始化失败\n")); },
                        std::chrono::seconds(20)))
      << state().placeholderText().toStdString();
  // The text names the library that could not be opened, so the user sees the cause and not just
  // the headline.
  EXPECT_TRUE(state().placeholderText().contains(QStringLiteral("libEGL-absent.so.1"))) << state().placeholderText().toStdString();
  EXPECT_EQ(countLogs(QStringLiteral("viewer setup failed: "), AppLogLevel::error), 1);
  // A failed set-up is told in the placeholder, which has its own retry button; the error overlay
  // belongs to failures of a viewer that is running.
  EXPECT_EQ(view->findChild<QWidget*>(Arm3DView::kErrorOverlayKey), nullptr);
  view->grab().save(testing_support::artefactDir().filePath("arm_3d_view_no_egl.png"));
  EXPECT_EQ(state().renderCount, 0u);

  // Must come before the click, because the retry starts a new set-up that opens the library
  // again.
  opener.restore();
  auto* retry = view->findChild<QWidget*>(Arm3DView::kPlaceholderRetryKey);
  ASSERT_NE(retry, nullptr);
  ASSERT_TRUE(retry->isVisible());
  QTest::mouseClick(retry, Qt::LeftButton);
  EXPECT_EQ(countLogs(QStringLiteral("用户请求重建 3D 渲染上下文"), AppLogLevel::info), 1);
  ASSERT_TRUE(setUp());
  ASSERT_TRUE(idle());
  EXPECT_EQ(state().placeholderText(), QString());
  EXPECT_GE(state().renderCount, 1u);
}

TEST_F(Arm3DViewTest, DisposingBeforeOrDuringTheSetUpLeavesNothingRunningAndReleasesItsGraphicsOnce) {
  // The first pass drops the view as soon as its viewer exists, the second once a model load has
  // begun, so the disposal meets the set-up at two different stages.
  for (const bool whileLoading : {false, true}) {
    makeView({400, 300}, params());
    ASSERT_TRUE(waitUntil([&] { return viewer() != nullptr; }));
    if (whileLoading) ASSERT_TRUE(waitUntil([&] { return !state().loadedModelPaths.empty(); }));
    // A weak pointer, so that the test itself does not keep the viewer alive and can see when the
    // last owner is gone.
    std::weak_ptr<SceneViewer> weak = state()._viewer;
    auto registry = LinuxArmViewer::sharedRegistry();
    EXPECT_EQ(registry->producerCount(), 1);
    view.reset();
    ASSERT_TRUE(waitUntil([&] { return registry->producerCount() == 0 && weak.expired(); }, std::chrono::seconds(20)));
    // Leaves time for work still queued from the set-up to run; such work must not ask for another
    // frame.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(platform::scene::FrameScheduler::instance().frameScheduled()) << whileLoading;
  }
}

TEST_F(Arm3DViewTest, RendererResizesIgnoreLessThanAPixelAndRefitTheCameraOnlyBeyondTwo) {
  // The size rules hold with and without the composed stage; only the way the camera is fitted
  // differs, which the log count tells apart.
  for (const bool compose : {false, true}) {
    Arm3DViewParams p = params();
    p.composeStage = compose;
    makeView({800, 600}, p);
    ASSERT_TRUE(setUp());
    ASSERT_TRUE(waitUntil([&] { return state()._viewportSize == QSizeF(800, 600); }));
    ASSERT_EQ(state()._lastFramedSize, QSizeF(800, 600));
    const int fits = countLogs("model bounds min=");
    // Calls the scheduling directly because a widget has whole-pixel sizes and could not pass on
    // 800.5. The flag falls once the frame has dealt with the request, also when the size was
    // ignored.
    auto resized = [&](QSizeF size) {
      state()._scheduleRendererResize(size);
      return waitUntil([&] { return !state()._rendererResizeScheduled; });
    };
    ASSERT_TRUE(resized({800.5, 600}));
    EXPECT_EQ(state()._viewportSize, QSizeF(800, 600)) << "under a pixel: ignored";
    ASSERT_TRUE(resized({802, 600}));
    EXPECT_EQ(state()._viewportSize, QSizeF(802, 600));
    EXPECT_EQ(viewer()->renderer()->width(), 802);
    // The renderer follows the 2 pixel change, but the camera keeps the framing made for 800.
    EXPECT_EQ(state()._lastFramedSize, QSizeF(800, 600)) << "two pixels: no refit";
    // The refit compares with the last framed size: 803 is one away from the current 802 but three
    // away from 800, which is beyond two.
    ASSERT_TRUE(resized({803, 600}));
    EXPECT_EQ(state()._lastFramedSize, QSizeF(803, 600));
    // The entry with the model's bounds is written by the plain fit only; with a composed stage
    // the framed size advances without it.
    EXPECT_EQ(countLogs("model bounds min="), compose ? fits : fits + 1) << compose;
    // Two resizes within one frame: the last one.
    state()._scheduleRendererResize({810, 600});
    // The second request replaces the first before the frame runs, so the camera's aspect comes
    // from 820 / 610, about 1.344.
    state()._scheduleRendererResize({820, 610});
    ASSERT_TRUE(waitUntil([&] { return !state()._rendererResizeScheduled; }));
    EXPECT_EQ(state()._viewportSize, QSizeF(820, 610));
    EXPECT_FLOAT_EQ(viewer()->camera()->aspect, 820.0f / 610);
    view.reset();
  }
}

// A page lays its view out at a passing small size before its real one: the view grown later
// draws the same picture as one made at the grown size, arm framed in the stage beside the panel.
TEST_F(Arm3DViewTest, AViewGrownAfterItsSetUpDrawsItsWholePictureAtTheNewSize) {
  container().notifier(testJoints).set(joints({{1, 0.0}, {2, 0.0}, {3, 0.0}, {4, 0.0}, {5, 0.0}, {6, 0.0}}));
  Arm3DViewParams p = params();
  p.composeStage = true;
  // The panel covers the left 220 pixels. At the grown width 420 remain for the arm, at the first
  // width of 300 only 80, so a framing kept from the small size would show.
  p.overlayInsets = QMarginsF(220, 0, 0, 0);
  const QSize grown(640, 400);
  const auto frame = [&] { return platform::TesselAngleBridge::instance()->lastFrame(viewer()->texture()->textureId); };
  // Idle alone may be true before the resize has been taken up, so the viewport and the published
  // frame must both have the grown size.
  const auto settled = [&] {
    return idle() && waitUntil([&] { return state()._viewportSize == QSizeF(grown) && frame().size() == grown; });
  };
  makeView(grown, p);
  ASSERT_TRUE(setUp());
  ASSERT_TRUE(settled());
  // Both pictures are brought to one format without alpha, so the pixel comparison looks at colour
  // only.
  const QImage reference = frame().convertToFormat(QImage::Format_RGB32);
  view.reset();

  makeView({300, 120}, p);
  ASSERT_TRUE(setUp());
  ASSERT_TRUE(idle());
  view->resize(grown);
  ASSERT_TRUE(settled()) << "frame " << frame().width() << "x" << frame().height();
  const QImage drawn = frame().convertToFormat(QImage::Format_RGB32);
  double difference = 0;
  for (int y = 0; y < drawn.height(); ++y) {
    for (int x = 0; x < drawn.width(); ++x) {
      const QRgb a = drawn.pixel(x, y), b = reference.pixel(x, y);
      difference += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
    }
  }
  // The sum is divided by 3 x 640 x 400 = 768000 channel values. A mean below 2 of 255 allows for
  // small rendering noise but not for a shifted arm or a part left undrawn.
  EXPECT_LT(difference / (3.0 * drawn.width() * drawn.height()), 2.0) << "mean channel difference";
  // The arm's projection lies in the free stage right of the panel.
  ArmStageComposer* composer = arm3DViewStageComposer(state());
  ASSERT_NE(composer, nullptr);
  ASSERT_TRUE(composer->sceneProjection().has_value());
  // The rectangles are fractions of the view, so the left edge is scaled by 640 and must be at
  // least 220, that is 0.34375. The small margins absorb rounding.
  for (const QRectF& r : composer->sceneProjection()->rects) {
    EXPECT_GE(r.left() * grown.width(), 220 - 1e-6);
    EXPECT_LE(r.right(), 1.0 + 1e-9);
    EXPECT_GE(r.top(), -1e-9);
    EXPECT_LE(r.bottom(), 1.0 + 1e-9);
  }
}

TEST_F(Arm3DViewTest, AViewHiddenAndShownAgainRendersOnceAfterItIsShown) {
  makeView({400, 300}, params());
  ASSERT_TRUE(setUp());
  ASSERT_TRUE(idle());
  const std::uint64_t renders = state().renderCount;
  view->hide();
  spinFor(std::chrono::milliseconds(50));
  // The pose arrives while the view is hidden. It must not be drawn now, nor be lost by the time
  // the view is shown.
  container().notifier(testJoints).set(joints({{1, 0.4}}));
  spinFor(std::chrono::milliseconds(80));
  EXPECT_EQ(state().renderCount, renders) << "a hidden view draws nothing";
  view->show();
  // Being shown and the pose that waited share one render; the check after the pause rules out a
  // second.
  ASSERT_TRUE(waitUntil([&] { return state().renderCount == renders + 1; }));
  ASSERT_TRUE(idle());
  spinFor(std::chrono::milliseconds(80));
  EXPECT_EQ(state().renderCount, renders + 1);
  EXPECT_FLOAT_EQ(joint(1)->rotation().y, 0.4f);
}

TEST_F(Arm3DViewTest, AnOrbitDragKeepsTheTickerRunningUntilItEndsAndTheDampingHasSettled) {
  makeView({400, 300}, params());
  ASSERT_TRUE(setUp());
  ASSERT_TRUE(idle());
  EXPECT_FALSE(state()._userFramed);
  EXPECT_FLOAT_EQ(state()._orbitControls->dampingFactor, 0.05f);
  state()._orbitControls->dampingFactor = 0.3f;  // settles in a few dozen frames instead of 220
  QWidget* display = viewer()->display();
  const platform::scene::Vector3 before = viewer()->camera()->position;
  QTest::mousePress(display, Qt::LeftButton, {}, QPoint(200, 150));
  EXPECT_TRUE(state()._orbitInteracting);
  for (int x = 205; x <= 260; x += 5) {
    // The event is built by hand to state the left button as held during the move, which is what
    // makes it a drag for the receiver.
    QMouseEvent move(QEvent::MouseMove, QPointF(x, 150), display->mapToGlobal(QPointF(x, 150)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(display, &move);
    spinFor(std::chrono::milliseconds(20));
    // The ticker is checked after each 20 ms pause, so it has to keep running between the moves
    // and not just at each event.
    EXPECT_TRUE(viewer()->ticker()->isActive()) << x;
  }
  QTest::mouseRelease(display, Qt::LeftButton, {}, QPoint(260, 150));
  EXPECT_FALSE(state()._orbitInteracting);
  // Once the user has turned the camera, the view remembers that the framing is theirs.
  EXPECT_TRUE(state()._userFramed);
  spinFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(viewer()->ticker()->isActive()) << "the damping still turns the camera";
  // The damping shrinks the motion frame by frame until it counts as settled, and only then may
  // the ticker stop.
  ASSERT_TRUE(waitUntil([&] { return !viewer()->ticker()->isActive(); }, std::chrono::seconds(15)));
  EXPECT_FALSE(state()._orbitMoving);
  EXPECT_NE(viewer()->camera()->position, before);
  const std::uint64_t renders = state().renderCount;
  spinFor(std::chrono::milliseconds(80));
  EXPECT_EQ(state().renderCount, renders);
}

TEST_F(Arm3DViewTest, TheApplicationsArmAtZeroMatchesItsGoldenInBothThemes) {
  container().notifier(testJoints).set(joints({{1, 0.0}, {2, 0.0}, {3, 0.0}, {4, 0.0}, {5, 0.0}, {6, 0.0}}));
  for (const bool dark : {false, true}) {
    // Set before the view is made, so its first studio already has this theme and no switch is
    // drawn.
    LumaverilThemeMode::instance().setBrightness(dark ? LumaverilBrightness::dark : LumaverilBrightness::light);
    makeView({320, 240}, Arm3DViewParams{});  // the compiled-in models
    ASSERT_TRUE(setUp());
    ASSERT_TRUE(idle());
    EXPECT_EQ(state()._jointNodes.size(), 6u);
    const QImage frame = platform::TesselAngleBridge::instance()->lastFrame(viewer()->texture()->textureId);
    // Checked first, since a frame of another size could not be compared with the golden pixel by
    // pixel.
    ASSERT_EQ(frame.size(), QSize(320, 240));
    testing_support::expectMatchesGolden(frame.convertToFormat(QImage::Format_RGB32), QStringLiteral(ARM_VIEW_GOLDEN_DIR),
                                         dark ? QStringLiteral("arm_zero_dark.png") : QStringLiteral("arm_zero_light.png"));
    view.reset();
  }
}

TEST_F(Arm3DViewTest, PanelsOverTheViewReachItAsObstaclesAndEndTheUsersFraming) {
  // This test builds its own window instead of using the fixture's view. The window owns its
  // children and is destroyed when the test body ends, before TearDown waits for the producers to
  // go.
  auto window = std::make_unique<QWidget>();
  window->resize(800, 600);
  new SceneOcclusionScope(window.get());
  auto* arm = new Arm3DView(params(), window.get());
  arm->setGeometry(100, 100, 400, 300);
  (new SceneObstacle(nullptr, window.get()))->setGeometry(400, 300, 150, 150);
  window->show();
  Arm3DViewState& s = arm->state();
  ASSERT_TRUE(waitUntil([&] { return s._viewer && s._viewer->mounted() && s._hasFrameCallback; }, std::chrono::seconds(20)));
  // Set by hand in place of a drag, to show that a change of the obstacles takes the framing back
  // from the user.
  s._userFramed = true;
  ASSERT_TRUE(waitUntil([&] { return !s._sceneObstacles.empty(); }));
  // Obstacles are clipped to the view and given in its coordinates. The view spans 100 to 500 by
  // 100 to 400 and the obstacle starts at (400, 300), so 100 by 100 overlap, at (300, 200).
  EXPECT_EQ(s._sceneObstacles, (std::vector<QRectF>{QRectF(300, 200, 100, 100)}));
  window->findChild<SceneObstacle*>()->move(420, 300);
  // Moved 20 to the right, the obstacle overlaps from 420 to 500, which is 80 wide and starts at
  // 320 in the view.
  ASSERT_TRUE(waitUntil([&] { return s._sceneObstacles == std::vector<QRectF>{QRectF(320, 200, 80, 100)}; }));
  EXPECT_FALSE(s._userFramed);
}

TEST_F(Arm3DViewTest, AShortStillPressIsATapAndALongOrMovedOneIsNot) {
  int taps = 0;
  Arm3DViewParams p = params();
  p.onJointTap = [&](int) { ++taps; };
  makeView({400, 300}, p);
  ASSERT_TRUE(setUp());
  std::vector<QPointF> tapped;
  // Notes the position of each tap the view recognises, so the test sees the decision itself
  // without having to hit a joint of the model.
  struct Recorder : Arm3DViewFacet {
    std::vector<QPointF>* seen;
    bool viewportTap(Arm3DViewState&, QPointF position, QSizeF) override {
      seen->push_back(position);
      return true;
    }
  };
  auto recorder = std::make_unique<Recorder>();
  // The pointer has to be set before the facet is handed over, since a tap writes through it.
  recorder->seen = &tapped;
  state().facets.push_back(std::move(recorder));
  QWidget* display = viewer()->display();
  QTest::mousePress(display, Qt::LeftButton, {}, QPoint(100, 100));
  // 3 across and 4 down make a distance of 5, which still counts as still.
  QTest::mouseRelease(display, Qt::LeftButton, {}, QPoint(103, 104));  // 5 px
  ASSERT_EQ(tapped.size(), 1u);
  // The tap is reported where the button was released, not where it was pressed.
  EXPECT_EQ(tapped[0], QPointF(103, 104));
  QTest::mousePress(display, Qt::LeftButton, {}, QPoint(100, 100));
  QTest::mouseRelease(display, Qt::LeftButton, {}, QPoint(107, 100));  // 7 px
  QTest::mousePress(display, Qt::LeftButton, {}, QPoint(100, 100));
  // The last argument delays the release. Press and release are at the same point, so only the
  // duration can rule this one out as a tap.
  QTest::mouseRelease(display, Qt::LeftButton, {}, QPoint(100, 100), 401);  // 401 ms
  EXPECT_EQ(tapped.size(), 1u);
}

}  // namespace
}  // namespace core

#pragma once

// The point-cloud view as a page embeds it: a real widget offscreen, its renderer host on the
// machine's Mesa (llvmpipe, surfaceless), PLY files and arm models written by the tests, and the
// providers it reads overridden by state holders the tests write.
//
// The files: the demo's grasp scene (tools/point_cloud_view_demo/grasp_scene.h) with the block as
// the cluster, a second cluster and scene elsewhere, and an aligned model beside the block.

#include "core/models/device_config.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view_state.h"
#include "platform/gpu/tessel_angle_bridge.h"
#include "platform/providers/provider_scope.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/scene_node.h"
#include "platform/testing/test_support.h"
#include "tests/core/arm_view/arm_model_fixture.h"
#include "tests/core/point_cloud_view/point_cloud_view_idle.h"
#include "tools/point_cloud_view_demo/grasp_scene.h"
#include "tessel_angle/desktop/angle/tessel_angle_texture.h"

#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace core::testing {

using point_cloud_demo::blockPoints;
using point_cloud_demo::writeCloudPly;

inline PoseMatrixRows blockFitMatrix() { return point_cloud_demo::graspBlockFitMatrix(); }

inline const platform::StateProvider<JointStates> testJoints{JointStates{}};
inline const platform::StateProvider<std::optional<MotorState>> testGripper{std::optional<MotorState>{}};
inline const platform::StateProvider<DeviceConfig> testConfig{DeviceConfig{}};

inline JointStates jointPositions(std::array<double, 6> q) {
  JointStates states;
  for (int j = 0; j < 6; ++j) states[j + 1].position = q[std::size_t(j)];
  return states;
}

inline DeviceConfig gripperConfig(GripperModel model) {
  DeviceConfig config;
  config.endEffectorType = EndEffectorType::gripper;
  config.gripperModel = model;
  return config;
}

class PointCloudViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(writeFile(dir.filePath("arm.glb"), writeArmModelGlb(false, "plain")));
    ASSERT_TRUE(writeFile(dir.filePath("arm_K5.glb"), writeArmModelGlb(true, "k5")));
    ASSERT_TRUE(writeFile(dir.filePath("arm_K5L.glb"), writeArmModelGlb(true, "k5l")));
    ASSERT_TRUE(writeCloudPly(path("scene.ply"), point_cloud_demo::graspScenePoints()));
    ASSERT_TRUE(writeCloudPly(path("cluster.ply"), point_cloud_demo::graspBlockPoints()));
    ASSERT_TRUE(writeCloudPly(path("cluster2.ply"), blockPoints(1'000, 0.42f, -0.1f, 0.04f, 0.04f, 0.03f, 9, 9, 9, 4)));
    ASSERT_TRUE(writeCloudPly(path("model.ply"), blockPoints(2'000, 0.505f, 0.055f, 0.06f, 0.05f, 0.05f, 0, 0, 0, 5), false));
    ASSERT_TRUE(writeCloudPly(path("scene2.ply"), blockPoints(5'000, 0.3f, 0.0f, 0.4f, 0.3f, 0.02f, 90, 90, 90, 6)));
    LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
  }
  void TearDown() override {
    view.reset();
    // Every host's GL work is released in its chain: no producer is left.
    EXPECT_TRUE(testing_support::waitUntil([] { return LinuxArmViewer::sharedRegistry()->producerCount() == 0; }));
    LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
  }

  QString path(const QString& name) const { return dir.filePath(name); }
  platform::ProviderContainer& container() { return scope.container(); }

  PointCloudSceneViewParams params(std::optional<QString> scene = std::nullopt) {
    PointCloudSceneViewParams p;
    p.scenePath = scene ? scene : std::optional<QString>(path("scene.ply"));
    p.versionKey = QStringLiteral("v1");
    const QString folder = dir.path();
    p.modelFile = [folder](const QString& logical) { return folder + "/" + QFileInfo(logical).fileName(); };
    p.container = &scope.container();
    return p;
  }

  void makeView(QSize size, PointCloudSceneViewParams p) {
    view = std::make_unique<PointCloudSceneView>(std::move(p));
    view->resize(size);
    view->show();
  }

  // Paints the theme's canvas behind the view, as the page does (the placeholder's inset fill is
  // translucent).
  void onCanvas() {
    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, lvTokens().canvas);
    view->setPalette(palette);
    view->setAutoFillBackground(true);
  }
  PointCloudSceneViewState& state() { return view->state(); }
  platform::scene::SceneViewer* viewer() { return state()._viewer ? &state()._viewer->viewer() : nullptr; }
  platform::scene::Points* points(PointCloudSource slot) { return state().cloud(slot).points.get(); }

  bool ready() {
    return testing_support::waitUntil([&] { return state()._hostReady(); }, std::chrono::seconds(20));
  }
  // Loaded, drawn and idle: no reload, no pending render, the ticker stopped.
  bool isIdle() { return pointCloudViewIdle(state()); }
  bool idle() {
    return testing_support::waitUntil([&] { return isIdle(); }, std::chrono::seconds(20));
  }
  QImage frame() {
    return platform::TesselAngleBridge::instance()->lastFrame(viewer()->texture()->textureId).convertToFormat(
        QImage::Format_RGB32);
  }
  std::vector<QString> legendLabels() {
    std::vector<QString> labels;
    for (const auto& entry : state().legendEntries()) labels.push_back(entry.label);
    return labels;
  }

  QTemporaryDir dir;
  platform::ProviderScope scope{{
      activeJointStatesProvider.overrideWith([](platform::Ref& ref) { return ref.watch(testJoints); }),
      activeGripperStateProvider.overrideWith([](platform::Ref& ref) { return ref.watch(testGripper); }),
      deviceConfigProvider.overrideWith([](platform::Ref& ref) { return ref.watch(testConfig); }),
  }};
  std::unique_ptr<PointCloudSceneView> view;
};

}  // namespace core::testing

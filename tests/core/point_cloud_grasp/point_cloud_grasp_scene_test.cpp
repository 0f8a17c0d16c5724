// The grasp page's 3D view against the simulators: after a fit the clusters fill the view with
// the arm reference shown, hidden and shown again.

#include "tests/core/point_cloud_grasp/grasp_page_fixture.h"
#include "tests/core/point_cloud_view/point_cloud_view_idle.h"

#include "core/utils/ply_point_cloud_loader.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view_state.h"
#include "platform/scene/perspective_camera.h"
#include "tessel_angle/native_array/native_array.h"

#include <QAbstractButton>

#include <algorithm>

namespace grasp_page {
namespace {

// Where the points of every cluster land in the view's picture, normalised (0..1 across the
// renderer's width and height, y down), through the camera as the view last drew with it.
struct Spread {
  double left = 1e9, right = -1e9, top = 1e9, bottom = -1e9;
  double width() const { return right - left; }
};

Spread clusterSpread(core::PointCloudSceneViewState& view, const core::PointCloudSegmentationResult& segmentation) {
  platform::scene::PerspectiveCamera& camera = *view._viewer->viewer().camera();
  camera.updateMatrixWorld(true);
  Spread spread;
  for (const core::PointCloudClusterInfo& cluster : segmentation.clusters) {
    const core::PlyPointCloudLoader::Decoded decoded = core::PlyPointCloudLoader::readAndParse(cluster.path);
    const std::span<const float> xyz = decoded.positions->toTypedList();
    for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) {
      const platform::scene::Vector3 ndc = camera.project({xyz[i], xyz[i + 1], xyz[i + 2]});
      const double u = (double(ndc.x) + 1) / 2, v = (1 - double(ndc.y)) / 2;
      spread.left = std::min(spread.left, u);
      spread.right = std::max(spread.right, u);
      spread.top = std::min(spread.top, v);
      spread.bottom = std::max(spread.bottom, v);
    }
  }
  return spread;
}

class GraspSceneTest : public GraspPageTest {
 protected:
  // Health, a two-view scan, reconstruction, segmentation and a fit of the first cluster.
  void runToTheFit() {
    step(QStringLiteral("grasp.check-service"));
    type(QStringLiteral("grasp.count"), QStringLiteral("2"));
    type(QStringLiteral("grasp.interval"), QStringLiteral("0.05"));
    type(QStringLiteral("grasp.settle"), QStringLiteral("0"));
    step(QStringLiteral("grasp.scan"));
    step(QStringLiteral("grasp.reconstruct"));
    step(QStringLiteral("grasp.segment"));
    type(QStringLiteral("grasp.model-path"), modelPath());
    step(QStringLiteral("grasp.fit"));
    ASSERT_EQ(state().error(), std::nullopt);
    ASSERT_TRUE(state().poseFitResult());
  }

  core::PointCloudSceneViewState& view() { return page->sceneView()->state(); }

  // The fitted scene drawn (scene, fitted cluster, fit frame; the arm model when `arm`), and the
  // view at rest.
  bool settled(bool arm) {
    return waitUntil([&] {
      core::PointCloudSceneViewState& v = view();
      const auto& cluster = v.cloud(core::PointCloudSource::cluster);
      return v.cloud(core::PointCloudSource::scene).points && cluster.points && cluster.source &&
             cluster.source->path == state().poseFitResult()->targetClusterPath && !v._overlayGroups.empty() &&
             (v._armModel != nullptr) == arm && core::testing::pointCloudViewIdle(v);
    }, 60s);
  }
};

TEST_F(GraspSceneTest, AfterAFitTheClustersFillTheViewWithTheArmReferenceShownHiddenAndShownAgain) {
  // A scene of a realistic size: the objects of the work table, the table taken out.
  service.execute(QStringLiteral("grasp points 200000"));
  connect();
  PointCloudGraspScreen* p = open(true);
  runToTheFit();
  auto* armChip = byKey<QAbstractButton>(p, QStringLiteral("grasp.arm-reference"));
  ASSERT_NE(armChip, nullptr);
  ASSERT_TRUE(armChip->isChecked());
  const core::PointCloudSegmentationResult segmentation = *state().segmentationResult();
  ASSERT_EQ(segmentation.clusters.size(), 3u);

  struct Stage {
    const char* name;
    bool arm;
  };
  for (const Stage& stage : {Stage{"arm shown", true}, Stage{"arm hidden", false}, Stage{"arm shown again", true}}) {
    if (armChip->isChecked() != stage.arm) click(armChip);
    const int framings = view().cameraFramings;
    ASSERT_TRUE(settled(stage.arm)) << stage.name;
    if (stage.name != std::string("arm shown")) EXPECT_GT(view().cameraFramings, framings) << stage.name << ": reframed";
    const Spread spread = clusterSpread(view(), segmentation);
    EXPECT_GE(spread.width(), 1.0 / 3) << stage.name << ": the clusters span " << spread.width() << " of the width";
    EXPECT_GE(spread.left, 0.0) << stage.name;
    EXPECT_LE(spread.right, 1.0) << stage.name;
    EXPECT_GE(spread.top, 0.0) << stage.name;
    EXPECT_LE(spread.bottom, 1.0) << stage.name;
  }
}

}  // namespace
}  // namespace grasp_page

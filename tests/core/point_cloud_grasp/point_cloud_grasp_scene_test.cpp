// The grasp page's 3D view against the simulators: after a fit the clusters fill the view with
// the arm reference shown, hidden and shown again; a scene cloud that cannot be loaded turns the
// point count's tile into a failure.

#include "tests/core/point_cloud_grasp/grasp_page_fixture.h"
#include "tests/core/point_cloud_view/point_cloud_view_idle.h"

#include "core/utils/ply_point_cloud_loader.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view_state.h"
#include "platform/scene/perspective_camera.h"
#include "tessel_angle/native_array/native_array.h"

#include <QAbstractButton>
#include <QLabel>

#include <algorithm>

namespace grasp_page {
namespace {

QString tileText(QWidget* root, const QString& key) {
  QWidget* widget = byKey(root, key);
  if (widget == nullptr) return QStringLiteral("<none>");
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  return widget->property("text").toString();
}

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
  ASSERT_EQ(state().error(), std::nullopt);
  ASSERT_TRUE(state().poseFitResult());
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

TEST_F(GraspSceneTest, ASceneCloudThatCannotBeLoadedTurnsThePointCountIntoAFailure) {
  connect();
  PointCloudGraspScreen* p = open(true);
  step(QStringLiteral("grasp.check-service"));
  type(QStringLiteral("grasp.count"), QStringLiteral("1"));
  type(QStringLiteral("grasp.settle"), QStringLiteral("0"));
  step(QStringLiteral("grasp.scan"));
  const QString tile = QStringLiteral("grasp.metric.点云点数.value");

  struct Case {
    const char* sceneFile;
    QString reason;  // after "点云加载失败: 场景点云“scene_base.ply”："
  };
  const Case cases[] = {
      {"missing", QStringLiteral("点云文件不存在（")},
      {"truncated", QStringLiteral("PLY vertex 数据长度不足")},
  };
  for (const Case& c : cases) {
    service.execute(QStringLiteral("grasp scene-file ") + QString::fromLatin1(c.sceneFile));
    step(QStringLiteral("grasp.reconstruct"));
    ASSERT_TRUE(state().reconstructionResult()) << c.sceneFile;
    const QString path = state().reconstructionResult()->scenePath;
    ASSERT_TRUE(waitUntil([&] { return tileText(p, tile) == QStringLiteral("加载失败"); }, 30s))
        << c.sceneFile << ": the tile shows " << tileText(p, tile).toStdString();
    const QString expected = QStringLiteral("点云加载失败: 场景点云“scene_base.ply”：") + c.reason;
    // The error shown with its text and not only the error flag: the flag was seen set with the
    // text already cleared (about one run in six).
    EXPECT_TRUE(waitUntil([&] {
      return page->sceneView()->placeholderIsError() && page->sceneView()->placeholderText().startsWith(expected);
    }, 30s)) << c.sceneFile;
    const QString shown = page->sceneView()->placeholderText();
    EXPECT_TRUE(shown.startsWith(expected)) << c.sceneFile << ": " << shown.toStdString();
    if (QString(c.sceneFile) == QLatin1String("missing")) EXPECT_TRUE(shown.contains(path)) << shown.toStdString();
    EXPECT_EQ(byKey(p, tile)->toolTip(), shown) << c.sceneFile;

    // A reconstruction whose cloud loads shows the service's count again.
    service.execute(QStringLiteral("grasp scene-file whole"));
    step(QStringLiteral("grasp.reconstruct"));
    const QString count = QString::number(state().reconstructionResult()->pointCount);
    ASSERT_TRUE(waitUntil([&] { return tileText(p, tile) == count; }, 30s))
        << c.sceneFile << ": the tile shows " << tileText(p, tile).toStdString();
    // The cloud is shown again.
    EXPECT_TRUE(waitUntil([&] {
      core::PointCloudSceneView& view = *page->sceneView();
      const auto& scene = view.state().cloud(core::PointCloudSource::scene);
      return !view.loadFailure() && view.placeholderText().isEmpty() && scene.points && scene.source &&
             scene.source->path == path;
    }, 30s)) << c.sceneFile << ": " << page->sceneView()->placeholderText().toStdString();
  }
}

}  // namespace
}  // namespace grasp_page

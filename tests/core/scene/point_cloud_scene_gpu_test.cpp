// A grasp-sized point-cloud scene on llvmpipe through the scene renderer: a coloured scene
// cloud, a cluster drawn over it, the ground grid, the base axes and a fit frame with a ghost
// gripper, framed as the point-cloud view frames its content. The frame must show over the
// opaque scene cloud whatever its depth (the translucent cluster, drawn in the transparent pass,
// lies over them). The picture is left in the artefacts for a person to look at.

#include "core/scene/point_cloud_scene_frames.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_helpers.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_renderer.h"
#include "platform/testing/test_support.h"
#include "tests/tessel_angle/gpu_support.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace platform::scene;

std::shared_ptr<Points> cloud(int count, Vector3 centre, Vector3 spread, std::uint32_t seed, bool colours) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(-1, 1);
  std::vector<float> xyz, rgb;
  for (int i = 0; i < count; ++i) {
    xyz.insert(xyz.end(), {centre.x + spread.x * unit(random), centre.y + spread.y * std::abs(unit(random)),
                           centre.z + spread.z * unit(random)});
    rgb.insert(rgb.end(), {0.35f + 0.3f * std::abs(unit(random)), 0.4f, 0.55f});
  }
  auto geometry = std::make_shared<MeshGeometry>();
  geometry->setAttribute(QStringLiteral("position"), BufferAttribute::fromValues(xyz, 3));
  auto material = std::make_shared<PointsMaterial>();
  if (colours) {
    geometry->setAttribute(QStringLiteral("color"), BufferAttribute::fromValues(rgb, 3));
    material->vertexColors = true;
    material->size = 0.0045f;
  } else {
    material->color = Color::fromHex(0xF59E0B);
    material->size = 0.0065f;
    material->transparent = true;
    material->opacity = 0.95f;
    material->depthWrite = false;
  }
  geometry->computeBoundingBox();
  geometry->computeBoundingSphere();
  auto points = std::make_shared<Points>(geometry, material);
  points->frustumCulled = false;
  points->renderOrder = colours ? 1 : 3;
  return points;
}

// The renderer's output as an image, top row first.
QImage readImage(SceneRenderer& renderer, int width, int height) {
  tessel_angle::Uint8Array pixels(std::size_t(width) * height * 4);
  renderer.context().pixelStorei(0x0D05, 1);
  renderer.context().readPixels(0, 0, width, height, 0x1908, 0x1401, pixels);
  return QImage(reinterpret_cast<const uchar*>(pixels.data()), width, height, width * 4, QImage::Format_RGBA8888)
      .mirrored(false, true)
      .convertToFormat(QImage::Format_RGB32);
}

TEST(PointCloudSceneGpu, AFitFrameWithAGhostGripperShowsOverTheClouds) {
  constexpr int kWidth = 480, kHeight = 320;
  auto gpu = tessel_angle::testing::GpuTarget::make({kWidth, kHeight, 1.0, false});
  gpu.angle->activateTexture(*gpu.texture);
  SceneRenderer renderer(gpu.texture->getContext());

  Scene scene;
  scene.background = Color::fromHex(0x020617);
  scene.add(makeGridLines(1.2f, 24, Color::fromHex(0x1E293B), Color::fromHex(0x0F172A)));
  scene.add(makeAxesMarker(0.12f));
  // A table top 0.5 m ahead of the base and a part on it (display frame, Y up).
  auto table = cloud(60'000, {0.5f, 0, 0}, {0.2f, 0.01f, 0.25f}, 1, true);
  auto part = cloud(6'000, {0.5f, 0.01f, -0.05f}, {0.04f, 0.04f, 0.03f}, 2, false);
  scene.add(table);
  scene.add(part);

  // The fit frame at the part, in the robot base frame: (0.5, 0.05, 0.02), turned 30° about z.
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  core::SceneFrameOverlay fit;
  fit.label = QStringLiteral("拟合坐标系");
  fit.poseMatrix = core::PoseMatrixRows{{c, -s, 0, 0.5}, {s, c, 0, 0.05}, {0, 0, 1, 0.02}, {0, 0, 0, 1}};
  fit.showGhostGripper = true;
  fit.gripperWidthMm = 50;
  Box3 content = *table->geometry->boundingBox;
  content.unionWith(*part->geometry->boundingBox);
  const core::PointCloudBounds bounds = core::pointCloudBounds(content);
  auto frame = core::buildOverlayFrame(fit, core::overlayBaseAxisLength(bounds.maxDimension));
  ASSERT_NE(frame, nullptr);
  scene.add(frame);
  // A place frame on the table, away from the part.
  core::SceneFrameOverlay place;
  place.label = QStringLiteral("放置");
  place.poseMatrix = core::PoseMatrixRows{{1, 0, 0, 0.62}, {0, 1, 0, -0.15}, {0, 0, 1, 0.005}, {0, 0, 0, 1}};
  auto placeFrame = core::buildOverlayFrame(place, core::overlayBaseAxisLength(bounds.maxDimension));
  scene.add(placeFrame);

  PerspectiveCamera camera(50, float(kWidth) / kHeight, 0.01f, 1000);
  const auto placement = core::pointCloudCameraPlacement(bounds.center, bounds.maxDimension, camera.fov);
  camera.position = placement.eye;
  camera.near = float(placement.near);
  camera.far = float(placement.far);
  camera.lookAt(bounds.center);
  camera.updateMatrixWorld();
  camera.updateProjectionMatrix();

  renderer.render(scene, camera);
  const QImage image = readImage(renderer, kWidth, kHeight);
  image.save(testing_support::artefactDir().filePath(QStringLiteral("point_cloud_scene_fit_frame.png")));

  auto pixelOf = [&](Vector3 world) {
    const Vector3 ndc = camera.project(world);
    return QPoint(int((ndc.x + 1) / 2 * kWidth), int((1 - ndc.y) / 2 * kHeight));
  };
  // The place frame's origin sphere sits in the table's cloud: its colour shows over it.
  const QColor origin = image.pixelColor(pixelOf(placeFrame->position));
  EXPECT_GT(origin.green(), 150) << origin.name().toStdString();
  EXPECT_LT(origin.red(), 90) << origin.name().toStdString();
  // The cluster is drawn in its amber and the scene cloud in its file colours.
  const QColor cluster = image.pixelColor(pixelOf({0.47f, 0.03f, -0.08f}));
  const QColor table_ = image.pixelColor(pixelOf({0.62f, 0.0f, 0.15f}));
  EXPECT_GT(cluster.red(), cluster.blue() + 80) << cluster.name().toStdString();
  EXPECT_GT(table_.blue(), table_.red() - 40) << table_.name().toStdString();
  EXPECT_NE(table_, QColor(0x02, 0x06, 0x17)) << "the table's points cover the background";

  renderer.release();
  gpu.angle->dispose();
}

// Values only the GPU needs are released once uploaded: the cloud is drawn the same on the
// frames after, and its values are not uploaded again (a change of another attribute binds the
// buffer it has).
TEST(PointCloudSceneGpu, ValuesReleasedAfterTheirUploadStillDraw) {
  constexpr int kWidth = 160, kHeight = 120;
  auto gpu = tessel_angle::testing::GpuTarget::make({kWidth, kHeight, 1.0, false});
  gpu.angle->activateTexture(*gpu.texture);
  SceneRenderer renderer(gpu.texture->getContext());
  Scene scene;
  scene.background = Color::fromHex(0x020617);
  auto points = cloud(20'000, {0, 0, 0}, {0.2f, 0.1f, 0.2f}, 3, true);
  for (const auto& [name, attribute] : points->geometry->attributes()) attribute->releaseAfterUpload = true;
  scene.add(points);
  PerspectiveCamera camera(50, float(kWidth) / kHeight, 0.01f, 100);
  camera.position = {0.4f, 0.4f, 0.4f};
  camera.lookAt({0, 0.05f, 0});
  camera.updateMatrixWorld();
  camera.updateProjectionMatrix();

  auto picture = [&] {
    renderer.render(scene, camera);
    return readImage(renderer, kWidth, kHeight);
  };
  const QImage first = picture();
  const auto* position = points->geometry->attribute(QStringLiteral("position"));
  const auto* colour = points->geometry->attribute(QStringLiteral("color"));
  EXPECT_TRUE(position->array->disposed());
  EXPECT_TRUE(colour->array->disposed());
  EXPECT_EQ(points->geometry->drawCount(), 20'000) << "the count stays";
  int lit = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) lit += first.pixelColor(x, y) != QColor(0x02, 0x06, 0x17) ? 1 : 0;
  }
  EXPECT_GT(lit, 500) << "the cloud is drawn";
  EXPECT_EQ(picture(), first) << "the next frame draws the same from GL's copy";
  // A new attribute makes the renderer set the vertex array up again: the released ones keep
  // their buffers.
  points->geometry->setAttribute(QStringLiteral("normal"),
                                 BufferAttribute::fromValues(std::vector<float>(20'000 * 3, 0.0f), 3));
  EXPECT_EQ(picture(), first);

  renderer.release();
  gpu.angle->dispose();
}

}  // namespace

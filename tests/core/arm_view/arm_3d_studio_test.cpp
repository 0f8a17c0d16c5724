#include "core/widgets/arm_3d/arm_3d_studio.h"

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/texture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace core {
namespace {

using namespace platform::scene;

std::shared_ptr<Mesh> box(Vector3 size, Vector3 at) {
  auto mesh = std::make_shared<Mesh>(MeshGeometry::box(size.x, size.y, size.z), std::make_shared<PbrMaterial>());
  mesh->position = at;
  return mesh;
}

struct Span {
  double xmin, xmax, ymin, ymax;
};

Span projectedSpan(PerspectiveCamera& camera, Group& root) {
  std::vector<Vector3> points;
  Box3 bounds;
  collectPhysicalMeshCorners(root, {}, points, bounds);
  Span span{1e9, -1e9, 1e9, -1e9};
  for (Vector3 p : points) {
    const Vector3 ndc = camera.project(p);
    span.xmin = std::min(span.xmin, double(ndc.x));
    span.xmax = std::max(span.xmax, double(ndc.x));
    span.ymin = std::min(span.ymin, double(ndc.y));
    span.ymax = std::max(span.ymax, double(ndc.y));
  }
  return span;
}

TEST(ArmStudio, TheFramedArmFillsTheFreeAreaWithinOnePercentAndIsCentred) {
  const struct {
    QSizeF size;
    QMarginsF insets;
  } rows[] = {{{1376, 768}, {}}, {{1376, 768}, {300, 60, 0, 120}}, {{640, 900}, {0, 0, 200, 0}}, {{40, 600}, {}}};
  for (const auto& row : rows) {
    Group root;
    root.add(box({0.12f, 0.6f, 0.12f}, {0, 0.3f, 0}));
    root.add(box({0.3f, 0.05f, 0.05f}, {0.15f, 0.6f, 0}));
    PerspectiveCamera camera(38, float((row.size.width() > 50 ? row.size.width() : 1376) / row.size.height()), 0.05f, 100);
    const auto framing = frameArmCameraToModel(camera, root, row.size, row.insets, nullptr, {});
    ASSERT_TRUE(framing.has_value());
    const double W = row.size.width() > 50 ? row.size.width() : 1376, H = row.size.height();
    EXPECT_EQ(framing->viewport, QSizeF(W, H));
    const FramingArea area = framingArea(W, H, row.insets);
    const Span span = projectedSpan(camera, root);
    const double fit = std::max((span.xmax - span.xmin) / 2 / area.hx, (span.ymax - span.ymin) / 2 / area.hy);
    EXPECT_NEAR(fit, 1.0, 0.01) << row.size.width() << "x" << row.size.height();
    EXPECT_NEAR((span.xmin + span.xmax) / 2, area.cx, 0.005);
    EXPECT_NEAR((span.ymin + span.ymax) / 2, area.cy, 0.005);
    EXPECT_GT(framing->distance, 0.45);
  }
}

TEST(ArmStudio, TheFreeAreaLimitsLeftAndTopInsetsToFortyFivePercent) {
  const FramingArea limited = framingArea(1000, 800, {600, 0, 0, 0});
  const FramingArea at45 = framingArea(1000, 800, {450, 0, 0, 0});
  EXPECT_DOUBLE_EQ(limited.cx, at45.cx);
  EXPECT_DOUBLE_EQ(limited.hx, at45.hx);
  // 450..1000 less 1.2 %: left edge at 2 × (450 + 6.6) / 1000 − 1.
  EXPECT_NEAR(at45.cx - at45.hx, 2 * (450 + 6.6) / 1000 - 1, 1e-9);
  const FramingArea none = framingArea(1000, 800, {});
  EXPECT_NEAR(none.cx, 0, 1e-12);
  EXPECT_NEAR(none.hx, 1 - 0.024, 1e-12);
}

TEST(ArmStudio, AModelOfOnlyInvisibleMeshesIsFramedByItsWholeBoxAndAnEmptyOneNotAtAll) {
  Group root;
  auto hidden = box({0.2f, 0.4f, 0.2f}, {0, 0.2f, 0});
  hidden->visible = false;
  root.add(hidden);
  PerspectiveCamera camera(38, 1376.0f / 768, 0.05f, 100);
  const auto framing = frameArmCameraToModel(camera, root, QSizeF(1376, 768), {}, nullptr, {});
  ASSERT_TRUE(framing.has_value());
  EXPECT_NEAR(framing->bounds.max.y, 0.4f, 1e-5);
  EXPECT_NEAR(framing->bounds.min.x, -0.1f, 1e-5);

  Group empty;
  PerspectiveCamera untouched(38, 1.5f, 0.05f, 100);
  untouched.position = {1, 2, 3};
  EXPECT_FALSE(frameArmCameraToModel(untouched, empty, QSizeF(800, 600), {}, nullptr, {}).has_value());
  EXPECT_EQ(untouched.position, Vector3(1, 2, 3));
}

TEST(ArmStudio, ExcludedNodesAndTheirSubtreesDoNotCountForTheFraming) {
  Group root;
  root.add(box({0.1f, 0.1f, 0.1f}, {0, 0.05f, 0}));
  auto disc = box({2.2f, 0.001f, 2.2f}, {0, 0, 0});
  disc->add(box({5, 5, 5}, {}));
  root.add(disc);
  root.updateMatrixWorld(true);
  std::vector<Vector3> points;
  Box3 bounds;
  collectPhysicalMeshCorners(root, [&](const SceneNode& node) { return &node == disc.get(); }, points, bounds);
  EXPECT_NEAR(bounds.max.x, 0.05f, 1e-5);
  EXPECT_NEAR(bounds.max.y, 0.1f, 1e-5);
}

TEST(ArmStudio, DiscTexelsFadeFromTheCentreAndTheSetsFollowTheTheme) {
  const auto shadow = contactShadowTexels();
  const auto glow = floorGlowTexels();
  ASSERT_EQ(shadow.size(), 128u * 128 * 4);
  auto at = [](const std::vector<std::uint8_t>& texels, int i, int j) { return &texels[(std::size_t(i) * 128 + j) * 4]; };
  EXPECT_EQ(at(shadow, 63, 63)[0], 14);
  EXPECT_EQ(at(shadow, 63, 63)[2], 20);
  // r = √2 · 0.5 / 63.5 at the centre texels.
  const double r = std::sqrt(2.0) * 0.5 / 63.5;
  EXPECT_EQ(at(shadow, 63, 64)[3], std::round(255 * (0.65 * std::exp(-11 * r * r) + 0.35 * std::pow(1 - r, 2.4))));
  EXPECT_EQ(at(glow, 64, 64)[3], std::round(255 * std::pow(1 - r, 2.2)));
  EXPECT_EQ(at(shadow, 0, 0)[3], 0);  // the corner lies beyond r = 1
  EXPECT_EQ(at(glow, 0, 63)[3], 0);
  EXPECT_EQ(at(glow, 63, 63)[1], 66);

  std::shared_ptr<DataTexture> texture;
  auto darkGlow = buildStudioFloorGlowDisc(true, texture);
  EXPECT_TRUE(darkGlow->visible);
  EXPECT_FLOAT_EQ(darkGlow->material->opacity, 0.42f);
  EXPECT_FALSE(darkGlow->material->depthWrite);
  EXPECT_TRUE(darkGlow->material->transparent);
  EXPECT_EQ(texture->width, 128);
  auto lightGlow = buildStudioFloorGlowDisc(false, texture);
  EXPECT_FALSE(lightGlow->visible);
  auto lightShadow = buildContactShadowDisc(false, texture);
  EXPECT_FLOAT_EQ(lightShadow->material->opacity, 0.24f);
  EXPECT_FLOAT_EQ(lightShadow->position.y, -0.0052f);
  EXPECT_FLOAT_EQ(lightShadow->rotation().x, -float(M_PI) / 2);
}

}  // namespace
}  // namespace core

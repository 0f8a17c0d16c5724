/*
 * Checks the studio's camera framing, its floor discs and their cut outlines against numbers
 * worked out in the tests. The framing tests build box models, let frameArmCameraToModel place the
 * camera and project the corners back, comparing their span with framingArea in normalized device
 * coordinates. The disc tests read 128 × 128 RGBA texels directly and hold the outline against
 * their alpha. No viewer is created.
 */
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

// Keeps the extremes of the projected corners in normalized device coordinates, where -1 to 1
// covers the viewport. The start values are inverted and far outside that range, so the first
// corner replaces them.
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
    // The 40 px wide row stands for a view without a usable width: the framing then works with
    // 1376, so the camera's aspect here and the expected viewport below must use 1376 × 600 too.
    PerspectiveCamera camera(38, float((row.size.width() > 50 ? row.size.width() : 1376) / row.size.height()), 0.05f, 100);
    const auto framing = frameArmCameraToModel(camera, root, row.size, row.insets, nullptr, {});
    ASSERT_TRUE(framing.has_value());
    const double W = row.size.width() > 50 ? row.size.width() : 1376, H = row.size.height();
    EXPECT_EQ(framing->viewport, QSizeF(W, H));
    const FramingArea area = framingArea(W, H, row.insets);
    const Span span = projectedSpan(camera, root);
    // Half the span over the area's half extent, per axis. The larger ratio belongs to the axis
    // that limits the size and must be 1; the other axis may have room left.
    const double fit = std::max((span.xmax - span.xmin) / 2 / area.hx, (span.ymax - span.ymin) / 2 / area.hy);
    EXPECT_NEAR(fit, 1.0, 0.01) << row.size.width() << "x" << row.size.height();
    EXPECT_NEAR((span.xmin + span.xmax) / 2, area.cx, 0.005);
    EXPECT_NEAR((span.ymin + span.ymax) / 2, area.cy, 0.005);
    EXPECT_GT(framing->distance, 0.45);
  }
}

TEST(ArmStudio, TheFreeAreaLimitsLeftAndTopInsetsToFortyFivePercent) {
  // 600 of 1000 is over the limit, so this must give the same area as an inset of 450.
  const FramingArea limited = framingArea(1000, 800, {600, 0, 0, 0});
  const FramingArea at45 = framingArea(1000, 800, {450, 0, 0, 0});
  EXPECT_DOUBLE_EQ(limited.cx, at45.cx);
  EXPECT_DOUBLE_EQ(limited.hx, at45.hx);
  // 450..1000 less 1.2 %: left edge at 2 × (450 + 6.6) / 1000 − 1.
  EXPECT_NEAR(at45.cx - at45.hx, 2 * (450 + 6.6) / 1000 - 1, 1e-9);
  const FramingArea none = framingArea(1000, 800, {});
  EXPECT_NEAR(none.cx, 0, 1e-12);
  // Without insets the margin is 1.2 % of 1000 = 12 px on each side. That is 0.024 in device
  // coordinates, which are 2 wide, so the half extent is 0.976.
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
  // The box is centred at y = 0.2 with height 0.4, so its top is at 0.4; its width of 0.2 puts the
  // left side at -0.1.
  EXPECT_NEAR(framing->bounds.max.y, 0.4f, 1e-5);
  EXPECT_NEAR(framing->bounds.min.x, -0.1f, 1e-5);

  Group empty;
  PerspectiveCamera untouched(38, 1.5f, 0.05f, 100);
  // An unusual position shows that a framing without a result leaves the camera where it was.
  untouched.position = {1, 2, 3};
  EXPECT_FALSE(frameArmCameraToModel(untouched, empty, QSizeF(800, 600), {}, nullptr, {}).has_value());
  EXPECT_EQ(untouched.position, Vector3(1, 2, 3));
}

TEST(ArmStudio, ExcludedNodesAndTheirSubtreesDoNotCountForTheFraming) {
  Group root;
  root.add(box({0.1f, 0.1f, 0.1f}, {0, 0.05f, 0}));
  auto disc = box({2.2f, 0.001f, 2.2f}, {0, 0, 0});
  // This child would push the bounds out to 2.5 if only the disc itself were skipped and its
  // subtree still walked.
  disc->add(box({5, 5, 5}, {}));
  root.add(disc);
  root.updateMatrixWorld(true);
  std::vector<Vector3> points;
  Box3 bounds;
  collectPhysicalMeshCorners(root, [&](const SceneNode& node) { return &node == disc.get(); }, points, bounds);
  // Only the small box is left: half its width is 0.05, and its top is 0.05 + 0.05 = 0.1.
  EXPECT_NEAR(bounds.max.x, 0.05f, 1e-5);
  EXPECT_NEAR(bounds.max.y, 0.1f, 1e-5);
}

TEST(ArmStudio, DiscTexelsFadeFromTheCentreAndTheSetsFollowTheTheme) {
  const auto shadow = contactShadowTexels();
  const auto glow = floorGlowTexels();
  ASSERT_EQ(shadow.size(), 128u * 128 * 4);
  // Row i, column j, four bytes per texel; byte 3 is the alpha.
  auto at = [](const std::vector<std::uint8_t>& texels, int i, int j) { return &texels[(std::size_t(i) * 128 + j) * 4]; };
  EXPECT_EQ(at(shadow, 63, 63)[0], 14);
  EXPECT_EQ(at(shadow, 63, 63)[2], 20);
  // r = √2 · 0.5 / 63.5 at the centre texels.
  const double r = std::sqrt(2.0) * 0.5 / 63.5;
  EXPECT_EQ(at(shadow, 63, 64)[3], std::round(255 * (0.65 * std::exp(-11 * r * r) + 0.35 * std::pow(1 - r, 2.4))));
  EXPECT_EQ(at(glow, 64, 64)[3], std::round(255 * std::pow(1 - r, 2.2)));
  EXPECT_EQ(at(shadow, 0, 0)[3], 0);  // the corner lies beyond r = 1
  // Even the middle of an edge is empty: the offsets 63.5 and 0.5 give r ≈ 1.00003, just beyond 1.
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
  // The plane faces +z; a quarter turn back about x lays it flat, facing up.
  EXPECT_FLOAT_EQ(lightShadow->rotation().x, -float(M_PI) / 2);
}

// Each disc's geometry holds every point where its texture reads any alpha (a texel with alpha
// reaches one texel around its centre under linear filtering), keeps the plane's texture
// coordinates, and leaves out the corners and the empty rim; a disc whose texels reach the edge
// keeps the whole plane.
TEST(ArmStudio, DiscsAreCutToWhereTheirTexelsShowAndKeepThePlanesTextureCoordinates) {
  const float size = 2.2f;
  for (const auto& [name, texels] : {std::pair{"contact shadow", contactShadowTexels()}, std::pair{"floor glow", floorGlowTexels()}}) {
    SCOPED_TRACE(name);
    const auto geometry = studioDiscGeometry(texels, size);
    const BufferAttribute* position = geometry->attribute(QStringLiteral("position"));
    const BufferAttribute* uv = geometry->attribute(QStringLiteral("uv"));
    ASSERT_TRUE(position && uv && geometry->index());
    // The rim, in texture coordinates; every vertex's coordinates follow its position.
    std::vector<std::pair<float, float>> rim;
    for (int k = 0; k < position->count(); ++k) {
      const Vector3 p = position->vector3(k);
      const float u = uv->get(k, 0), v = uv->get(k, 1);
      // Positions from -size/2 to size/2 map to 0 to 1: x = 0 gives u = 0.5 and x = 1.1 gives u =
      // 1.
      EXPECT_NEAR(u, p.x / size + 0.5f, 1e-5f);
      EXPECT_NEAR(v, p.y / size + 0.5f, 1e-5f);
      EXPECT_FLOAT_EQ(p.z, 0);
      // Vertex 0 is the centre of the fan and not part of the rim.
      if (k > 0) rim.emplace_back(u, v);
    }
    ASSERT_GE(rim.size(), 16u);
    // Inside: on the left of every rim edge (the rim turns anticlockwise, facing +z).
    auto inside = [&](float u, float v) {
      for (std::size_t k = 0; k < rim.size(); ++k) {
        const auto [u0, v0] = rim[k];
        const auto [u1, v1] = rim[(k + 1) % rim.size()];
        // The cross product of the edge and the vector to the point is negative when the point
        // lies to the right, outside. A point exactly on an edge gives 0 and counts as inside.
        if ((u1 - u0) * (v - v0) - (v1 - v0) * (u - u0) < 0) return false;
      }
      return true;
    };
    int shown = 0;
    for (int i = 0; i < 128; ++i) {
      for (int j = 0; j < 128; ++j) {
        if (texels[(std::size_t(i) * 128 + j) * 4 + 3] == 0) continue;
        ++shown;
        for (const float du : {-1.0f, 1.0f}) {
          for (const float dv : {-1.0f, 1.0f}) {
            // Columns run along u and rows along v. The four corners are enough: the region
            // accepted by inside() is an intersection of half planes and so convex, which means
            // the square between them is inside too.
            const float u = (float(j) + 0.5f + du) / 128, v = (float(i) + 0.5f + dv) / 128;
            EXPECT_TRUE(inside(u, v)) << "texel " << i << ", " << j << " reaches (" << u << ", " << v << ")";
          }
        }
      }
    }
    // Without this, texels with no alpha at all would pass the loop above unchecked.
    EXPECT_GT(shown, 1000);
    // The polygon's area (a fan of rim triangles around the centre) against the plane's.
    double area = 0;
    for (std::size_t k = 0; k < rim.size(); ++k) {
      const auto [u0, v0] = rim[k];
      const auto [u1, v1] = rim[(k + 1) % rim.size()];
      area += 0.5 * ((u0 - 0.5) * (v1 - 0.5) - (u1 - 0.5) * (v0 - 0.5));
    }
    // The whole plane has area 1 in texture coordinates and its inscribed circle about 0.785, so
    // the outline must cut in further than that circle.
    EXPECT_LT(area, 0.75);
    EXPECT_GT(area, 0.5);
  }
  std::vector<std::uint8_t> full(128 * 128 * 4, 255);
  const auto plane = studioDiscGeometry(full, size);
  // Four corners and no centre vertex: this is the plain plane, not a fan.
  EXPECT_EQ(plane->attribute(QStringLiteral("position"))->count(), 4);
  EXPECT_NEAR(plane->boundingBox->max.x, size / 2, 1e-5f);
}

}  // namespace
}  // namespace core

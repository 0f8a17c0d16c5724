// Point clouds on llvmpipe: sizes in scene units that shrink with distance (or in pixels),
// vertex colours, opacity, depth writing and render order, and preset bounds that the renderer
// keeps; the grid and axes marker by their vertices.

#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_helpers.h"
#include "platform/scene/scene_node.h"
#include "tests/platform/scene/scene_gpu_support.h"

#include <gtest/gtest.h>

namespace platform::scene {
namespace {

using testing::SceneTarget;
using testing::near;

// Each GPU test builds a fresh Stage, adds clouds made by the two helpers, draws one frame and
// samples it at pixels found by projecting the same world positions through the Stage's camera.
// Colours are then compared by value, and sizes by counting the pixels that differ from the
// background. The constant here has to stay equal to the scene background set in Stage, or every
// pixel would count as drawn. The grid and axes test needs no renderer and reads the vertex
// attributes directly.
const QColor kBackground(0x10, 0x10, 0x10);

// Both lists are flat, three floats to a vertex, so rgb needs as many triples as xyz. An empty rgb
// leaves the geometry with no "color" attribute at all.
std::shared_ptr<MeshGeometry> cloud(const std::vector<float>& xyz, const std::vector<float>& rgb = {}) {
  auto geometry = std::make_shared<MeshGeometry>();
  geometry->setAttribute(QStringLiteral("position"), BufferAttribute::fromValues(xyz, 3));
  if (!rgb.empty()) geometry->setAttribute(QStringLiteral("color"), BufferAttribute::fromValues(rgb, 3));
  return geometry;
}

std::shared_ptr<PointsMaterial> pointsMaterial(float size, Color color = {1, 1, 1}) {
  auto material = std::make_shared<PointsMaterial>();
  material->size = size;
  material->color = color;
  return material;
}

struct Stage {
  // The last argument turns multisampling off, so a point's edge pixels are fully in or out and
  // extent can count them.
  SceneTarget target = SceneTarget::make(64, 64, false);
  Scene scene;
  // 90° field of view from z = 3 towards −z: 32 drawing pixels per metre at depth 1.
  PerspectiveCamera camera{90, 1, 0.1f, 50};
  // The world matrix has to follow the move to z = 3, since pixelOf projects through it.
  Stage() {
    scene.background = Color::fromHex(0x101010);
    camera.position = {0, 0, 3};
    camera.updateMatrixWorld();
  }
  QImage draw() {
    target.renderer->render(scene, camera);
    return target.frame();
  }
  // Drawn pixels (not background) in the row and column through a pixel.
  static std::pair<int, int> extent(const QImage& frame, QPoint at) {
    // The whole row and column are counted, so the result is one point's size only while nothing
    // else lies on them.
    int w = 0, h = 0;
    for (int x = 0; x < frame.width(); ++x) w += near(frame.pixelColor(x, at.y()), kBackground, 3) ? 0 : 1;
    for (int y = 0; y < frame.height(); ++y) h += near(frame.pixelColor(at.x(), y), kBackground, 3) ? 0 : 1;
    return {w, h};
  }
  // Image rows run downwards while projected y runs upwards, hence 1 - y. For example {-0.5, 0, 2}
  // is at depth 1 and projects to x = -0.5, so it lands on pixel (16, 32) of 64 × 64.
  QPoint pixelOf(Vector3 world, const QImage& frame) {
    const Vector3 ndc = camera.project(world);
    return {int((ndc.x + 1) / 2 * frame.width()), int((1 - ndc.y) / 2 * frame.height())};
  }
};

TEST(ScenePointsGpu, AttenuatedSizesAreInMetresAndShrinkWithDistance) {
  struct Case {
    const char* name;
    float depth;  // from the camera
    // Scene units with attenuation, pixels without.
    float size;
    bool attenuation;
    // With attenuation this is size × 32 / depth: 0.25 × 32 / 2 = 4.
    int pixels;
  } cases[] = {
      {"0.25 m at 1 m", 1, 0.25f, true, 8},
      {"0.25 m at 2 m", 2, 0.25f, true, 4},
      {"0.5 m at 2 m", 2, 0.5f, true, 8},
      {"6 px at 1 m", 1, 6, false, 6},
      {"6 px at 2 m", 2, 6, false, 6},
  };
  for (const Case& c : cases) {
    Stage stage;
    auto points = std::make_shared<Points>(cloud({0, 0, 3 - c.depth}), pointsMaterial(c.size, {1, 0.5f, 0}));
    points->frustumCulled = false;
    auto* material = static_cast<PointsMaterial*>(points->material.get());
    material->sizeAttenuation = c.attenuation;
    stage.scene.add(points);
    const QImage frame = stage.draw();
    const auto [w, h] = Stage::extent(frame, stage.pixelOf({0, 0, 3 - c.depth}, frame));
    // One pixel of slack allows for how the square falls on the pixel grid, yet still separates 4
    // from 8. A 6 px size wrongly attenuated at 2 m would be 96 pixels and fill the row.
    EXPECT_NEAR(w, c.pixels, 1) << c.name;
    EXPECT_NEAR(h, c.pixels, 1) << c.name;
  }
}

TEST(ScenePointsGpu, VertexColoursOpacityAndDepthWriting) {
  {
    Stage stage;
    auto material = pointsMaterial(0.2f);
    material->vertexColors = true;
    // The points land on columns 16 and 48 and are about 6 pixels wide, so neither sample can pick
    // up the other's colour.
    stage.scene.add(std::make_shared<Points>(cloud({-0.5f, 0, 2, 0.5f, 0, 2}, {1, 0, 0, 0, 0, 1}), material));
    const QImage frame = stage.draw();
    EXPECT_TRUE(near(frame.pixelColor(stage.pixelOf({-0.5f, 0, 2}, frame)), QColor(255, 0, 0), 2));
    EXPECT_TRUE(near(frame.pixelColor(stage.pixelOf({0.5f, 0, 2}, frame)), QColor(0, 0, 255), 2));
  }
  {
    // Half-transparent white over the dark background: the sRGB output of the blend.
    Stage stage;
    auto material = pointsMaterial(0.3f);
    material->transparent = true;
    material->opacity = 0.5f;
    stage.scene.add(std::make_shared<Points>(cloud({0, 0, 2}), material));
    const QImage frame = stage.draw();
    const QColor c = frame.pixelColor(stage.pixelOf({0, 0, 2}, frame));
    // (255 + 16) / 2 gives 135: the mix is of encoded values. Mixing in linear light would give
    // about 188.
    EXPECT_NEAR(c.red(), (255 + 0x10) / 2, 3);
  }
  // A near cloud drawn first (render order 0) and a far one after it at the same pixel: the far
  // one shows only where the near one writes no depth.
  for (const bool depthWrite : {true, false}) {
    Stage stage;
    auto nearMaterial = pointsMaterial(0.3f, {1, 0, 0});
    nearMaterial->depthWrite = depthWrite;
    auto nearCloud = std::make_shared<Points>(cloud({0, 0, 2}), nearMaterial);
    // Twice the size at twice the depth, so both squares cover about 9.6 pixels and hide each
    // other fully.
    auto farCloud = std::make_shared<Points>(cloud({0, 0, 1}), pointsMaterial(0.6f, {0, 1, 0}));
    nearCloud->renderOrder = 0;
    farCloud->renderOrder = 1;
    // Added in the opposite order to renderOrder. Drawn in tree order, the near cloud would come
    // last and show red in both cases, so the green result proves that renderOrder decides.
    stage.scene.add(farCloud);
    stage.scene.add(nearCloud);
    const QImage frame = stage.draw();
    const QColor centre = frame.pixelColor(stage.pixelOf({0, 0, 2}, frame));
    EXPECT_TRUE(near(centre, depthWrite ? QColor(255, 0, 0) : QColor(0, 255, 0), 2))
        << "depth write " << depthWrite << ": " << centre.name().toStdString();
  }
}

TEST(ScenePointsGpu, PresetBoundsAreKeptByTheRendererAndUsedForWorldBounds) {
  Stage stage;
  auto geometry = cloud({0, 0, 2, 0.1f, 0, 2});
  // Bounds that are not the points' own: a renderer that recomputed them would replace them.
  const Box3 presetBox({-5, -5, -5}, {5, 5, 5});
  // The camera lies inside this sphere, about 2.2 from its centre with a radius of 9, so culling
  // by it still leaves the cloud drawn, as the draw call count below expects.
  const Sphere presetSphere({1, 2, 3}, 9);
  geometry->boundingBox = presetBox;
  geometry->boundingSphere = presetSphere;
  auto points = std::make_shared<Points>(geometry, pointsMaterial(0.1f));
  stage.scene.add(points);
  stage.draw();
  EXPECT_EQ(*geometry->boundingBox, presetBox);
  EXPECT_EQ(*geometry->boundingSphere, presetSphere);
  // The cloud has no transform of its own, so its world box equals the preset one. The points
  // themselves would give only x from 0 to 0.1 at z = 2.
  EXPECT_EQ(worldBoundingBox(stage.scene), presetBox);
  EXPECT_EQ(stage.target.renderer->info().drawCalls, 1);
}

TEST(SceneHelpers, GridLinesAndAxesMarker) {
  const Color centre = Color::fromHex(0x1E293B), line = Color::fromHex(0x0F172A);
  auto grid = makeGridLines(1.2f, 24, centre, line);
  ASSERT_EQ(grid->mode, Line::Mode::segments);
  const auto* position = grid->geometry->attribute(QStringLiteral("position"));
  const auto* color = grid->geometry->attribute(QStringLiteral("color"));
  // 24 divisions have 25 line positions, each with one line in both directions and two ends per
  // line: 100 vertices. Vertices 0 and 4 therefore belong to neighbouring positions.
  ASSERT_EQ(position->count(), 25 * 4);
  ASSERT_EQ(color->count(), 25 * 4);
  EXPECT_EQ(*grid->geometry->boundingBox, Box3({-0.6f, 0, -0.6f}, {0.6f, 0, 0.6f}));
  int centreVertices = 0;
  for (int i = 0; i < position->count(); ++i) {
    EXPECT_EQ(position->get(i, 1), 0.0f);
    const bool isCentre = color->vector3(i) == Vector3{centre.r, centre.g, centre.b};
    centreVertices += isCentre ? 1 : 0;
    // Lines are recognised by colour and then checked by place: a centre vertex must have x or z
    // at zero, with a small tolerance for rounding.
    if (isCentre) {
      EXPECT_TRUE(std::abs(position->get(i, 0)) < 1e-6f || std::abs(position->get(i, 2)) < 1e-6f) << i;
    } else {
      EXPECT_EQ(color->vector3(i), (Vector3{line.r, line.g, line.b})) << i;
    }
  }
  EXPECT_EQ(centreVertices, 4) << "one line each way through the origin";
  // 24 divisions of 1.2 m: 0.05 m apart.
  EXPECT_NEAR(position->get(4, 0) - position->get(0, 0), 0.05f, 1e-6f);

  auto axes = makeAxesMarker(0.12f);
  const auto* ends = axes->geometry->attribute(QStringLiteral("position"));
  const auto* colours = axes->geometry->attribute(QStringLiteral("color"));
  // Two vertices per axis: the even one at the origin, the odd one at the tip. Both carry the axis
  // colour, so a line does not fade along its length.
  ASSERT_EQ(ends->count(), 6);
  const Vector3 tips[] = {{0.12f, 0, 0}, {0, 0.12f, 0}, {0, 0, 0.12f}};
  const Vector3 rgb[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(ends->vector3(axis * 2), (Vector3{0, 0, 0}));
    EXPECT_EQ(ends->vector3(axis * 2 + 1), tips[axis]);
    EXPECT_EQ(colours->vector3(axis * 2), rgb[axis]);
    EXPECT_EQ(colours->vector3(axis * 2 + 1), rgb[axis]);
  }
}

}  // namespace
}  // namespace platform::scene
